#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tools/job_runner.h"
#include "tools/json_file.h"

class EngineHost;

// Voice cloning with the XTTS v2 cloner of the "clonar-voz" component: the
// library of saved voices (reference WAVs in the per-user "voices" folder and
// their index voices.json), preparing a reference sample with FFmpeg, and
// speech in a saved voice, to WAV or MP3.
namespace voice_clone {

inline constexpr const char *COMPONENT_ID = "clonar-voz";
inline constexpr const char *MODEL_NAME = "tts_models/multilingual/multi-dataset/xtts_v2";
inline constexpr const char *HISTORY_TOOL = "Clonar Voz";
// A reference sample: at most this long, at this rate, mono 16-bit.
inline constexpr int SAMPLE_SECONDS = 30;
inline constexpr int SAMPLE_RATE = 22050;
// Added to the cloner's niceness: it keeps every core busy for a long time.
inline constexpr int CLONER_NICENESS = 10;
// A name longer than this is cut (file names have a length limit).
inline constexpr int MAX_NAME_CHARS = 100;

std::filesystem::path VOICES_DIR(); // ~/.velunor_tools/voices
std::filesystem::path META_FILE();  // VOICES_DIR/voices.json
std::filesystem::path OUTPUT_DIR(); // Documents/Kortavo/Vozes Clonadas

struct Voice {
    QString name;
    QString path;    // the reference WAV
    QString created; // YYYY-MM-DD, local date
};

// Only letters and digits (any script), spaces, "_" and "-" remain, cut to
// MAX_NAME_CHARS and trimmed; an empty result is "voz". A cleaned name is
// always a plain file name inside the voices folder.
QString clean_name(const QString &name);

// The saved voices whose reference WAV is still there, oldest first (voices
// of one day keep the index's order). A missing or unreadable index is an
// empty library.
QList<Voice> list_voices();

// The saved voice of a name (the name as listed, or as it is cleaned), when
// its WAV is still there.
std::optional<Voice> find_voice(const QString &name);

// Cuts the sample to SAMPLE_SECONDS, mono at SAMPLE_RATE, into the voice's
// WAV and records it in the index (an existing voice of that name gets the new
// sample and today's date). The old sample is replaced only once the new one
// is ready. Throws KortavoError ("Não consegui processar esse áudio: " + the
// end of FFmpeg's report, or an index that cannot be written).
Voice add_voice(const QString &name, const QString &sample);

// Removes the voice from the index (written even when the name was not
// there) and deletes its WAV; a WAV that cannot be deleted is left.
void delete_voice(const QString &name);

// Reads the index, lets `change` edit it and writes it back, with every other
// change of the library (threads and processes alike) kept out meanwhile.
// The file is replaced whole, so an interrupted write leaves the old one.
void _update_index(const std::function<void(json_file::Json &index)> &change);

// "{voice}_{YYYYMMDD_HHMMSS}{extension}" in `folder` (created when missing),
// with "_2", "_3"... added while that name is taken. The name is reserved by
// creating its temporary WAV (temp_path), so two generations never get the
// same file even when they start in the same second, in this process or
// another. Throws KortavoError when the folder cannot be written.
QString reserve_output(const QString &folder, const QString &voice, const QString &extension, const QDateTime &when);

// Where the cloner writes before the result takes its name: the output with
// its last extension replaced by ".tmp.wav".
QString temp_path(const QString &output);

// The message of a job that needs the component where there is none.
QString component_missing();

} // namespace voice_clone

// The cloner as its users hold it: one engine host (niced for its whole life,
// see CLONER_NICENESS) with the model loaded on the first generation and kept.
// Blocking calls run on the caller's thread; the jobs run on the job runner and
// report on its worker thread, each ending with exactly one of on_done /
// on_error (a cancelled one with on_error("Operação cancelada.")).
class VoiceCloner {
public:
    using TextFn = std::function<void(const QString &text)>;

    struct GenerateCallbacks {
        TextFn on_status;
        TextFn on_done; // the output file, complete
        TextFn on_error;
    };
    struct AddCallbacks {
        std::function<void(const voice_clone::Voice &voice)> on_done;
        TextFn on_error;
    };

    VoiceCloner();
    ~VoiceCloner();
    VoiceCloner(const VoiceCloner &) = delete;
    VoiceCloner &operator=(const VoiceCloner &) = delete;

    // Whether the component loads (blocking: starts the runtime).
    static bool is_available();

    // Whether the model is already in the cloner's download cache; it only
    // chooses a status text. Blocking.
    bool model_downloaded();

    // Speaks `text` in a saved voice into `output` (".mp3" in any case: MP3 at
    // 160 kbit/s; anything else: the cloner's WAV). Loads the model first when
    // needed. Blocking; throws KortavoError. Leaves no temporary WAV behind.
    QString speak(const QString &text, const QString &voice, const QString &output, const QString &language = "pt",
                  const TextFn &on_status = {});

    // Job: is_available().
    void check_available(std::function<void(bool available)> on_done);
    // Job: voice_clone::add_voice; with `remove_sample` the sample (a
    // recording made for it) is deleted once the voice is saved.
    void add_voice(const QString &name, const QString &sample, bool remove_sample, AddCallbacks cb);
    // Job: speech into a new file of `folder` named after the voice and the
    // time (".mp3" or ".wav"), recorded in the history.
    void generate(const QString &text, const QString &voice, const QString &extension, const QString &folder,
                  GenerateCallbacks cb);

    void cancel();
    void wait();
    bool busy() const;

private:
    void load(const TextFn &on_status);

    std::unique_ptr<EngineHost> host_;
    std::mutex speak_mutex_; // one generation at a time on the one cloner
    bool loaded_ = false;    // under speak_mutex_
    JobRunner runner_;       // last: its jobs end before the host goes
};
