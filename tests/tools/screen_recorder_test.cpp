#include "tools/screen_recorder.h"

#include "tools/config.h"
#include "tools/error.h"
#include "tools/process_runner.h"
#include "tools/settings_keys.h"

#include "support/media_fixtures.h"
#include "support/screen_capture.h"
#include "support/sound_server.h"
#include "support/test_env.h"

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using screen_recorder::Region;

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

screen_recorder::StartOptions to(const QString &out)
{
    screen_recorder::StartOptions o;
    o.out_path = out;
    return o;
}

// A small corner of the screen into a file of the test's home.
screen_recorder::StartOptions corner(const std::string &file)
{
    screen_recorder::StartOptions o = to(q(test_env::home() / file));
    o.region = Region{0, 0, 64, 64};
    return o;
}

bool reddish(const QColor &c)
{
    return c.red() > 180 && c.green() < 110 && c.blue() < 110;
}

bool bluish(const QColor &c)
{
    return c.blue() > 170 && c.red() < 90 && c.green() < 130;
}

// Records for about `seconds` of picture and stops, on this thread.
QString record(ScreenRecorder &rec, const screen_recorder::StartOptions &o, double seconds,
               std::vector<QString> *progress = nullptr)
{
    rec.start(o);
    EXPECT_TRUE(test_env::wait_until([&] { return rec.elapsed() >= seconds || !rec.is_recording(); }, int(seconds * 1000) + 20000));
    return rec.stop(8s, [progress](const QString &t) {
        if (progress)
            progress->push_back(t);
    });
}

TEST(ScreenRecorder, EstimateMinutesFollowsThePictureSizeAndFrameRate)
{
    struct Case {
        std::int64_t free_bytes;
        int width, height, fps;
        double minutes;
    };
    const std::int64_t hour_at_1080p = 10485760LL * 60;
    for (const Case c : {
             Case{hour_at_1080p, 1920, 1080, 30, 60.0},
             Case{hour_at_1080p, 1920, 1080, 60, 30.0},
             Case{hour_at_1080p, 1920, 1080, 15, 120.0},
             Case{hour_at_1080p, 1920, 1080, 10, 120.0}, // the multiplier stays at 0.5
             Case{hour_at_1080p, 1920, 1080, 120, 30.0}, // and at 2.0
             Case{7340032LL * 10, 1280, 720, 30, 10.0},
             Case{7340032LL * 10, 800, 600, 30, 10.0},
             Case{36700160LL * 4, 7680, 4320, 30, 4.0}, // beyond 4K: the last row
             Case{0, 1920, 1080, 30, 0.0},
             Case{-5, 1920, 1080, 30, 0.0},
         })
        EXPECT_DOUBLE_EQ(screen_recorder::estimate_minutes(c.free_bytes, c.width, c.height, c.fps), c.minutes)
            << c.width << "x" << c.height << "@" << c.fps;
}

TEST(ScreenRecorder, DiskSpaceOfAFolderThatDoesNotExistYetIsItsDisk)
{
    const auto [free_bytes, total] = screen_recorder::disk_space(q(test_env::home() / "Videos" / "Kortavo" / "ainda não"));
    const auto [home_free, home_total] = screen_recorder::disk_space(q(test_env::home()));
    EXPECT_GT(total, 0);
    EXPECT_EQ(total, home_total);
    EXPECT_GT(free_bytes, 0);
    EXPECT_EQ(screen_recorder::disk_space(""), std::make_pair(std::int64_t(0), std::int64_t(0)));
}

TEST(ScreenRecorder, OutputNamesAndFolder)
{
    EXPECT_EQ(screen_recorder::output_dir(), q(test_env::home() / "Videos" / "Kortavo"));
    config::set_value(settings::SCREEN_REC_DIR, "/tmp/gravações");
    EXPECT_EQ(screen_recorder::output_dir(), "/tmp/gravações");
    const QDateTime when(QDate(2026, 3, 9), QTime(7, 5, 1));
    EXPECT_EQ(screen_recorder::output_path("/v", when), "/v/gravacao_20260309_070501.mp4");
    for (const auto &[seconds, text] : std::vector<std::pair<int, QString>>{{0, "00:00:00"}, {59, "00:00:59"}, {3725, "01:02:05"}, {360000, "100:00:00"}})
        EXPECT_EQ(screen_recorder::clock_text(seconds), text);
}

// A session where the desktop cannot be grabbed is refused up front, in
// Portuguese, before anything is started or created.
TEST(ScreenRecorder, WaylandAndNoDisplayAreRefused)
{
    const fs::path out = test_env::home() / "saida" / "tela.mp4";
    {
        test_env::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
        ScreenRecorder rec;
        try {
            rec.start(to(q(out)));
            FAIL() << "started under Wayland";
        } catch (const KortavoError &e) {
            EXPECT_EQ(e.text(), screen_recorder::WAYLAND_REFUSAL);
            EXPECT_TRUE(e.text().contains("Wayland"));
        }
        EXPECT_FALSE(rec.is_recording());
    }
    {
        test_env::ScopedEnv session("XDG_SESSION_TYPE", nullptr);
        test_env::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
        test_env::ScopedEnv display("DISPLAY", nullptr);
        ScreenRecorder rec;
        EXPECT_THROW(rec.start(to(q(out))), KortavoError);
        EXPECT_EQ(screen_recorder::session_refusal(), screen_recorder::NO_DISPLAY);
    }
    EXPECT_FALSE(fs::exists(out.parent_path()));
}

// The finish request FFmpeg gets: "q" on its stdin; a child that ignores it
// is terminated, and one that ignores that too is killed.
TEST(ProcessRunnerFinish, AsksThenTerminatesThenKills)
{
    struct Case {
        const char *script;
        int exit_code;
        bool overdue;
        const char *said; // what it answered, when it had the time to
    };
    for (const Case c : {
             Case{"read x; echo \"pediu $x\"; exit 0", 0, false, "pediu q"},
             Case{"trap 'exit 3' TERM; while :; do sleep 0.05; done", 3, true, nullptr},
             Case{"trap '' TERM; while :; do sleep 0.05; done", 128 + 9, true, nullptr},
         }) {
        process_runner::Finish finish;
        process_runner::Options o;
        o.program = "/bin/sh";
        o.args = {"-c", c.script};
        o.finish = &finish;
        o.finish_input = "q\n";
        bool started = false;
        o.on_started = [&] { started = true; };
        std::thread asker([&] {
            std::this_thread::sleep_for(200ms);
            finish.request(300ms, 300ms);
        });
        const auto r = process_runner::run(o);
        asker.join();
        EXPECT_TRUE(started);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
        EXPECT_TRUE(r.finish_requested) << c.script;
        EXPECT_EQ(r.finish_timed_out, c.overdue) << c.script;
        EXPECT_FALSE(r.cancelled);
        if (c.said) {
            EXPECT_EQ(QString::fromUtf8(r.stdout_data).trimmed(), c.said) << c.script;
        }
    }
}

// Whether what plays into an output is heard on its monitor (within 20 s).
bool heard_on(const QString &monitor)
{
    const fs::path probe = test_env::home() / "escuta.wav";
    return test_env::wait_until(
        [&] {
            if (!media_fixtures::ffmpeg({"-f", "pulse", "-i", monitor, "-t", "0.5"}, probe))
                return false;
            const auto volume = media_fixtures::mean_volume(probe);
            return volume && *volume > -40.0;
        },
        20000);
}

class ScreenRecorderX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!screen_capture::xvfb_available())
            GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh)";
        display_ = std::make_unique<screen_capture::PrivateDisplay>();
        ASSERT_TRUE(display_->ready());
    }
    media_fixtures::ScopedTmpDir tmp_{test_env::home() / "tmp"};
    std::unique_ptr<screen_capture::PrivateDisplay> display_;
};

// A region with a window in it: an even-sized H.264 in 4:2:0, as long as the
// recording, showing the window, written straight to the output (no
// temporary files without the computer's sound).
TEST_F(ScreenRecorderX11, RecordsARegionWithAWindowInIt)
{
    screen_capture::Scene scene({"--window", "0,0,900,700,#1030F0"});
    ASSERT_TRUE(scene.ready());
    ScreenRecorder rec;
    screen_recorder::StartOptions o;
    o.out_path = q(test_env::home() / "Vídeos" / "região.mp4");
    o.region = Region{20, 30, 801, 601};
    o.fps = 30;
    std::vector<QString> progress;
    const QString path = record(rec, o, 3.0, &progress);
    EXPECT_EQ(path, o.out_path);
    EXPECT_FALSE(rec.is_recording());
    EXPECT_EQ(rec.elapsed(), 0.0);
    EXPECT_EQ(progress, std::vector<QString>{"Finalizando gravação de vídeo..."});

    const auto s = screen_capture::probe(path.toStdString());
    EXPECT_EQ(s.width, 800);
    EXPECT_EQ(s.height, 600);
    EXPECT_EQ(s.video_codec, "h264");
    EXPECT_EQ(s.pixel_format, "yuv420p");
    EXPECT_EQ(s.audio_streams, 0);
    // The clock starts with the first frame and FFmpeg stops at the next one
    // after "q"; on a machine as loaded as ctest makes it, FFmpeg may drop
    // what it had queued but not yet encoded.
    EXPECT_GT(s.video_duration, 2.5);
    EXPECT_LT(s.video_duration, 4.5);
    const QImage frame = screen_capture::frame_at(path.toStdString(), 1.0);
    ASSERT_FALSE(frame.isNull());
    EXPECT_GT(screen_capture::count_pixels(frame, bluish), frame.width() * frame.height() * 95 / 100);
    EXPECT_TRUE(media_fixtures::entries(tmp_.work_dir()).isEmpty()) << media_fixtures::entries(tmp_.work_dir()).join(' ').toStdString();
}

// The red frame sits just outside the recorded rectangle: present on the
// screen (a slightly larger capture sees it) and absent from the recording.
TEST_F(ScreenRecorderX11, TheRedFrameStaysOutOfThePicture)
{
    const Region region{100, 80, 400, 300};
    screen_capture::Scene scene({"--window", "0,0,1280,800,#1030F0", "--border", "100,80,400,300"});
    ASSERT_TRUE(scene.ready());
    ScreenRecorder rec;
    for (const auto &[name, r, frame_expected] :
         std::vector<std::tuple<const char *, Region, bool>>{{"dentro", region, false}, {"maior", Region{90, 70, 420, 320}, true}}) {
        screen_recorder::StartOptions o;
        o.out_path = q(test_env::home() / (std::string(name) + ".mp4"));
        o.region = r;
        o.show_cursor = false;
        record(rec, o, 1.5);
        const QImage frame = screen_capture::frame_at(o.out_path.toStdString(), 0.5);
        ASSERT_FALSE(frame.isNull()) << name;
        const int red = screen_capture::count_pixels(frame, reddish);
        if (frame_expected)
            EXPECT_GT(red, 2 * (420 + 320)) << name; // the frame's outline
        else
            EXPECT_EQ(red, 0) << name;
    }
}

TEST_F(ScreenRecorderX11, ASecondStartIsRefusedWhileRecording)
{
    ScreenRecorder rec;
    screen_recorder::StartOptions o = corner("um.mp4");
    rec.start(o);
    EXPECT_TRUE(rec.is_recording());
    try {
        rec.start(to(q(test_env::home() / "dois.mp4")));
        FAIL() << "a second capture started";
    } catch (const KortavoError &e) {
        EXPECT_EQ(e.text(), "Já está gravando.");
    }
    EXPECT_EQ(rec.stop(), o.out_path);
    EXPECT_GT(QFileInfo(o.out_path).size(), 0);
    EXPECT_FALSE(QFileInfo::exists(q(test_env::home() / "dois.mp4")));
}

// FFmpeg that ends on its own without a file (a region off the screen, a
// microphone that does not exist): stop is an error with FFmpeg's own words,
// never a success with a missing file.
TEST_F(ScreenRecorderX11, AStopWithoutOutputIsAnErrorWithFFmpegsWords)
{
    struct Case {
        const char *name;
        Region region;
        QString mic;
        bool system_audio;
    };
    for (const Case &c : {Case{"fora da tela", Region{1200, 700, 400, 300}, {}, false},
                          Case{"microfone inexistente", Region{0, 0, 64, 64}, "nao_existe_mic", true}}) {
        ScreenRecorder rec;
        screen_recorder::StartOptions o;
        o.out_path = q(test_env::home() / "falha" / (QString(c.name) + ".mp4").toStdString());
        o.region = c.region;
        o.mic_device = c.mic;
        o.system_audio = c.system_audio;
        rec.start(o);
        ASSERT_TRUE(test_env::wait_until([&] { return !rec.is_recording(); }, 20000)) << c.name;
        try {
            rec.stop(2s);
            ADD_FAILURE() << c.name << ": stop reported success";
        } catch (const KortavoError &e) {
            EXPECT_TRUE(e.text().startsWith("A gravação falhou: nenhum vídeo foi gerado. Detalhe: ")) << e.text().toStdString();
            EXPECT_GT(e.text().size(), 70) << "no detail from FFmpeg: " << e.text().toStdString();
        }
        EXPECT_FALSE(QFileInfo::exists(o.out_path)) << c.name;
        EXPECT_TRUE(media_fixtures::entries(tmp_.work_dir()).isEmpty()) << c.name;
        // A second stop has nothing left to finish.
        EXPECT_EQ(rec.stop(), o.out_path);
    }
}

// The computer's sound (a tone played into an output of the test's own) and a
// microphone (a pipe source) end up as one AAC track as long as the picture:
// the monitor's late start is padded, so the end of the video is not cut.
TEST_F(ScreenRecorderX11, MicrophoneAndComputerSoundAreMixedIntoOneTrack)
{
    REQUIRE_SOUND_SERVER();
    sound_server::NullSink out("tela_saida");
    sound_server::PipeMic mic("tela_mic");
    ASSERT_TRUE(mic.loaded());
    QProcess tone;
    tone.start("ffmpeg", {"-v", "error", "-re", "-f", "lavfi", "-i", "sine=f=1000:d=40", "-f", "pulse", "-device", out.name(), "tom"});
    // Playback into a null sink can start seconds late: record once it is heard.
    ASSERT_TRUE(heard_on(out.name() + ".monitor")) << "the tone never reached the output";
    QProcess voice;
    voice.start("ffmpeg", {"-v", "error", "-re", "-f", "lavfi", "-i", "sine=f=300:d=40", "-f", "s16le", "-ar", "16000", "-ac", "1",
                           "-y", q(mic.fifo())});

    struct Case {
        const char *name;
        bool with_mic;
    };
    for (const Case c : {Case{"som_do_pc", false}, Case{"mic_e_som_do_pc", true}}) {
        ScreenRecorder rec;
        rec.set_system_source(out.name() + ".monitor");
        screen_recorder::StartOptions o;
        o.out_path = q(test_env::home() / (std::string(c.name) + ".mp4"));
        o.region = Region{0, 0, 320, 240};
        o.system_audio = true;
        o.mic_device = c.with_mic ? mic.name() : QString();
        std::vector<QString> progress;
        const QString path = record(rec, o, 4.0, &progress);
        EXPECT_EQ(progress, (std::vector<QString>{"Finalizando gravação de vídeo...", "Parando captura de áudio do PC...",
                                                  "Juntando vídeo + áudio (mux)..."}))
            << c.name;
        const auto s = screen_capture::probe(path.toStdString());
        EXPECT_EQ(s.audio_streams, 1) << c.name;
        EXPECT_EQ(s.audio_codec, "aac") << c.name;
        EXPECT_EQ(s.width, 320) << c.name;
        EXPECT_GT(s.video_duration, 3.0) << c.name;
        EXPECT_LT(s.video_duration, 5.5) << c.name;
        EXPECT_GT(s.audio_duration, s.video_duration - 0.3) << c.name << ": the sound ends early";
        const auto volume = media_fixtures::mean_volume(path.toStdString());
        ASSERT_TRUE(volume) << c.name;
        EXPECT_GT(*volume, -40.0) << c.name << ": silent";
        // The temporary video and WAV are gone.
        EXPECT_TRUE(media_fixtures::entries(tmp_.work_dir()).isEmpty()) << c.name;
    }
    tone.kill();
    voice.kill();
    tone.waitForFinished();
    voice.waitForFinished();
}

// Cancel ends FFmpeg at once and finishes nothing; the recorder can start again.
TEST_F(ScreenRecorderX11, CancelEndsTheCaptureWithoutFinishing)
{
    ScreenRecorder rec;
    screen_recorder::StartOptions o = corner("cancelada.mp4");
    rec.start(o);
    ASSERT_TRUE(rec.is_recording());
    rec.cancel();
    EXPECT_FALSE(rec.is_recording());
    EXPECT_EQ(rec.stop(), o.out_path); // nothing to finish
    EXPECT_TRUE(test_env::wait_until([&] { return media_fixtures::processes_with(o.out_path).isEmpty(); }, 10000));
    o.out_path = q(test_env::home() / "de_novo.mp4");
    EXPECT_EQ(record(rec, o, 1.0), o.out_path);
    EXPECT_GT(QFileInfo(o.out_path).size(), 0);
}

} // namespace
