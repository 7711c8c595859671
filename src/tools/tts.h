#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tools/job_runner.h"

namespace gemini {
class Client;
}

// Text to speech with Gemini's prebuilt voices, written as 24 kHz mono WAV.
namespace tts {

inline constexpr const char *DEFAULT_MODEL = "gemini-3.1-flash-tts-preview";
// Hz of the audio Gemini returns and of the WAV written.
inline constexpr int SAMPLE_RATE = 24000;
// Where the user creates a Gemini key.
inline constexpr const char *API_KEY_PAGE = "https://aistudio.google.com/apikey";

struct Voice {
    const char *name;        // Gemini prebuilt voice name, sent in the request
    const char *description; // shown only
};

inline constexpr std::array<Voice, 30> VOICES = {{
    {"Zephyr", "Brilhante"},
    {"Puck", "Animada"},
    {"Charon", "Informativa"},
    {"Kore", "Firme"},
    {"Fenrir", "Excitada"},
    {"Leda", "Jovem"},
    {"Orus", "Firme (masc.)"},
    {"Aoede", "Suave"},
    {"Callirrhoe", "Tranquila"},
    {"Autonoe", "Brilhante (fem.)"},
    {"Enceladus", "Sussurrante"},
    {"Iapetus", "Clara"},
    {"Umbriel", "Tranquila (masc.)"},
    {"Algieba", "Macia"},
    {"Despina", "Macia (fem.)"},
    {"Erinome", "Clara (fem.)"},
    {"Algenib", "Grave"},
    {"Rasalgethi", "Informativa (masc.)"},
    {"Laomedeia", "Animada (fem.)"},
    {"Achernar", "Doce"},
    {"Alnilam", "Firme (fem.)"},
    {"Schedar", "Equilibrada"},
    {"Gacrux", "Madura"},
    {"Pulcherrima", "Direta"},
    {"Achird", "Amigável"},
    {"Zubenelgenubi", "Casual"},
    {"Vindemiatrix", "Gentil"},
    {"Sadachbia", "Vivaz"},
    {"Sadaltager", "Sábia"},
    {"Sulafat", "Calorosa"},
}};

// The names in table order.
extern const QStringList VOICE_NAMES;
// "Kore  —  Firme" for each row, in table order.
extern const QStringList VOICE_LABELS;
// Label -> voice name.
extern const std::map<QString, QString> LABEL_TO_VOICE;

// A complete RIFF/WAVE file (PCM, mono, 16-bit, SAMPLE_RATE) around the raw
// little-endian samples, which are kept unchanged.
std::string wav_bytes(const std::string &pcm, int sample_rate = SAMPLE_RATE);

// The WAV file of a speech reply: a reply that is already a RIFF/WAVE file as
// it is; raw 16-bit PCM wrapped at the rate its MIME type names (SAMPLE_RATE
// when it names none).
std::string wav_for_reply(const std::string &data, const std::string &mime_type);

// "tts_<voice>_YYYYMMDD_HHMMSS.wav".
QString output_name(const QString &voice, const QDateTime &when);

} // namespace tts

// One request per text, the reply's audio saved as WAV. Each synthesize call
// is a job of its own on the job runner (several may run at once); the
// callbacks are called on its worker thread, and exactly one of on_done /
// on_error ends every call (a cancelled one with on_error("Operação cancelada.")).
class TTSService {
public:
    using TextCallback = std::function<void(const QString &text)>;

    TTSService();
    ~TTSService(); // cancels running requests and waits for their calls to end
    TTSService(const TTSService &) = delete;
    TTSService &operator=(const TTSService &) = delete;

    void synthesize(const QString &text, const QString &voice, const QString &api_key, const QString &output_dir,
                    TextCallback on_progress = {}, TextCallback on_done = {}, TextCallback on_error = {});

    // Cancels every running call.
    void cancel();
    // Blocks until every started call has ended.
    void wait();

private:
    QString run(const QString &text, const QString &voice, const QString &api_key, const QString &output_dir,
                const TextCallback &on_progress);
    std::shared_ptr<gemini::Client> client_for(const QString &api_key);

    std::mutex mutex_;
    std::shared_ptr<gemini::Client> client_;
    QString client_key_;
    JobRunner runner_; // last: its jobs end before the rest goes away
};
