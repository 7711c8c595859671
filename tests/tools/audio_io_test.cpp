#include "tools/audio_diagnostics.h"
#include "tools/audio_io.h"
#include "tools/error.h"
#include "tools/job_runner.h"

#include "support/sound_server.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Magnitude of one frequency in a stretch of samples (a single DFT bin).
double magnitude(const std::vector<float> &x, std::size_t from, std::size_t to, double freq, int rate)
{
    double re = 0, im = 0;
    for (std::size_t k = from; k < to; ++k) {
        const double a = 2 * M_PI * freq * double(k) / rate;
        re += x[k] * std::cos(a);
        im += x[k] * std::sin(a);
    }
    return std::hypot(re, im) / double(to - from);
}

TEST(AudioDiagnosticsTone, ExactLengthFadesAndHarmonics)
{
    struct Case {
        double seconds;
        std::size_t samples;
    };
    for (const Case c : {Case{1.5, 72000}, Case{0.5, 24000}, Case{0.123, 5904}}) {
        const std::vector<float> t = AudioDiagnostics::tone(c.seconds, 440);
        ASSERT_EQ(t.size(), c.samples) << c.seconds;
        EXPECT_EQ(t.front(), 0.0f);
        EXPECT_EQ(t.back(), 0.0f);
    }
    const std::vector<float> t = AudioDiagnostics::tone(1.5, 440);
    // Inside the fades the level grows linearly: at sample k it is k/2400 of
    // the full tone; past them it is the full tone.
    auto full = [](std::size_t k) {
        const double s = double(k) / 48000, w = 2 * M_PI * 440;
        return 0.4 * std::sin(w * s) + 0.2 * std::sin(1.5 * w * s) + 0.1 * std::sin(2 * w * s);
    };
    for (std::size_t k : {std::size_t(100), std::size_t(1200), std::size_t(2399)})
        EXPECT_NEAR(t[k], full(k) * k / 2400.0, 1e-5) << k;
    for (std::size_t k : {std::size_t(2400), std::size_t(30000), std::size_t(72000 - 2401)})
        EXPECT_NEAR(t[k], full(k), 1e-5) << k;
    EXPECT_NEAR(t[72000 - 1201], full(72000 - 1201) * 1200 / 2400.0, 1e-5);
    // Fundamental, fifth and octave in the proportions 0.4 : 0.2 : 0.1.
    EXPECT_NEAR(magnitude(t, 2400, 69600, 440, 48000), 0.2, 0.01);
    EXPECT_NEAR(magnitude(t, 2400, 69600, 660, 48000), 0.1, 0.01);
    EXPECT_NEAR(magnitude(t, 2400, 69600, 880, 48000), 0.05, 0.01);
    EXPECT_LT(magnitude(t, 2400, 69600, 500, 48000), 0.01);
}

TEST(AudioLevel, RmsPeakAndMeanOfBlocks)
{
    const std::vector<std::int16_t> square(4800, 16384); // half scale, constant
    const audio_io::Level l = audio_io::measure(square.data(), square.size());
    EXPECT_DOUBLE_EQ(l.peak, 0.5);
    EXPECT_DOUBLE_EQ(l.rms, 0.5);
    EXPECT_DOUBLE_EQ(l.mean_abs, 0.5);
    const std::vector<float> mixed{-1.0f, 0.0f, 0.5f, 0.5f};
    const audio_io::Level m = audio_io::measure(mixed.data(), mixed.size());
    EXPECT_DOUBLE_EQ(m.peak, 1.0);
    EXPECT_DOUBLE_EQ(m.mean_abs, 0.5);
    EXPECT_NEAR(m.rms, std::sqrt(1.5 / 4), 1e-12);
    EXPECT_EQ(audio_io::measure(static_cast<const float *>(nullptr), 0).peak, 0.0);
}

// The tone played on the default output comes back through the loopback
// capture of its monitor with its frequency and its length.
TEST(AudioLoopback, ToneOnTheDefaultOutputIsCapturedWith440HzAndItsLength)
{
    REQUIRE_SOUND_SERVER();
    std::mutex mutex;
    std::vector<float> captured;
    std::atomic<bool> keep{true};
    JobRunner capture;
    std::promise<QString> capture_end;
    capture.start(
        [&](const CancelToken &) {
            audio_io::CaptureOptions o;
            o.rate = 48000;
            o.block_frames = 960;
            o.keep_going = [&] { return keep.load(); };
            audio_io::capture_loopback(o, [&](audio_io::Block &&b) {
                const std::lock_guard lock(mutex);
                for (const std::int16_t s : b)
                    captured.push_back(s / 32768.0f);
                return true;
            });
            capture_end.set_value({});
        },
        [&](const QString &message) { capture_end.set_value(message); });
    auto size = [&] {
        const std::lock_guard lock(mutex);
        return captured.size();
    };
    // The monitor's first data can come late: wait for it before playing.
    ASSERT_TRUE(test_env::wait_until([&] { return size() > 0; }, 10000)) << "no data from the monitor";

    AudioDiagnostics diagnostics;
    std::promise<QString> played;
    diagnostics.test_speaker({}, 1.5, 440.0, [&] { played.set_value({}); }, [&](const QString &m) { played.set_value(m); });
    auto played_future = played.get_future();
    ASSERT_EQ(played_future.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(played_future.get(), QString());

    // Then until half a second of capture follows the last loud sample.
    auto loud_range = [&]() -> std::pair<std::size_t, std::size_t> {
        const std::lock_guard lock(mutex);
        std::size_t first = captured.size(), last = 0;
        for (std::size_t k = 0; k < captured.size(); ++k)
            if (std::fabs(captured[k]) > 0.001f) {
                first = std::min(first, k);
                last = k;
            }
        return {first, last};
    };
    ASSERT_TRUE(test_env::wait_until(
        [&] {
            const auto [first, last] = loud_range();
            return first < last && size() > last + 24000;
        },
        15000))
        << "the tone never came back through the monitor";
    keep = false;
    auto end = capture_end.get_future();
    ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(end.get(), QString());

    const auto [first, last] = loud_range();
    // The monitor of a null sink is exact zeros outside the tone. When a
    // stream joins a running output, the server rewrites what it had already
    // mixed ahead and the monitor, which has passed that on, misses up to
    // ~20 ms of the start: hence 2 % and not a few samples.
    EXPECT_NEAR(double(last - first + 1), 72000.0, 1440.0);
    EXPECT_LE(last - first + 1, 72000u + 100u) << "never longer than the tone";
    double best = 0, best_f = 0;
    for (double f = 200; f <= 1200; f += 5) {
        const double m = magnitude(captured, first + 2400, last - 2400, f, 48000);
        if (m > best)
            best = m, best_f = f;
    }
    EXPECT_EQ(best_f, 440.0);
    EXPECT_NEAR(best, 0.2, 0.02);
}

TEST(AudioInventory, ListsOutputsAndMicrophonesWithTheDefaultsAndNoMonitors)
{
    REQUIRE_SOUND_SERVER();
    sound_server::PipeMic mic("inventario");
    const audio_io::Inventory inv = audio_io::list_devices();
    EXPECT_TRUE(inv.error.isEmpty());
    ASSERT_FALSE(inv.speakers.isEmpty());
    ASSERT_TRUE(inv.default_speaker.has_value());
    auto has = [](const QVector<audio_io::Device> &list, const QString &id) {
        return std::any_of(list.begin(), list.end(), [&](const audio_io::Device &d) { return d.id == id; });
    };
    EXPECT_TRUE(has(inv.speakers, "kortavo_test"));
    EXPECT_TRUE(has(inv.microphones, mic.name()));
    for (const audio_io::Device &d : inv.microphones)
        EXPECT_FALSE(d.id.endsWith(".monitor")) << d.id.toStdString();
    const auto found = audio_io::find_microphone(mic.name());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->channels, 1);
    EXPECT_FALSE(audio_io::find_microphone("kortavo_test.monitor"));
    EXPECT_FALSE(audio_io::find_speaker("não existe"));
}

struct RecordOutcome {
    QStringList statuses;
    std::optional<double> peak;
    QString error;
};

RecordOutcome record(AudioDiagnostics &d, const QString &mic, const QString &speaker, double seconds,
                     const std::function<void()> &feed = {})
{
    RecordOutcome out;
    std::mutex mutex;
    std::promise<void> done;
    d.record_and_playback(
        mic, speaker, seconds,
        [&](const QString &s) {
            const std::lock_guard lock(mutex);
            out.statuses << s;
        },
        [&](double peak) {
            out.peak = peak;
            done.set_value();
        },
        [&](const QString &m) {
            out.error = m;
            done.set_value();
        });
    if (feed) {
        // Fed once the capture is open, as a microphone would be.
        test_env::wait_until([&] { return sound_server::capture_streams_on(mic) > 0; }, 5000);
        feed();
    }
    done.get_future().wait();
    d.wait();
    return out;
}

// The record test: a sounding, a silent and a stalled microphone.
TEST(AudioDiagnosticsRecord, SoundSilenceAndAStalledSourceEachEndTheTest)
{
    REQUIRE_SOUND_SERVER();
    // A microphone for each case: what one recording left unread in a pipe
    // (its feed outlasts it) would otherwise open the next recording, and a
    // silent microphone would hear the tone's tail.
    sound_server::PipeMic mic("gravar_ouvir"), quiet("gravar_mudo"), stuck("gravar_parado");
    sound_server::NullSink out("saida_teste");
    AudioDiagnostics d;
    d.set_record_margin(1500ms);

    const RecordOutcome sound = record(d, mic.name(), out.name(), 1.0, [&] { mic.feed_lavfi("sine=f=440:d=1.5"); });
    EXPECT_TRUE(sound.error.isEmpty()) << sound.error.toStdString();
    ASSERT_TRUE(sound.peak.has_value());
    EXPECT_NEAR(*sound.peak, 0.125, 0.02); // FFmpeg's sine is 1/8 of full scale
    EXPECT_EQ(sound.statuses, QStringList({"🎤 Gravando 1s — fale agora!", "🔊 Reproduzindo o que foi gravado..."}));

    const RecordOutcome silent = record(d, quiet.name(), out.name(), 1.0, [&] { quiet.feed_lavfi("anullsrc=r=16000:cl=mono:d=1.5"); });
    EXPECT_EQ(silent.error, "Nenhum som captado — o microfone está mudo ou desconectado.");

    const auto start = std::chrono::steady_clock::now();
    const RecordOutcome stalled = record(d, stuck.name(), out.name(), 1.0);
    EXPECT_TRUE(stalled.error.startsWith("O microfone não enviou som a tempo")) << stalled.error.toStdString();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "the deadline must end a stalled test";

    const RecordOutcome missing = record(d, "nenhum_microfone", out.name(), 1.0);
    EXPECT_EQ(missing.error, "Microfone não encontrado");
}

// Switching microphones stops the old measurement and frees its device
// before the next one opens.
TEST(AudioDiagnosticsLevel, SwitchingMicrophonesStopsTheOldMeasurementAndFreesItsDevice)
{
    REQUIRE_SOUND_SERVER();
    sound_server::PipeMic a("nivel_a"), b("nivel_b");
    AudioDiagnostics d;
    std::atomic<int> levels_a{0}, levels_b{0};
    std::atomic<double> peak_a{0};
    d.start_mic_test(a.name(), [&](double, double peak) {
        ++levels_a;
        peak_a = peak;
    });
    ASSERT_TRUE(test_env::wait_until([&] { return sound_server::capture_streams_on(a.name()) == 1; }, 5000));
    ASSERT_TRUE(a.feed_lavfi("sine=f=440:d=1"));
    ASSERT_TRUE(test_env::wait_until([&] { return levels_a >= 5; }, 5000));
    EXPECT_NEAR(peak_a.load(), 0.125, 0.02);
    EXPECT_TRUE(d.measuring());

    d.start_mic_test(b.name(), [&](double, double) { ++levels_b; });
    EXPECT_TRUE(test_env::wait_until([&] { return sound_server::capture_streams_on(a.name()) == 0; }, 5000))
        << "the first microphone is still open";
    ASSERT_TRUE(test_env::wait_until([&] { return sound_server::capture_streams_on(b.name()) == 1; }, 5000));
    const int a_after_switch = levels_a;
    ASSERT_TRUE(b.feed_lavfi("sine=f=880:d=1"));
    ASSERT_TRUE(test_env::wait_until([&] { return levels_b >= 5; }, 5000));
    EXPECT_EQ(levels_a.load(), a_after_switch);

    d.stop_mic_test();
    EXPECT_FALSE(d.measuring());
    EXPECT_TRUE(test_env::wait_until([&] { return sound_server::capture_streams_on(b.name()) == 0; }, 5000));
}

TEST(AudioPlayback, UnknownOutputAndCancelledPlayback)
{
    REQUIRE_SOUND_SERVER();
    AudioDiagnostics d;
    std::promise<QString> missing;
    d.test_speaker("saida_inexistente", 1.5, 440, [&] { missing.set_value({}); }, [&](const QString &m) { missing.set_value(m); });
    EXPECT_EQ(missing.get_future().get(), "Dispositivo não encontrado");

    sound_server::NullSink out("cancelar");
    std::promise<QString> cancelled;
    d.test_speaker(out.name(), 30.0, 440, [&] { cancelled.set_value({}); }, [&](const QString &m) { cancelled.set_value(m); });
    test_env::wait_until([] { return false; }, 300);
    const auto start = std::chrono::steady_clock::now();
    d.cancel();
    EXPECT_EQ(cancelled.get_future().get(), "Operação cancelada.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

} // namespace

namespace {

// The streamed WAV of a long recording: 16-bit PCM, leading silence and
// samples as written, header complete once closed; a folder that does not
// exist is a Portuguese error.
TEST(AudioWavStream, WritesSilenceThenSamplesAndCompletesTheHeader)
{
    const std::filesystem::path file = test_env::home() / "som do pc.wav";
    {
        audio_io::WavStream wav;
        wav.open(file, 48000, 2);
        wav.write_silence(24000); // half a second
        std::vector<std::int16_t> tone(48000 * 2);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * 440 * double(i / 2) / 48000));
        wav.write(tone.data(), 48000);
        EXPECT_EQ(wav.frames(), 72000u);
        wav.close();
        EXPECT_FALSE(wav.is_open());
    }
    const std::string bytes = test_env::read_file(file);
    ASSERT_EQ(bytes.size(), 44u + 72000 * 4);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    std::uint32_t data_size = 0;
    std::memcpy(&data_size, bytes.data() + 40, 4);
    EXPECT_EQ(data_size, 72000u * 4);
    EXPECT_EQ(bytes.substr(44, 24000 * 4), std::string(24000 * 4, '\0'));
    EXPECT_NE(bytes.substr(44 + 24000 * 4 + 4, 400), std::string(400, '\0'));

    audio_io::WavStream nowhere;
    try {
        nowhere.open(test_env::home() / "não existe" / "x.wav", 48000, 2);
        FAIL() << "opened a file in a missing folder";
    } catch (const KortavoError &e) {
        EXPECT_TRUE(e.text().startsWith("Não consegui criar o arquivo ")) << e.text().toStdString();
    }
}

} // namespace
