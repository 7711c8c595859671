#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tools/audio_io.h"
#include "tools/job_runner.h"

class WhisperModel;

// Records a meeting from two sources at once, the microphone ("Você") and
// the sound the computer plays ("Outros", the default output's monitor),
// and transcribes both live in Brazilian Portuguese: each source is cut into
// chunks of at least twelve seconds, silent chunks are dropped, the rest go
// to the local Whisper engine or to Gemini. Accepted text is kept in memory,
// written at once to a crash-safe backup and reported; with Whisper an
// optional Gemini clean-up rewrites each segment in place. On request the
// whole transcript is summarised by Gemini.
//
// A recording is one job on the runner; its capture threads and the
// clean-up worker live inside that job and stop on its token. Every
// recording has state of its own, so a recording still draining after stop
// never writes into the next one.
class MeetingAssistant {
public:
    static constexpr int SAMPLE_RATE = 16000;
    static constexpr int CHUNK_SECONDS = 12;
    static constexpr std::size_t CHUNK_FRAMES = std::size_t(SAMPLE_RATE) * CHUNK_SECONDS;
    static constexpr int BLOCK_FRAMES = SAMPLE_RATE / 4;
    // After stop, a buffer holding more than this is still transcribed.
    static constexpr std::size_t PENDING_FRAMES = SAMPLE_RATE;
    // Mean absolute sample value at or below which a chunk is silent.
    static constexpr double SILENCE_THRESHOLD = 0.003;
    static constexpr std::chrono::milliseconds LOOP_PERIOD{500};
    static constexpr std::chrono::milliseconds CLEANUP_POLL{300};
    static constexpr const char *INITIAL_PROMPT_PT_BR = "Olá, tudo bem?";
    static constexpr const char *GEMINI_MODEL = "gemini-2.5-flash";
    static constexpr const char *PROVIDER_WHISPER = "whisper";
    static constexpr const char *PROVIDER_GEMINI = "gemini";
    static constexpr const char *SPEAKER_MIC = "Você";
    static constexpr const char *SPEAKER_SYSTEM = "Outros";

    static const QString GEMINI_TRANSCRIBE_PROMPT;
    static const QString CLEANUP_PROMPT;
    static const QString SUMMARY_PROMPT;

    struct Entry {
        QString speaker;
        QString text;
        QString time; // local "HH:MM:SS" of acceptance
        bool operator==(const Entry &) const = default;
    };

    // All called on the engine's threads, never on the interface thread.
    struct Callbacks {
        // speaker, text, time, segment id (the position in the transcript)
        std::function<void(const QString &, const QString &, const QString &, int)> on_segment;
        // segment id, speaker, cleaned text, time
        std::function<void(int, const QString &, const QString &, const QString &)> on_segment_updated;
        std::function<void(const QString &message)> on_status;
        // Something went wrong but the meeting goes on (a lost chunk, the
        // clean-up switched off); absent, it goes to on_status.
        std::function<void(const QString &message)> on_warning;
        // The recording could not start or had to stop (a capture failed).
        std::function<void(const QString &message)> on_error;
        // "mic" or "sys", and the block's mean absolute sample value.
        std::function<void(const QString &source, double level)> on_meter;
        // The recording has ended: drained after stop, or never started.
        std::function<void()> on_finished;
    };

    // Where a source's samples come from: the microphone and the default
    // output's monitor unless a test or a benchmark puts sources of its own.
    using Source = std::function<void(const audio_io::CaptureOptions &, const audio_io::BlockFn &)>;

    MeetingAssistant();
    ~MeetingAssistant();
    MeetingAssistant(const MeetingAssistant &) = delete;
    MeetingAssistant &operator=(const MeetingAssistant &) = delete;

    // Begins a recording and returns at once; does nothing while one is
    // recording. A previous recording that is still draining goes on with
    // its own state and callbacks.
    void start(const QString &model_size, const QString &provider, Callbacks callbacks, bool ai_cleanup = false,
               const QString &gemini_api_key = {});
    // Ends the recording: the captures stop, the loop transcribes what is
    // left (more than one second per source), then closes the backup and
    // reports on_finished.
    void stop();

    // The meeting summary on a job of its own; exactly one of on_done /
    // on_error ends it.
    void summarize(const QString &api_key, std::function<void(const QString &summary)> on_done,
                   std::function<void(const QString &message)> on_error,
                   std::function<void(const QString &message)> on_status = {});

    // "[{speaker} {time}] {text}" lines joined by line feeds.
    QString get_full_text() const;
    // Writes get_full_text() as UTF-8 (creating the folders); returns path.
    // Throws KortavoError.
    QString save_transcript(const QString &path) const;
    // What a saved meeting file holds: a dated heading, the summary when
    // there is one, then the full transcript.
    static QString meeting_file_text(const QString &summary, const QString &full_text, const QDateTime &when);
    // Whole seconds since the latest capture began (frozen at its stop); 0
    // before it began.
    int elapsed() const;

    // Of the latest recording.
    QVector<Entry> full_transcript() const;
    bool ai_cleanup_enabled() const;
    bool recording() const;
    // The latest recording's backup file, once it is open.
    std::optional<QString> backup_path() const;

    // Blocks until every job (recordings draining, summaries) has ended.
    void wait();
    // Calls off every job at once.
    void cancel();

    void set_sources(Source microphone, Source system);
    // Stands in for the Whisper engine (benchmarks): the texts of a chunk.
    using ChunkEngine = std::function<QStringList(const std::vector<float> &chunk)>;
    void set_chunk_engine(ChunkEngine engine);

    // The latest recording's audio bookkeeping: frames captured, frames
    // taken into chunks, frames waiting now and the most that ever waited.
    struct BufferStats {
        std::size_t captured = 0;
        std::size_t taken = 0;
        std::size_t pending = 0;
        std::size_t peak_pending = 0;
    };
    BufferStats buffer_stats() const;
    // Microphone (id or name) and monitor source; empty: the defaults.
    void set_devices(const QString &microphone, const QString &system_monitor);
    void set_stall_timeout(std::chrono::milliseconds timeout) { stall_timeout_ = timeout; }
    // The longest one Gemini request may take.
    void set_gemini_timeout(int seconds) { gemini_timeout_s_ = seconds; }

    // Text filters, exposed for tests.
    static bool _is_garbage(const QString &text);
    static bool _too_similar(const QString &a, const QString &b);
    static QString _collapse_repetitions(const QString &text);
    static bool _has_voice(const std::vector<float> &chunk);
    // A mono 16-bit PCM WAV file of the samples, at SAMPLE_RATE.
    static QByteArray wav_bytes(const std::vector<float> &chunk);
    // The context lines the clean-up sends for a transcript.
    static QString cleanup_context(const QVector<Entry> &transcript);

    struct Recording;

private:
    void run_recording(const std::shared_ptr<Recording> &rec, const CancelToken &token);
    bool open_provider(Recording &rec);
    void capture(Recording &rec, bool microphone, const CancelToken &token);
    void transcription_loop(Recording &rec, const CancelToken &token, const std::function<void()> &join_captures);
    void transcribe_chunk(Recording &rec, const QString &speaker, const std::vector<float> &chunk);
    void transcribe_chunk_gemini(Recording &rec, const QString &speaker, const std::vector<float> &chunk);
    void cleanup_worker(Recording &rec, const CancelToken &token);
    std::shared_ptr<Recording> current() const;

    mutable std::mutex mutex_; // guards current_ and the sources
    std::shared_ptr<Recording> current_;
    Source mic_source_;
    Source sys_source_;
    ChunkEngine chunk_engine_;
    QString mic_device_;
    QString sys_device_;
    std::chrono::milliseconds stall_timeout_{5000};
    int gemini_timeout_s_ = 120;
    // Shared by every recording; one chunk at a time, so a draining
    // recording and a new one never load sizes under each other.
    std::mutex whisper_mutex_;
    std::unique_ptr<WhisperModel> whisper_;
    JobRunner runner_; // last: its jobs end before the rest goes away
};
