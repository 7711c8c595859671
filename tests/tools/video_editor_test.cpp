#include "tools/video_editor.h"

#include "support/child_processes.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "tools/converter.h"
#include "tools/frame_extractor.h"

#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

namespace fs = std::filesystem;
using media_fixtures::ScopedTmpDir;
using video_editor::CutMode;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

struct Outcome {
    QStringList progress;
    std::optional<QString> done, error;
};

// Runs one edit to its end and gathers what its callbacks reported.
Outcome run(const std::function<void(VideoEditor &, VideoEditor::Callbacks)> &start)
{
    Outcome out;
    std::mutex mutex;
    VideoEditor editor;
    VideoEditor::Callbacks cb;
    cb.on_progress = [&](const QString &m) {
        std::lock_guard lock(mutex);
        out.progress << m;
    };
    cb.on_done = [&](const QString &path) {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(out.done || out.error) << "a second ending";
        out.done = path;
    };
    cb.on_error = [&](const QString &message) {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(out.done || out.error) << "a second ending";
        out.error = message;
    };
    start(editor, cb);
    editor.wait();
    EXPECT_TRUE(out.done || out.error) << "the edit ended without a callback";
    return out;
}

double duration_of(const fs::path &file)
{
    return converter::_parse_duration(media_fixtures::report(file)).value_or(-1);
}

// The clock video's luma 16 + 2t read back as seconds (see media_fixtures).
double seconds_shown(const QImage &image)
{
    double sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            sum += qGray(image.pixel(x, y));
    return sum / (image.width() * image.height()) * 219.0 / 255.0 / 2.0;
}

double first_frame_seconds(const fs::path &video)
{
    FrameExtractor extractor(q(video));
    return seconds_shown(extractor.get_frame(0));
}

class VideoEditorTest : public ::testing::Test {
protected:
    fs::path home = test_env::home();
    ScopedTmpDir tmp{test_env::home() / "tmp"};
};

TEST(VideoEditorTime, FmtTimeTruncatesAndCountsNegativeAsZero)
{
    const struct {
        double seconds;
        const char *text;
    } cases[] = {
        {0, "00:00:00"},         {3725.9, "01:02:05"},  {59.999, "00:00:59"},
        {-4, "00:00:00"},        {95.4, "00:01:35"},    {360000, "100:00:00"},
        {std::numeric_limits<double>::quiet_NaN(), "00:00:00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(video_editor::fmt_time(c.seconds), c.text) << c.seconds;
}

TEST(VideoEditorProbe, ReportsAreReadForTracksCodecsSizeAndRate)
{
    const auto info = video_editor::_parse_media_info(
        "  Duration: 00:01:10.00, start: 0.000000, bitrate: 90 kb/s\n"
        "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 160x90 [SAR 1:1 "
        "DAR 16:9], 20 kb/s, 29.97 fps, 29.97 tbr, 10k tbn (default)\n"
        "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 69 kb/s (default)\n");
    EXPECT_DOUBLE_EQ(info.duration, 70.0);
    EXPECT_TRUE(info.has_video);
    EXPECT_TRUE(info.has_audio);
    EXPECT_EQ(info.video_codec, "h264");
    EXPECT_EQ(info.audio_codec, "aac");
    EXPECT_EQ(info.width, 160);
    EXPECT_EQ(info.height, 90);
    EXPECT_DOUBLE_EQ(info.fps, 29.97);
    EXPECT_TRUE(video_editor::_can_stream_copy(info));

    // The cover of a song is no video track; VP9 and Vorbis cannot be copied into MP4.
    const auto song = video_editor::_parse_media_info(
        "  Duration: 00:03:00.00\n  Stream #0:0: Audio: mp3, 44100 Hz, stereo, fltp, 192 kb/s\n"
        "  Stream #0:1: Video: mjpeg (Baseline), yuvj420p(pc), 500x500, 90k tbr, 90k tbn (attached pic)\n");
    EXPECT_FALSE(song.has_video);
    EXPECT_TRUE(song.has_audio);
    EXPECT_FALSE(video_editor::_can_stream_copy(song));
    const auto webm = video_editor::_parse_media_info(
        "  Stream #0:0: Video: vp9 (Profile 0), yuv420p(tv), 640x360, 30 fps\n  Stream #0:1: Audio: vorbis, 48000 Hz\n");
    EXPECT_FALSE(video_editor::_can_stream_copy(webm));
}

// 10 s to 65 s of a 70-second clip is a 55-second
// H.264/AAC MP4, announced with its times, and nothing else is left beside it.
TEST_F(VideoEditorTest, CutsTheIntervalIntoAnH264AacMp4)
{
    ASSERT_TRUE(media_fixtures::video_with_tone(home / "Vídeos/aula.mp4", 70));
    const fs::path out = home / "Vídeos/aula_cortado.mp4";
    const Outcome o = run([&](VideoEditor &e, VideoEditor::Callbacks cb) {
        e.cut(q(home / "Vídeos/aula.mp4"), q(out), 10, 65, std::move(cb));
    });
    ASSERT_EQ(o.done, q(out)) << o.error.value_or("").toStdString();
    EXPECT_EQ(o.progress,
              (QStringList{"Carregando vídeo...", "Cortando de 00:00:10 até 00:01:05...", "Renderizando MP4 final..."}));
    const QString report = media_fixtures::report(out);
    EXPECT_NEAR(duration_of(out), 55.0, 0.3);
    EXPECT_TRUE(report.contains("Video: h264")) << report.toStdString();
    EXPECT_TRUE(report.contains("Audio: aac")) << report.toStdString();
    EXPECT_EQ(media_fixtures::entries(home / "Vídeos"), (QStringList{"aula.mp4", "aula_cortado.mp4"}));
}

// A result whose name nearly fills the file-name limit still saves: the
// temporary name FFmpeg writes first is never the longer of the two.
TEST_F(VideoEditorTest, ResultNameNearTheFileNameLimitSaves)
{
    ASSERT_TRUE(media_fixtures::video_with_tone(home / "curto.mp4", 2));
    const fs::path out = home / (std::string(246, 'v') + ".mp4"); // 250 bytes
    const Outcome o = run([&](VideoEditor &e, VideoEditor::Callbacks cb) {
        e.cut(q(home / "curto.mp4"), q(out), 0, 1, std::move(cb));
    });
    ASSERT_EQ(o.done, q(out)) << o.error.value_or("").toStdString();
    EXPECT_GT(fs::file_size(out), 0u);
}

// The exact cut starts on the requested frame; the stream copy starts on the
// key frame at or before it (key frames every 10 s here) and is as long as
// the copy from there.
TEST_F(VideoEditorTest, ExactCutStartsOnTheFrameAndStreamCopyOnTheKeyFrameBefore)
{
    ASSERT_TRUE(media_fixtures::clock_video(home / "relogio.mp4", 40));
    const struct {
        CutMode mode;
        const char *name;
        double first_second;
        double length;
    } cases[] = {
        {CutMode::Exact, "exato.mp4", 15.0, 10.0},
        {CutMode::StreamCopy, "copia.mp4", 10.0, 15.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run([&](VideoEditor &e, VideoEditor::Callbacks cb) {
            e.cut(q(home / "relogio.mp4"), q(home / c.name), 15, 25, std::move(cb), c.mode);
        });
        ASSERT_TRUE(o.done) << o.error.value_or("").toStdString();
        EXPECT_NEAR(first_frame_seconds(home / c.name), c.first_second, 1.0);
        EXPECT_NEAR(duration_of(home / c.name), c.length, 0.5);
    }
    EXPECT_EQ(VideoEditor::can_stream_copy(q(home / "relogio.mp4")), std::optional<bool>(true));
}

TEST_F(VideoEditorTest, CutLimitsAndUnreadableInputs)
{
    ASSERT_TRUE(media_fixtures::video_with_tone(home / "v.mp4", 6));
    ASSERT_TRUE(media_fixtures::tone(home / "som.wav", 3));
    test_env::write_file(home / "texto.mp4", "isto não é um vídeo");
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:v", "libvpx",
                                        "-f", "webm"},
                                       home / "clip.webm"));
    const struct {
        fs::path input;
        double start, end;
        CutMode mode;
        std::optional<double> length; // a result of this length, or the error below
        const char *error;
    } cases[] = {
        {home / "v.mp4", 30, 20, CutMode::Exact, {}, "Tempo de início precisa ser menor que o de fim."},
        {home / "v.mp4", 7, 9, CutMode::Exact, {}, "Tempo de início precisa ser menor que o de fim."},
        {home / "v.mp4", 4, 60, CutMode::Exact, 2.0, ""}, // an end past the video: to its end
        {home / "v.mp4", -3, 0, CutMode::Exact, 6.0, ""}, // end 0: the whole video
        {home / "texto.mp4", 0, 1, CutMode::Exact, {}, "Não foi possível ler o vídeo (formato não suportado?)."},
        {home / "sumiu.mp4", 0, 1, CutMode::Exact, {}, "Não foi possível ler o vídeo (formato não suportado?)."},
        {home / "som.wav", 0, 1, CutMode::Exact, {}, "O arquivo não tem faixa de vídeo."},
        {home / "clip.webm", 0, 1, CutMode::StreamCopy, {},
         "Este vídeo não pode ser cortado sem recodificar. Use o corte exato."},
        {home / "clip.webm", 0, 1, CutMode::Exact, 1.0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.filename().string() + " " + std::to_string(c.start) + "-" + std::to_string(c.end));
        const fs::path out = home / "saida.mp4";
        fs::remove(out);
        const Outcome o = run([&](VideoEditor &e, VideoEditor::Callbacks cb) {
            e.cut(q(c.input), q(out), c.start, c.end, std::move(cb), c.mode);
        });
        if (c.length) {
            ASSERT_TRUE(o.done) << o.error.value_or("").toStdString();
            EXPECT_NEAR(duration_of(out), *c.length, 0.3);
        } else {
            EXPECT_EQ(o.error.value_or(""), c.error);
            EXPECT_FALSE(fs::exists(out));
        }
    }
    EXPECT_EQ(VideoEditor::can_stream_copy(q(home / "clip.webm")), std::optional<bool>(false));
    EXPECT_EQ(VideoEditor::can_stream_copy(q(home / "texto.mp4")), std::nullopt);
}

// Clips of different sizes and frame rates, one of them silent, join into one
// frame of the largest size; the silent clip gets silence of its own length,
// so the whole lasts as long as its parts and keeps one sound track.
TEST_F(VideoEditorTest, JoinsClipsOfDifferentSizesRatesAndSound)
{
    ASSERT_TRUE(media_fixtures::video_with_tone(home / "a.mp4", 3));           // 160×90, 10 fps, sound
    ASSERT_TRUE(media_fixtures::silent_video(home / "b mudo.mp4", 2, 320, 240)); // 320×240, 10 fps, silent
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=200x120:rate=25:duration=2", "-f", "lavfi",
                                        "-i", "sine=f=880:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                        "yuv420p", "-c:a", "aac", "-shortest"},
                                       home / "c.mp4"));
    const fs::path out = home / "unido.mp4";
    const Outcome o = run([&](VideoEditor &e, VideoEditor::Callbacks cb) {
        e.concat({q(home / "a.mp4"), q(home / "b mudo.mp4"), q(home / "c.mp4")}, q(out), std::move(cb));
    });
    ASSERT_EQ(o.done, q(out)) << o.error.value_or("").toStdString();
    EXPECT_EQ(o.progress, (QStringList{"Carregando 3 vídeos...", "Carregando vídeo 1/3...", "Carregando vídeo 2/3...",
                                       "Carregando vídeo 3/3...", "Unindo vídeos...",
                                       "Renderizando MP4 final (pode demorar)..."}));
    const auto info = video_editor::_parse_media_info(media_fixtures::report(out));
    EXPECT_EQ(info.video_codec, "h264");
    EXPECT_EQ(info.audio_codec, "aac");
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    // One frame rate for the whole, the highest of the clips, so the 25 fps
    // clip keeps its motion.
    EXPECT_DOUBLE_EQ(info.fps, 25.0);
    EXPECT_NEAR(duration_of(out), 7.0, 0.3);
    // The tone of the last clip plays in its own place: the 880 Hz tone is
    // heard in the last two seconds and the middle clip is silent.
    ASSERT_TRUE(media_fixtures::ffmpeg({"-ss", "5.2", "-i", q(out), "-t", "1.5", "-vn"}, home / "fim.wav"));
    ASSERT_TRUE(media_fixtures::ffmpeg({"-ss", "3.3", "-i", q(out), "-t", "1.4", "-vn"}, home / "meio.wav"));
    EXPECT_GT(media_fixtures::mean_volume(home / "fim.wav").value_or(-99), -30);
    EXPECT_LT(media_fixtures::mean_volume(home / "meio.wav").value_or(0), -60);

    const Outcome one = run([&](VideoEditor &e, VideoEditor::Callbacks cb) {
        e.concat({q(home / "a.mp4")}, q(home / "um.mp4"), std::move(cb));
    });
    EXPECT_EQ(one.error.value_or(""), "Adicione pelo menos 2 vídeos.");
}

// Silent clips only: the result has no sound track at all.
TEST_F(VideoEditorTest, JoiningSilentClipsWritesNoSoundTrack)
{
    ASSERT_TRUE(media_fixtures::silent_video(home / "a.mp4", 1));
    ASSERT_TRUE(media_fixtures::silent_video(home / "b.mp4", 1, 90, 160));
    const Outcome o = run([&](VideoEditor &e, VideoEditor::Callbacks cb) {
        e.concat({q(home / "a.mp4"), q(home / "b.mp4")}, q(home / "u.mp4"), std::move(cb));
    });
    ASSERT_TRUE(o.done) << o.error.value_or("").toStdString();
    const auto info = video_editor::_parse_media_info(media_fixtures::report(home / "u.mp4"));
    EXPECT_FALSE(info.has_audio);
    EXPECT_EQ(info.width, 160);
    EXPECT_EQ(info.height, 160);
}

TEST_F(VideoEditorTest, RemovingTheSoundLeavesNoAudioStream)
{
    ASSERT_TRUE(media_fixtures::video_with_tone(home / "aula.mp4", 3));
    const Outcome o = run([&](VideoEditor &e, VideoEditor::Callbacks cb) {
        e.remove_audio(q(home / "aula.mp4"), q(home / "aula_mudo.mp4"), std::move(cb));
    });
    ASSERT_TRUE(o.done) << o.error.value_or("").toStdString();
    EXPECT_EQ(o.progress, (QStringList{"Carregando vídeo...", "Salvando vídeo sem áudio..."}));
    const QString report = media_fixtures::report(home / "aula_mudo.mp4");
    EXPECT_TRUE(report.contains("Video: h264")) << report.toStdString();
    EXPECT_FALSE(report.contains("Audio:")) << report.toStdString();
    EXPECT_NEAR(duration_of(home / "aula_mudo.mp4"), 3.0, 0.2);
}

// Levels by volumedetect. Two unrelated tones at the same level add up to
// 3 dB more; amix's default normalisation would have halved both (−6 dB),
// leaving the mix 3 dB below one tone alone.
TEST_F(VideoEditorTest, ReplaceAndMixKeepTheLevelsChosen)
{
    ASSERT_TRUE(media_fixtures::video_with_tone(home / "aula.mp4", 4)); // 440 Hz, its own sound
    ASSERT_TRUE(media_fixtures::silent_video(home / "mudo.mp4", 4));
    ASSERT_TRUE(media_fixtures::tone(home / "novo.wav", 20, 1000));   // longer than the videos
    ASSERT_TRUE(media_fixtures::tone(home / "curto.wav", 1, 1000));
    const double one_tone = media_fixtures::mean_volume(home / "aula.mp4").value_or(0);
    ASSERT_LT(one_tone, -10);
    const struct {
        const char *name;
        fs::path video, audio;
        double keep, fresh;
        const char *stage;
        double level; // relative to one tone alone
        double length;
    } cases[] = {
        {"substituir", home / "aula.mp4", home / "novo.wav", 0.0, 1.0, "Substituindo áudio...", 0, 4},
        {"substituir pela metade", home / "aula.mp4", home / "novo.wav", 0.0, 0.5, "Substituindo áudio...", -6, 4},
        {"mixar", home / "aula.mp4", home / "novo.wav", 1.0, 1.0, "Mixando áudio original com novo áudio...", 3, 4},
        {"mixar vídeo mudo", home / "mudo.mp4", home / "novo.wav", 0.5, 1.0, "Substituindo áudio...", 0, 4},
        // A short new sound is followed by silence up to the video's end: a
        // quarter of the time at full level is 6 dB less on average.
        {"áudio curto", home / "aula.mp4", home / "curto.wav", 0.0, 1.0, "Substituindo áudio...", -6, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = home / (std::string(c.name) + ".mp4");
        const Outcome o = run([&](VideoEditor &e, VideoEditor::Callbacks cb) {
            e.replace_audio(q(c.video), q(c.audio), q(out), c.keep, c.fresh, std::move(cb));
        });
        ASSERT_TRUE(o.done) << o.error.value_or("").toStdString();
        EXPECT_EQ(o.progress, (QStringList{"Carregando vídeo e áudio...", c.stage, "Renderizando MP4 final..."}));
        EXPECT_NEAR(duration_of(out), c.length, 0.2);
        EXPECT_NEAR(media_fixtures::mean_volume(out).value_or(0) - one_tone, c.level, 1.0);
    }

    const Outcome bad = run([&](VideoEditor &e, VideoEditor::Callbacks cb) {
        e.replace_audio(q(home / "aula.mp4"), q(home / "mudo.mp4"), q(home / "x.mp4"), 0, 1, std::move(cb));
    });
    EXPECT_EQ(bad.error.value_or(""), "Não foi possível ler o áudio (formato não suportado?).");
}

// The result is written under a temporary name: while FFmpeg works, and after
// a cancel, the file the user named still holds what it held before, and no
// temporary file stays behind, nor any FFmpeg.
TEST_F(VideoEditorTest, CancellingLeavesTheExistingOutputAndNoTemporaryFile)
{
    // Joining into a 1080p frame makes a long encode out of small inputs.
    ASSERT_TRUE(media_fixtures::clock_video(home / "longo.mp4", 100));
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=blue:size=1920x1080:rate=25:duration=1", "-c:v",
                                        "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
                                       home / "grande.mp4"));
    const fs::path out = home / "resultado.mp4";
    test_env::write_file(out, "o resultado de antes");

    VideoEditor editor;
    std::mutex mutex;
    std::optional<QString> error;
    bool done = false;
    VideoEditor::Callbacks cb;
    cb.on_done = [&](const QString &) { done = true; };
    cb.on_error = [&](const QString &m) {
        std::lock_guard lock(mutex);
        error = m;
    };
    editor.concat({q(home / "longo.mp4"), q(home / "grande.mp4")}, q(out), cb);
    ASSERT_TRUE(test_env::wait_until([&] {
        for (const QString &name : media_fixtures::entries(home))
            if (name.endsWith(".part")) {
                std::error_code ec;
                return fs::file_size(home / name.toStdString(), ec) > 0 && !ec;
            }
        return false;
    }, 60000));
    EXPECT_EQ(test_env::read_file(out), "o resultado de antes");
    const auto started = std::chrono::steady_clock::now();
    editor.cancel();
    editor.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_FALSE(done);
    EXPECT_EQ(error.value_or(""), "Operação cancelada.");
    EXPECT_EQ(test_env::read_file(out), "o resultado de antes");
    EXPECT_TRUE(media_fixtures::entries(home).filter(".part").isEmpty()) << media_fixtures::entries(home).join(", ").toStdString();
    EXPECT_TRUE(media_fixtures::entries(tmp.work_dir()).isEmpty());
    EXPECT_TRUE(test_env::child_command_lines().isEmpty()) << test_env::child_command_lines().join(", ").toStdString();
}

} // namespace
