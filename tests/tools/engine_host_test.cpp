#include "tools/components.h"
#include "tools/engine_host.h"
#include "tools/error.h"

#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>

#include <csignal>
#include <thread>

namespace {

TEST(EngineHostTest, ProbesStreamsAndSurvivesBetweenRequests)
{
    install_whisper_standin();
    EngineHost host;
    QStringList seen;
    const QJsonObject done = host.request({{"op", "probe"}, {"modules", QJsonArray{"faster_whisper", "torch"}}},
                                          [&](const QJsonObject &e) {
                                              // One event arrives per module, in the order asked.
                                              // A module that fails to import is an ordinary event
                                              // with ok false, so the request as a whole still
                                              // succeeds.
                                              seen << e["module"].toString() + "=" + (e["ok"].toBool() ? "ok" : e["error_type"].toString());
                                          });
    EXPECT_EQ(done["event"], "done");
    EXPECT_EQ(seen, (QStringList{"faster_whisper=ok", "torch=ModuleNotFoundError"}));
    EXPECT_TRUE(host.running()) << "the host is kept between requests";

    // An error of the engine carries its type and message.
    try {
        // The probe started the host but loaded no model, so the engine itself rejects this call.
        host.request({{"op", "whisper_transcribe"}, {"size", "tiny"}, {"path", "/x.wav"}});
        FAIL();
    } catch (const KortavoError &e) {
        EXPECT_EQ(e.text(), "RuntimeError: modelo 'tiny' não carregado");
    }
    EXPECT_THROW(host.request({{"op", "voar"}}), KortavoError);
    // Neither the missing model nor the unknown op ended the process: an engine error costs only
    // the request that caused it.
    EXPECT_TRUE(host.running());
}

TEST(EngineHostTest, TranscribesSampleArraysWithWordsWhenAsked)
{
    install_whisper_standin();
    EngineHost host;
    host.request({{"op", "whisper_load"}, {"size", "tiny"}, {"device", "cpu"}, {"compute_type", "int8"}});
    // 2.5 s of silence as 32-bit float samples at 16 kHz, sent as Base64.
    const QByteArray samples(static_cast<int>(2.5 * 16000 * sizeof(float)), '\0');
    QJsonObject info;
    QList<QJsonObject> segments;
    host.request({{"op", "whisper_transcribe"},
                  {"size", "tiny"},
                  {"samples", QString::fromLatin1(samples.toBase64())},
                  {"language", "pt"},
                  {"beam_size", 5},
                  {"vad_filter", true},
                  {"vad_parameters", QJsonObject{{"min_silence_duration_ms", 1500}, {"speech_pad_ms", 200}, {"threshold", 0.5}}},
                  {"word_timestamps", true},
                  {"temperature", 0.0},
                  {"condition_on_previous_text", false}},
                 [&](const QJsonObject &e) {
                     if (e["event"] == "info")
                         info = e;
                     if (e["event"] == "segment")
                         segments << e;
                 });
    // The duration comes from the array alone: 160,000 bytes / 4 per sample / 16,000 samples per
    // second = 2.5 s.
    EXPECT_DOUBLE_EQ(info["duration"].toDouble(), 2.5);
    EXPECT_EQ(info["language"], "pt");
    // The segments cover whole seconds, the second one running from 1.0 to 2.0, so the last half
    // second yields none.
    ASSERT_EQ(segments.size(), 2);
    EXPECT_EQ(segments[1]["start"].toDouble(), 1.0);
    EXPECT_EQ(segments[1]["end"].toDouble(), 2.0);
    ASSERT_EQ(segments[0]["words"].toArray().size(), 1);
    EXPECT_EQ(segments[0]["words"].toArray()[0].toObject()["word"], " trecho");
    // The options reached the engine as given.
    const QString log = QString::fromStdString(test_env::read_file(test_env::home() / "whisper_calls.jsonl"));
    // One JSON object per line, newest last. Empty parts are skipped because a final newline would
    // otherwise make last() an empty string.
    const QJsonObject call = QJsonDocument::fromJson(log.split('\n', Qt::SkipEmptyParts).last().toUtf8()).object();
    EXPECT_EQ(call["audio"], "<array>");
    EXPECT_EQ(call["options"].toObject()["vad_parameters"].toObject()["min_silence_duration_ms"], 1500);
    EXPECT_EQ(call["options"].toObject()["condition_on_previous_text"], false);
}

TEST(EngineHostTest, CancelEndsAStreamEarly)
{
    install_whisper_standin();
    const auto wav = espeak_wav(test_env::home() / "longo.wav",
                                "uma frase bem longa para durar vários segundos de áudio falado em português do brasil");
    EngineHost host;
    host.request({{"op", "whisper_load"}, {"size", "tiny"}});
    int segments = 0;
    const QJsonObject done = host.request({{"op", "whisper_transcribe"}, {"size", "tiny"}, {"path", QString::fromStdString(wav.string())}},
                                          [&](const QJsonObject &e) {
                                              // Runs inside request(), on the same thread. The
                                              // count rises only for segment events, and cancel()
                                              // is sent once, at the first; later segments are
                                              // still counted.
                                              if (e["event"] == "segment" && ++segments == 1)
                                                  host.cancel();
                                          });
    // Cancelling is not an error: request() returns normally, with the "done" event marked as
    // cancelled.
    EXPECT_TRUE(done["cancelled"].toBool());
    // Leaves room for segments already on their way when cancel() was called. The bound proves
    // something only if the whole speech gives four or more, hence the long sentence.
    EXPECT_LT(segments, 4);
}

TEST(EngineHostTest, ADeadHostIsAClearErrorAndTheNextRequestStartsAnew)
{
    install_whisper_standin();
    EngineHost host;
    // An empty probe brings the process up first, so the 300 ms delay runs out during the load and
    // not during startup.
    host.request({{"op", "probe"}, {"modules", QJsonArray{}}});
    // Killed from another thread while a request waits on it.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        host.abort();
    });
    try {
        host.request({{"op", "whisper_load"}, {"size", "small"}}); // the stand-in "downloads" for ~2 s
        FAIL() << "a killed host must fail the request";
    } catch (const KortavoError &e) {
        EXPECT_TRUE(e.text().startsWith("O motor local terminou inesperadamente.")) << e.what();
    }
    killer.join();
    EXPECT_FALSE(host.running());
    // No explicit restart is needed: request() launches a new process when none is running.
    EXPECT_EQ(host.request({{"op", "probe"}, {"modules", QJsonArray{}}})["event"], "done");

    // Silent for longer than the caller allows: stopped, with its own message.
    try {
        // The empty callback ignores events; 300 is the longest silence accepted, well short of
        // what this load takes.
        host.request({{"op", "whisper_load"}, {"size", "medium"}}, {}, 300);
        FAIL();
    } catch (const KortavoError &e) {
        EXPECT_EQ(e.text(), "O motor local parou de responder e foi encerrado.");
    }
    EXPECT_FALSE(host.running());
}

TEST(EngineHostTest, AbortAndCancelFromAnotherThreadWhileTheHostStartsAndStops)
{
    // A screen closing while its engine starts the host: abort, cancel and
    // running() from another thread race start and stop (the sanitizer build
    // turns a torn access into a failure).
    install_whisper_standin();
    EngineHost host;
    std::atomic<bool> done{false};
    std::thread closer([&] {
        while (!done) {
            host.abort();
            host.cancel();
            (void)host.running();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int failures = 0;
    for (int i = 0; i < 20; ++i) {
        try {
            host.request({{"op", "probe"}, {"modules", QJsonArray{}}});
        } catch (const KortavoError &) {
            ++failures; // killed on the way: a clear error, never a crash
        }
        // Runs after success and failure alike, so each of the 20 rounds has to start a process
        // again and gives the other thread a new start to hit.
        host.stop();
    }
    // Must come before join(), since the closer loops until it sees this flag.
    done = true;
    closer.join();
    // A round may succeed or fail, but without one failure the race was never exercised and the
    // test would prove nothing.
    EXPECT_GT(failures, 0) << "the host was never caught starting";
    EXPECT_FALSE(host.running());
}

TEST(EngineHostTest, NoRuntimeIsAnErrorNotACrash)
{
    EngineHost host;
    EXPECT_THROW(host.request({{"op", "probe"}}), KortavoError);
}

} // namespace
