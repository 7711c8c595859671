#include "tools/transcription_batch.h"

#include "tools/error.h"
#include "tools/history.h"
#include "tools/paths.h"

#include <QDir>
#include <QSaveFile>

#include <cstdio>

namespace {

void write_text(const QString &path, const QString &text)
{
    // Written aside and renamed in place, so a .txt is either whole or absent.
    QSaveFile file(path);
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        std::fprintf(stderr, "[transcription_batch] write %s: %s\n", qUtf8Printable(path),
                     qUtf8Printable(file.errorString()));
        throw KortavoError("Não foi possível salvar o texto em " + QDir::toNativeSeparators(path) + ".");
    }
}

} // namespace

TranscriptionBatch::TranscriptionBatch(Transcriber &transcriber) : transcriber_(transcriber) {}

TranscriptionBatch::~TranscriptionBatch()
{
    runner_.cancel();
    runner_.wait();
}

void TranscriptionBatch::cancel()
{
    runner_.cancel();
}

void TranscriptionBatch::wait()
{
    runner_.wait();
}

bool TranscriptionBatch::busy() const
{
    return runner_.busy();
}

QStringList TranscriptionBatch::txt_paths(const QStringList &sources)
{
    return paths::batch_output_paths(sources, {}, [](const QString &) { return QStringLiteral(".txt"); });
}

void TranscriptionBatch::start(QStringList paths, Options options, Callbacks callbacks)
{
    wait(); // one run at a time; the screen disables its button meanwhile
    runner_.start(
        [this, paths = std::move(paths), options = std::move(options), callbacks](const CancelToken &token) {
            run(token, paths, options, callbacks);
        },
        callbacks.on_error);
}

void TranscriptionBatch::run(const CancelToken &token, const QStringList &paths, const Options &options,
                             const Callbacks &cb)
{
    // Each file is a run of the Transcriber on its own worker; a cancel of
    // this job reaches the file being transcribed through it.
    const CancelToken::Subscription stop_file = token.on_cancel([this] { transcriber_.cancel(); });
    const int count = static_cast<int>(paths.size());
    const QStringList texts = txt_paths(paths);
    for (int index = 0; index < count; ++index) {
        token.throw_if_cancelled();
        const QString &path = paths.at(index);
        if (cb.on_file_started)
            cb.on_file_started(index, count, path);

        // Written on the Transcriber's worker, read after wait() joins it.
        bool ok = false;
        QString value; // the text, or the error message
        Transcriber::Callbacks file_cb;
        file_cb.on_progress = cb.on_progress;
        file_cb.on_segment = cb.on_segment;
        file_cb.on_done = [&](const QString &text, const QString &) {
            ok = true;
            value = text;
        };
        file_cb.on_error = [&](const QString &message) { value = message; };
        transcriber_.transcribe(path, options.model_size, options.language, options.provider, options.gemini_key,
                                file_cb);
        // A cancel that came between the check above and this start found no
        // file to stop.
        if (token.cancelled())
            transcriber_.cancel();
        transcriber_.wait();
        if (!ok) {
            token.throw_if_cancelled();
            throw KortavoError(value);
        }

        const QString &txt = texts.at(index);
        write_text(txt, value);
        history::add(HISTORY_TOOL, txt);
        if (cb.on_file_done)
            cb.on_file_done(index, path, txt);
    }
    if (cb.on_done)
        cb.on_done(count);
}
