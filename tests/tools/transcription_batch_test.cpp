/*
 * Runs lists of audio files through TranscriptionBatch and checks the order of its reports, the
 * text files left beside the sources and the history entries. Each test creates its sources,
 * starts a batch with the callbacks of a Record and compares the recorded lines with the exact
 * list expected. With the substitute Whisper engine a text has one "trecho" per whole second of
 * audio, so clips of different lengths show whether a text landed beside the right source. The
 * last test uses the fake Gemini server instead, because it can hold a request open while the
 * batch is destroyed.
 */
#include "tools/history.h"
#include "tools/transcriber.h"
#include "tools/transcription_batch.h"

#include "support/fake_ai_server.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Creates the folder if needed and writes a sine tone of the given length. ffmpeg picks the format
// from the extension, so the same helper also makes the .mp3.
QString tone_wav(const fs::path &file, double seconds)
{
    fs::create_directories(file.parent_path());
    QProcess ff;
    ff.start("ffmpeg", {"-y", "-f", "lavfi", "-i", QString("sine=frequency=300:duration=%1").arg(seconds),
                        QString::fromStdString(file.string())});
    ff.waitForFinished(30000);
    return QString::fromStdString(file.string());
}

// Everything one run reported, in order, as "event:detail" lines.
struct Record {
    // Guards the lists and the counter, which the callbacks change on the batch's thread.
    std::mutex mutex;
    QStringList events;
    QStringList segments;
    // Counts on_done and on_error together: a run must end exactly once, whichever way it ends.
    int endings = 0;
    // Turns false at the first event delivered on the thread that created the Record, and stays
    // false from then on.
    bool off_thread = true;
    std::thread::id test_thread = std::this_thread::get_id();

    void add(const QString &event)
    {
        std::lock_guard lock(mutex);
        events << event;
        off_thread = off_thread && std::this_thread::get_id() != test_thread;
    }
    QStringList snapshot()
    {
        std::lock_guard lock(mutex);
        return events;
    }

    // The callbacks hold a pointer to this Record, so it has to stay alive until the run has
    // ended.
    TranscriptionBatch::Callbacks callbacks()
    {
        TranscriptionBatch::Callbacks cb;
        cb.on_file_started = [this](int index, int count, const QString &path) {
            // Indexes start at 0 and only the file name is kept, as in "start:1/3:b.wav", so the
            // expected lists do not depend on the test folder.
            add(QString("start:%1/%2:%3").arg(index).arg(count).arg(QFileInfo(path).fileName()));
        };
        cb.on_segment = [this](const QString &text) {
            // Segments go to their own list, which leaves the event order free of lines that vary
            // with clip length.
            std::lock_guard lock(mutex);
            segments << text;
        };
        cb.on_file_done = [this](int index, const QString &path, const QString &txt) {
            add(QString("file:%1:%2:%3").arg(index).arg(QFileInfo(path).fileName(), QFileInfo(txt).fileName()));
        };
        cb.on_done = [this](int count) {
            // add() takes and releases the mutex itself, so it must come before the lock below:
            // std::mutex is not recursive.
            add(QString("done:%1").arg(count));
            std::lock_guard lock(mutex);
            ++endings;
        };
        cb.on_error = [this](const QString &message) {
            add("error:" + message);
            std::lock_guard lock(mutex);
            ++endings;
        };
        return cb;
    }
};

TranscriptionBatch::Options whisper_tiny()
{
    TranscriptionBatch::Options options;
    options.model_size = "tiny";
    options.language = "pt";
    options.provider = Transcriber::PROVIDER_WHISPER;
    return options;
}

TEST(TranscriptionBatch, WritesATextBesideEachSourceAndReportsEachFileThenTheEnd)
{
    install_whisper_standin();
    const fs::path dir = test_env::home() / "Gravações";
    // 1.5, 3.2 and 1.2 seconds give 1, 3 and 1 segments, which makes the five counted further
    // down.
    QStringList paths = {tone_wav(dir / "a.wav", 1.5), tone_wav(dir / "b.wav", 3.2), tone_wav(dir / "c d.wav", 1.2)};
    Transcriber transcriber;
    TranscriptionBatch batch(transcriber);
    Record record;
    batch.start(paths, whisper_tiny(), record.callbacks());
    // The caller's list may change at once; the run keeps the one it got.
    paths = QStringList{QString::fromStdString((dir / "outro.wav").string())};
    batch.wait();

    // Each file is reported done before the next one starts, so the files are handled strictly one
    // after another.
    EXPECT_EQ(record.snapshot(), (QStringList{"start:0/3:a.wav", "file:0:a.wav:a.txt", "start:1/3:b.wav",
                                              "file:1:b.wav:b.txt", "start:2/3:c d.wav", "file:2:c d.wav:c d.txt",
                                              "done:3"}));
    EXPECT_EQ(record.endings, 1);
    EXPECT_TRUE(record.off_thread);
    EXPECT_EQ(test_env::read_file(dir / "a.txt"), "trecho 1");
    EXPECT_EQ(test_env::read_file(dir / "b.txt"), "trecho 1 trecho 2 trecho 3");
    EXPECT_EQ(test_env::read_file(dir / "c d.txt"), "trecho 1");
    EXPECT_FALSE(fs::exists(dir / "outro.txt"));
    EXPECT_EQ(record.segments.size(), 5);

    // One history entry per text written, newest first.
    const auto entries = history::get_all();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].tool, TranscriptionBatch::HISTORY_TOOL);
    EXPECT_EQ(entries[0].path, QString::fromStdString((dir / "c d.txt").string()));
    EXPECT_EQ(entries[2].path, QString::fromStdString((dir / "a.txt").string()));
    EXPECT_FALSE(batch.busy());
}

// "a.mp3" and "a.wav" in one batch each keep their own text; a text left by an
// earlier run is replaced.
TEST(TranscriptionBatch, SourcesSharingANameKeepTheirOwnTexts)
{
    install_whisper_standin();
    const fs::path dir = test_env::home() / "Mesmo nome";
    const QStringList paths = {tone_wav(dir / "a.wav", 1.2), tone_wav(dir / "a.mp3", 3.2), tone_wav(dir / "b.wav", 1.2)};
    // A text already on disk does not force a new name; only one written earlier in the same batch
    // does. So a.mp3 gets a_2.txt because a.wav took a.txt, while b.txt is overwritten.
    test_env::write_file(dir / "b.txt", "texto antigo");
    Transcriber transcriber;
    TranscriptionBatch batch(transcriber);
    Record record;
    batch.start(paths, whisper_tiny(), record.callbacks());
    batch.wait();

    EXPECT_EQ(record.snapshot(), (QStringList{"start:0/3:a.wav", "file:0:a.wav:a.txt", "start:1/3:a.mp3",
                                              "file:1:a.mp3:a_2.txt", "start:2/3:b.wav", "file:2:b.wav:b.txt",
                                              "done:3"}));
    EXPECT_EQ(test_env::read_file(dir / "a.txt"), "trecho 1");
    EXPECT_EQ(test_env::read_file(dir / "a_2.txt"), "trecho 1 trecho 2 trecho 3");
    EXPECT_EQ(test_env::read_file(dir / "b.txt"), "trecho 1");
}

TEST(TranscriptionBatch, TheFirstFailureEndsTheRun)
{
    install_whisper_standin();
    const fs::path dir = test_env::home() / "lote";
    const QString a = tone_wav(dir / "a.wav", 1.2);
    const QString b = tone_wav(dir / "b.wav", 1.2);
    const QString c = tone_wav(dir / "c.wav", 1.2);
    test_env::write_file(dir / "ruim.wav", "isto não é um wav");
    const QString bad = QString::fromStdString((dir / "ruim.wav").string());
    // A folder where the text of b should go: the write fails.
    fs::create_directories(dir / "b.txt");

    struct Case {
        const char *name;
        QStringList paths;
        QStringList events; // before the error
        const char *error_contains;
    } cases[] = {
        {"engine failure", {a, bad, c}, {"start:0/3:a.wav", "file:0:a.wav:a.txt", "start:1/3:ruim.wav"}, ""},
        {"text not written", {a, b, c}, {"start:0/3:a.wav", "file:0:a.wav:a.txt", "start:1/3:b.wav"},
         "Não foi possível salvar o texto em "},
    };
    // Shared by both cases, so the second also shows that a failed batch leaves the Transcriber
    // usable for the next one.
    Transcriber transcriber;
    for (const Case &c_ : cases) {
        SCOPED_TRACE(c_.name);
        // The first case leaves an a.txt behind. Without removing it, the check after the second
        // run would pass even if that run had written nothing.
        fs::remove(dir / "a.txt");
        TranscriptionBatch batch(transcriber);
        Record record;
        batch.start(c_.paths, whisper_tiny(), record.callbacks());
        batch.wait();
        const QStringList events = record.snapshot();
        // The extra event is the error, which must come last: no "done" and no later file may
        // follow it.
        ASSERT_EQ(events.size(), c_.events.size() + 1) << events.join(" | ").toStdString();
        EXPECT_EQ(events.mid(0, c_.events.size()), c_.events);
        EXPECT_TRUE(events.last().startsWith("error:")) << events.last().toStdString();
        EXPECT_TRUE(events.last().contains(QString::fromUtf8(c_.error_contains))) << events.last().toStdString();
        EXPECT_EQ(record.endings, 1);
        // Texts finished before the failure are kept, while c, which comes after the failing file,
        // is never transcribed.
        EXPECT_TRUE(fs::exists(dir / "a.txt"));
        EXPECT_FALSE(fs::exists(dir / "c.txt"));
        EXPECT_FALSE(fs::exists(dir / "ruim.txt"));
    }
}

// Closing the screen mid-run: the file in flight is abandoned at once and the
// files after it are never started.
TEST(TranscriptionBatch, DestroyingItMidRunEndsAtOnceWithoutFinishing)
{
    FakeAiServer fake;
    fake.use_in_settings();
    const json first = {{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", "Primeiro."}}})},
                                                                  {"role", "model"}}},
                                                     {"finishReason", "STOP"},
                                                     {"index", 0}}})}};
    // Replies are served in the order they were queued: the request for a.wav is answered, and the
    // one for b.wav hangs far longer than the time allowed for stopping.
    fake.enqueue("gemini.generate", {{"status", 200}, {"body", first}});
    fake.enqueue("gemini.generate", {{"behaviour", "hang"}, {"seconds", 120}});
    const fs::path dir = test_env::home() / "g";
    test_env::write_file(dir / "a.wav", std::string(2048, 'x'));
    test_env::write_file(dir / "b.wav", std::string(2048, 'x'));
    test_env::write_file(dir / "c.wav", std::string(2048, 'x'));
    const QStringList paths = {QString::fromStdString((dir / "a.wav").string()),
                               QString::fromStdString((dir / "b.wav").string()),
                               QString::fromStdString((dir / "c.wav").string())};
    TranscriptionBatch::Options options;
    options.provider = Transcriber::PROVIDER_GEMINI;
    options.gemini_key = FakeAiServer::GEMINI_KEY;

    Transcriber transcriber;
    auto batch = std::make_unique<TranscriptionBatch>(transcriber);
    Record record;
    batch->start(paths, options, record.callbacks());
    // The second request shows that a.wav is finished and b.wav is waiting for its reply, so the
    // reset below hits a transfer in flight.
    ASSERT_TRUE(test_env::wait_until([&] { return fake.requests("gemini.generate").size() == 2; }, 30000));
    const auto before = std::chrono::steady_clock::now();
    batch.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));

    // Destruction still reports the cancellation as the run's one ending, and the text of a.wav,
    // already written, stays on disk.
    EXPECT_EQ(record.snapshot(), (QStringList{"start:0/3:a.wav", "file:0:a.wav:a.txt", "start:1/3:b.wav",
                                              QString::fromUtf8("error:Operação cancelada.")}));
    EXPECT_EQ(record.endings, 1);
    EXPECT_EQ(test_env::read_file(dir / "a.txt"), "Primeiro.");
    EXPECT_FALSE(fs::exists(dir / "b.txt"));
    // The count is still two after the batch is gone, so no request was sent for c.wav.
    EXPECT_EQ(fake.requests("gemini.generate").size(), 2u);
}

} // namespace
