#pragma once

#include <QString>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tools/job_runner.h"

class WhisperModel;

// Turns an audio or video file into text with the local Whisper engine (which
// also gives timed segments) or with Gemini (plain text, sentence by
// sentence), writing a backup as the text arrives. A Gemini run that fails for
// quota or network reasons falls back to Whisper by itself. Each screen keeps
// one Transcriber, so the loaded model is reused between its runs.
class Transcriber {
public:
    static constexpr const char *PROVIDER_WHISPER = "whisper";
    static constexpr const char *PROVIDER_GEMINI = "gemini";

    struct Word {
        double start;
        double end;
        QString text;
    };

    struct Segment {
        double start;
        double end;
        QString text;
        QVector<Word> words = {}; // only when word timings were asked for
    };

    // What one local pass gives: the segments (texts trimmed, in order), the
    // media duration the engine reported (0 when unknown) and the language.
    struct LocalResult {
        QVector<Segment> segments;
        double duration = 0;
        QString language;
    };

    struct Callbacks {
        std::function<void(const QString &text)> on_progress;
        std::function<void(const QString &text)> on_segment;
        std::function<void(const QString &text, const QString &language)> on_done;
        std::function<void(const QString &message)> on_error;
    };

    // How quota waits sleep; tests replace it.
    using Sleeper = std::function<void(int seconds)>;

    Transcriber();
    ~Transcriber();
    Transcriber(const Transcriber &) = delete;
    Transcriber &operator=(const Transcriber &) = delete;

    // Starts a run on a worker thread and returns at once. Any provider other
    // than "gemini" means Whisper. Exactly one of on_done / on_error ends it.
    void transcribe(const QString &audio_path, const QString &model_size = "small",
                    const std::optional<QString> &language = std::nullopt, const QString &provider = PROVIDER_WHISPER,
                    const QString &gemini_key = {}, Callbacks callbacks = {});

    // Blocks until the running job (if any) has ended.
    void wait();
    // Calls off the running job: it ends soon with on_error("Operação cancelada.").
    void cancel();

    // One local Whisper pass on the calling thread, for engines that run the
    // transcription inside a job of their own (so their cancel reaches the
    // engine host) and need the timed segments rather than the text: no
    // backup, no on_done. `on_segment` sees each segment as it arrives with
    // the media duration (0 when unknown). Throws KortavoError (the component
    // marker when the engine is missing) or JobCancelled. Not while a
    // transcribe() run of the same object is going.
    LocalResult transcribe_local(const QString &path, const QString &model_size, const std::optional<QString> &language,
                                 bool word_timestamps, const std::function<void(const QString &text)> &on_progress,
                                 const std::function<void(const Segment &segment, double duration)> &on_segment = {});

    // Writes the segments of the last local run as SRT; returns the path.
    // Throws KortavoError when there are none.
    QString export_srt(const QString &path) const;

    QVector<Segment> last_segments() const;

    void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
    // The longest one Gemini request may take (tests shorten it).
    void set_gemini_timeout(int seconds) { gemini_timeout_s_ = seconds; }

    static QString _srt_time(double seconds);
    static QString _repo_name(const QString &size);
    static QString language_name(const std::optional<QString> &code);
    static QString gemini_prompt(const std::optional<QString> &code);
    static QStringList split_sentences(const QString &text);
    static int _extract_retry_delay(const QString &error_text);
    static QString _friendly_gemini_error(const QString &error_text);

private:
    void run_whisper(const QString &audio_path, const QString &size, const std::optional<QString> &language,
                     const Callbacks &cb, const QString &label_suffix);
    void run_gemini(const QString &audio_path, const QString &size, const std::optional<QString> &language,
                    const QString &key, const Callbacks &cb);
    // Loads the model and runs one transcription request; every segment goes
    // to `on_segment` as it arrives.
    LocalResult whisper_pass(const QString &path, const QString &size, const std::optional<QString> &language,
                             bool word_timestamps, const Callbacks &cb,
                             const std::function<void(const Segment &, double duration)> &on_segment);
    QString _gemini_generate_with_retry(const QString &key, const QString &file_uri, const QString &mime,
                                        const QString &prompt, const Callbacks &cb);

    std::unique_ptr<WhisperModel> whisper_;
    mutable std::mutex segments_mutex_;
    QVector<Segment> last_segments_;
    Sleeper sleeper_;
    int gemini_timeout_s_ = 600;
    JobRunner runner_; // last: its jobs end before the rest goes away
};
