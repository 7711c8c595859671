/*
 * Records sound through QuickRecorder and checks the WAV files it leaves, or the message it gives
 * when it leaves none. The first tests replace the microphone with a scripted source that hands
 * over blocks of samples; the QuickRecorderPulse tests feed a pipe microphone on a sound server
 * instead. Capture runs beside the test, so each one starts the recorder, waits for the frames,
 * the stream or the error it expects, and then calls stop_and_save. Waiting first matters, because
 * a stop that comes too early would save less than the test counts on.
 */
#include "tools/error.h"
#include "tools/quick_recorder.h"

#include "support/media_fixtures.h"
#include "support/sound_server.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Turns the outcome of a save into text that can be compared: the error's message, or an empty
// string when the file was written.
QString save_error(QuickRecorder &r)
{
    try {
        r.stop_and_save();
    } catch (const KortavoError &e) {
        return e.text();
    }
    return {};
}

// A source that delivers the given blocks, then waits for the stop.
QuickRecorder::Source blocks_then_wait(std::vector<audio_io::Block> blocks)
{
    // The blocks are captured by value because the source runs after this function has returned.
    // The loop copies each one again, so moving it into on_block leaves the captured list intact.
    return [blocks](const audio_io::CaptureOptions &o, const audio_io::BlockFn &on_block) {
        for (audio_io::Block b : blocks)
            on_block(std::move(b));
        // Keeps the capture open until the recorder asks for the stop; the short sleep avoids a
        // busy loop.
        while (o.keep_going())
            job::sleep_for(5ms);
    };
}

TEST(QuickRecorder, FolderAndNameOfTheRecording)
{
    EXPECT_EQ(QuickRecorder::DEFAULT_DIR(), test_env::home() / "Documents" / "Kortavo" / std::filesystem::path(u8"Gravações"));
    QuickRecorder r;
    r.set_source(blocks_then_wait({audio_io::Block(4410, 1000)}));
    r.start();
    // Without this wait the stop could come before the block has been counted.
    ASSERT_TRUE(test_env::wait_until([&] { return r.captured_frames() == 4410; }));
    const QString path = r.stop_and_save();
    EXPECT_TRUE(QRegularExpression(R"(^gravacao_\d{8}_\d{6}\.wav$)").match(QFileInfo(path).fileName()).hasMatch()) << path.toStdString();
    EXPECT_EQ(QFileInfo(path).dir().absolutePath().toStdString(), QuickRecorder::DEFAULT_DIR().string());
    // 44-byte header plus 2 bytes a sample.
    EXPECT_EQ(QFileInfo(path).size(), 44 + 4410 * 2);
    const QString report = media_fixtures::report(path.toStdString());
    EXPECT_TRUE(report.contains(QRegularExpression("pcm_s16le.*, 44100 Hz, (mono|1 channels), s16"))) << report.toStdString();
}

// What the save refuses; no file is written for either.
TEST(QuickRecorder, NothingRecordedAndMuteRecordingWriteNoFile)
{
    struct Case {
        const char *name;
        std::vector<audio_io::Block> blocks;
        const char *error;
    };
    // The limit applies to the size of the samples, not their sign, which is why one of the quiet
    // cases is negative. The last case has an empty error, meaning that the save must succeed.
    const std::vector<Case> cases = {
        {"no block", {}, "Nada foi gravado."},
        {"zeros", {audio_io::Block(4410, 0), audio_io::Block(4410, 0)}, "Gravação está muda — verifique o microfone."},
        // 16/32768 is just below the 0.0005 limit, 17/32768 just above.
        {"below the limit", {audio_io::Block(4410, -16)}, "Gravação está muda — verifique o microfone."},
        {"above the limit", {audio_io::Block(4410, 17)}, ""},
    };
    for (const Case &c : cases) {
        QuickRecorder r;
        r.set_source(blocks_then_wait(c.blocks));
        r.start();
        // Adds up the frames the case will deliver. With no blocks the sum is 0 and the wait below
        // ends at once.
        std::size_t frames = 0;
        for (const auto &b : c.blocks)
            frames += b.size();
        ASSERT_TRUE(test_env::wait_until([&] { return r.captured_frames() == frames; })) << c.name;
        EXPECT_EQ(save_error(r), QString::fromUtf8(c.error)) << c.name;
        // An empty error text means one saved file; any other text means none.
        EXPECT_EQ(media_fixtures::entries(QuickRecorder::DEFAULT_DIR()).size(), *c.error ? 0 : 1) << c.name;
        // Empties the folder so that the next case counts just its own file.
        std::filesystem::remove_all(QuickRecorder::DEFAULT_DIR());
    }
}

TEST(QuickRecorder, StartWhileRecordingIsIgnoredAndElapsedIsZeroWhenStopped)
{
    // Counts how many times the recorder calls its source; a second capture would make it 2.
    std::atomic<int> sources{0};
    QuickRecorder r;
    r.set_source([&](const audio_io::CaptureOptions &o, const audio_io::BlockFn &on_block) {
        ++sources;
        on_block(audio_io::Block(4410, 500));
        while (o.keep_going())
            job::sleep_for(5ms);
    });
    r.start();
    r.start();
    EXPECT_TRUE(r.recording());
    ASSERT_TRUE(test_env::wait_until([&] { return r.captured_frames() > 0; }));
    r.stop_and_save();
    EXPECT_EQ(sources.load(), 1);
    EXPECT_FALSE(r.recording());
    EXPECT_EQ(r.elapsed(), 0);
}

// The save waits for the capture to hand over its last block, however long
// that read takes (a fixed wait would save without it).
TEST(QuickRecorder, ASlowLastReadIsPartOfTheSavedFile)
{
    QuickRecorder r;
    r.set_source([](const audio_io::CaptureOptions &o, const audio_io::BlockFn &on_block) {
        on_block(audio_io::Block(4410, 1000));
        while (o.keep_going())
            job::sleep_for(5ms);
        job::sleep_for(600ms); // the device is slow to give back its last data
        // Handed over after the stop was requested, so it reaches the file only if stop_and_save
        // waits for the source to return: 6410 samples in all, or 12864 bytes.
        on_block(audio_io::Block(2000, -1000));
    });
    r.start();
    ASSERT_TRUE(test_env::wait_until([&] { return r.captured_frames() == 4410; }));
    const QString path = r.stop_and_save();
    EXPECT_EQ(QFileInfo(path).size(), 44 + (4410 + 2000) * 2);
}

// After a capture error the blocks captured so far are kept and can be saved.
TEST(QuickRecorder, ACaptureErrorKeepsWhatWasCapturedForSaving)
{
    QuickRecorder r;
    r.set_source([](const audio_io::CaptureOptions &, const audio_io::BlockFn &on_block) {
        on_block(audio_io::Block(4410, 3000));
        on_block(audio_io::Block(4410, -3000));
        // Ends the capture from inside, with no stop requested; the recorder must pass this text
        // on to the error callback.
        throw KortavoError("O microfone parou de funcionar durante a gravação.");
    });
    std::promise<QString> error;
    std::atomic<int> meters{0};
    r.start([&](double level) {
        // Both blocks give 3000/32768, about 0.0916, so the negative one must not lower the level
        // or turn it negative.
        EXPECT_NEAR(level, 3000 / 32768.0, 1e-9);
        ++meters;
    }, [&](const QString &m) { error.set_value(m); });
    // Taking the future after start is fine even if the error has already come, since the promise
    // keeps the value.
    auto f = error.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "O microfone parou de funcionar durante a gravação.");
    // By the time the error has been delivered, the recorder must already count as stopped and
    // both levels must have been reported.
    EXPECT_FALSE(r.recording());
    EXPECT_EQ(meters.load(), 2);
    const QString path = r.stop_and_save();
    EXPECT_EQ(QFileInfo(path).size(), 44 + 8820 * 2);
}

// Speech fed through the private pipe source is recorded into a valid WAV.
TEST(QuickRecorderPulse, SpeechFromTheMicrophoneBecomesAValidWav)
{
    REQUIRE_SOUND_SERVER();
    sound_server::PipeMic mic("fala");
    const auto speech = espeak_wav(test_env::home() / "fala.wav", "Olá, esta é uma gravação de teste do Kortavo.");
    QuickRecorder r;
    r.set_device(mic.name());
    std::atomic<int> meters{0};
    std::atomic<double> loudest{0};
    r.start([&](double level) {
        ++meters;
        if (level > loudest)
            loudest = level;
    });
    // Feeding starts once the recorder's stream is attached to the microphone, so that the
    // beginning of the speech is not lost and the length check at the end holds.
    ASSERT_TRUE(test_env::wait_until([&] { return sound_server::capture_streams_on(mic.name()) == 1; }, 5000));
    ASSERT_TRUE(mic.feed(speech));
    // espeak's length in frames at 44.1 kHz, read from its own file size.
    const double seconds = (QFileInfo(QString::fromStdString(speech.string())).size() - 44) / 2.0 / 22050.0;
    const auto wanted = static_cast<std::size_t>(seconds * 44100 * 0.98);
    ASSERT_TRUE(test_env::wait_until([&] { return r.captured_frames() >= wanted; }, 10000)) << r.captured_frames();
    const QString path = r.stop_and_save();
    EXPECT_GT(meters.load(), 10);
    EXPECT_GT(loudest.load(), 0.01);
    const QString report = media_fixtures::report(path.toStdString());
    EXPECT_TRUE(report.contains(QRegularExpression("pcm_s16le.*, 44100 Hz, (mono|1 channels), s16"))) << report.toStdString();
    const auto volume = media_fixtures::mean_volume(path.toStdString());
    ASSERT_TRUE(volume);
    EXPECT_GT(*volume, -40.0);
    // Compares durations rather than sizes because the two files have different sample rates.
    EXPECT_NEAR((QFileInfo(path).size() - 44) / 2.0 / 44100.0, seconds, 0.25);
}

TEST(QuickRecorderPulse, SilenceFromTheMicrophoneGivesTheMuteMessageAndNoFile)
{
    REQUIRE_SOUND_SERVER();
    sound_server::PipeMic mic("silencio");
    QuickRecorder r;
    r.set_device(mic.name());
    r.start();
    ASSERT_TRUE(test_env::wait_until([&] { return sound_server::capture_streams_on(mic.name()) == 1; }, 5000));
    ASSERT_TRUE(mic.feed_lavfi("anullsrc=r=16000:cl=mono:d=2"));
    // 40000 frames are about 0.9 s of the 2 s fed. Real frames must arrive here, or the save would
    // answer that nothing was recorded instead of that the recording is mute.
    ASSERT_TRUE(test_env::wait_until([&] { return r.captured_frames() >= 40000; }, 10000));
    EXPECT_EQ(save_error(r), "Gravação está muda — verifique o microfone.");
    EXPECT_TRUE(media_fixtures::entries(QuickRecorder::DEFAULT_DIR()).isEmpty());
}

// A microphone that stops sending ends the capture with a message once its
// deadline passes; what came before is still saved.
TEST(QuickRecorderPulse, AStalledMicrophoneEndsTheCaptureAndKeepsItsSound)
{
    REQUIRE_SOUND_SERVER();
    sound_server::PipeMic mic("parado");
    QuickRecorder r;
    r.set_device(mic.name());
    // Long enough for FFmpeg to start feeding on a loaded machine.
    r.set_stall_timeout(3000ms);
    std::promise<QString> error;
    r.start({}, [&](const QString &m) { error.set_value(m); });
    ASSERT_TRUE(test_env::wait_until([&] { return sound_server::capture_streams_on(mic.name()) == 1; }, 5000));
    ASSERT_TRUE(mic.feed_lavfi("sine=f=300:d=0.5"));
    auto f = error.get_future();
    // The limit has to cover the half-second tone and the 3 s stall deadline, with room for a slow
    // start.
    ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
    // The 3 in the message follows the timeout set above, so the two must change together.
    EXPECT_TRUE(f.get().startsWith("O microfone não enviou som por 3 s"));
    EXPECT_FALSE(r.recording());
    EXPECT_TRUE(test_env::wait_until([&] { return sound_server::capture_streams_on(mic.name()) == 0; }, 5000))
        << "the device must be closed after the failure";
    const QString path = r.stop_and_save();
    // The wait for the stall must not be saved as sound: the file holds about the 0.5 s of tone,
    // not the 3 s that followed.
    EXPECT_NEAR((QFileInfo(path).size() - 44) / 2.0 / 44100.0, 0.5, 0.1);
}

} // namespace
