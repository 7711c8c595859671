#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "tools/job_runner.h"
#include "tools/transcriber.h"

// Transcribes several files one after another with a screen's Transcriber
// (so its loaded model is reused), writing each text as a .txt beside its
// source (never one over another of the batch). A run works on its own copy of the file list, so choosing other
// files meanwhile never changes it. The first file that fails ends the run.
class TranscriptionBatch {
public:
    struct Options {
        QString model_size = "small";
        std::optional<QString> language;
        QString provider = Transcriber::PROVIDER_WHISPER;
        QString gemini_key;
    };

    // All called on the run's worker thread. Every run ends with exactly one
    // of on_done (given the number of files) / on_error (a cancelled run with
    // "Operação cancelada.").
    struct Callbacks {
        std::function<void(int index, int count, const QString &path)> on_file_started;
        std::function<void(const QString &text)> on_progress;
        std::function<void(const QString &text)> on_segment;
        std::function<void(int index, const QString &path, const QString &txt_path)> on_file_done;
        std::function<void(int count)> on_done;
        std::function<void(const QString &message)> on_error;
    };

    // `transcriber` must outlive the batch.
    explicit TranscriptionBatch(Transcriber &transcriber);
    // Cancels a run still going (and the file it transcribes) and joins it.
    ~TranscriptionBatch();
    TranscriptionBatch(const TranscriptionBatch &) = delete;
    TranscriptionBatch &operator=(const TranscriptionBatch &) = delete;

    // Starts a run over `paths` and returns at once; one run at a time.
    void start(QStringList paths, Options options, Callbacks callbacks);
    void cancel();
    void wait();
    bool busy() const;

    // The text of each source: "dir/name.mp3" -> "dir/name.txt", with "_2",
    // "_3"... where two sources of the batch share a name ("a.mp3", "a.wav").
    static QStringList txt_paths(const QStringList &sources);

    // The history entry of each text written.
    static constexpr const char *HISTORY_TOOL = "Transcrição (lote)";

private:
    void run(const CancelToken &token, const QStringList &paths, const Options &options, const Callbacks &cb);

    Transcriber &transcriber_;
    JobRunner runner_; // last: its jobs end before the rest goes away
};
