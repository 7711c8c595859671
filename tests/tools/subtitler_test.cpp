/*
 * Checks the path from text segments to a captioned video. write_ass and _ass_document turn
 * Segment values and AssOptions into an ASS script, burn has FFmpeg draw that script into a video,
 * and Subtitler runs transcription, layout and burning as one job that reports through callbacks.
 * The script tests compare exact text, so a changed margin, field order or rounding fails them.
 * The burn tests make small clips with FFmpeg and then judge the result by decoded pixels, stream
 * reports or files left behind. The job tests collect callbacks in a JobOutcome and read it only
 * after wait() has returned.
 */
#include "tools/subtitler.h"

#include "support/child_processes.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"
#include "tools/converter.h"
#include "tools/error.h"
#include "tools/frame_extractor.h"
#include "tools/history.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <signal.h>

namespace fs = std::filesystem;
using media_fixtures::ScopedTmpDir;
using subtitler::AssOptions;
using subtitler::Segment;

namespace {

// fromStdString reads the bytes as UTF-8, which keeps accented names such as "saída.mp4" intact.
QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// Splits strictly on CR LF. A document with bare line feeds would stay one piece starting with
// "[Script Info]" and yield no lines, so the callers' comparisons also guard the line endings.
QStringList dialogue_lines(const QByteArray &doc)
{
    QStringList out;
    for (const QString &line : QString::fromUtf8(doc).split("\r\n"))
        if (line.startsWith("Dialogue: "))
            out << line;
    return out;
}

QString style_line(const QByteArray &doc)
{
    // Returns the first style only, without the 7 characters of "Style: ", so field 0 is the style
    // name. A document with no style gives an empty string, which then fails the comparison.
    for (const QString &line : QString::fromUtf8(doc).split("\r\n"))
        if (line.startsWith("Style: "))
            return line.mid(7);
    return {};
}

} // namespace

TEST(SubtitlerAss, GoldenFileWithCrLfAndEveryField)
{
    const fs::path file = test_env::home() / "leg.ass";
    AssOptions o;
    o.play_w = 1280;
    o.play_h = 720;
    o.color = "Amarelo";
    // Text is trimmed and times become h:mm:ss.cc with the rest cut off: 3661.0 gives 1:01:01.00
    // and 3662.257 gives 1:01:02.25. The third segment holds only spaces, so it must produce no
    // Dialogue line. ASS writes colours as alpha, blue, green, red, which makes yellow &H0000FFFF.
    subtitler::write_ass({{0.0, 2.5, "  Olá pessoal  "}, {3661.0, 3662.257, "segunda fala"}, {5.0, 6.0, "   "}},
                         q(file), o);
    const std::string expected =
        "[Script Info]\r\n"
        "ScriptType: v4.00+\r\n"
        "PlayResX: 1280\r\n"
        "PlayResY: 720\r\n"
        "WrapStyle: 0\r\n"
        "ScaledBorderAndShadow: yes\r\n"
        "\r\n"
        "[V4+ Styles]\r\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
        "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
        "MarginR, MarginV, Encoding\r\n"
        "Style: Leg,Arial,43,&H0000FFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,3,1,2,80,80,43,1\r\n"
        "\r\n"
        "[Events]\r\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n"
        "Dialogue: 0,0:00:00.00,0:00:02.50,Leg,,0,0,0,,Olá pessoal\r\n"
        "Dialogue: 0,1:01:01.00,1:01:02.25,Leg,,0,0,0,,segunda fala\r\n";
    EXPECT_EQ(test_env::read_file(file), expected); // UTF-8, no byte-order mark, the blank segment skipped

    // Every Style line carries as many values as its Format line names, and
    // every Dialogue line the ten event fields.
    const QByteArray doc = QByteArray::fromStdString(expected);
    EXPECT_EQ(style_line(doc).split(',').size(), 23);
    // Dropping the 10 characters of "Dialogue: " and counting commas works because neither text
    // contains one. Text is the last field in ASS, so a comma in a caption would add pieces here
    // without the line being malformed.
    for (const QString &line : dialogue_lines(doc))
        EXPECT_EQ(line.mid(10).split(',').size(), 10) << line.toStdString();
}

TEST(SubtitlerAss, SizesMarginsAndStyles)
{
    struct Case {
        int play_h;
        QString preset;
        QString style;
        // With nullopt no colour is chosen and the style supplies it; the classic style then comes
        // out white.
        std::optional<QString> colour;
        QString expected_style; // fields 3.. of the style line
    };
    // The size follows the preset and the height, but the vertical margin follows the height
    // alone: at 1080 it is 64 for both Médio (size 64) and Enorme (size 108), at 720 it is 43 and
    // at 150 it is 9. Pink, RGB FF69B4, is written as &H00B469FF because of the reversed byte
    // order. The boxed style differs in more than colour: bold is off, the border style is 3 and
    // the outline is 0.
    const std::vector<Case> cases = {
        {1080, "Médio", "Clássico (branco c/ borda)", "Branco",
         "64,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,3,1,2,80,80,64,1"},
        {1080, "Enorme", "Clássico (branco c/ borda)", std::nullopt,
         "108,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,3,1,2,80,80,64,1"},
        {150, "Pequeno", "Clássico (branco c/ borda)", std::nullopt,
         "12,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,3,1,2,80,80,9,1"},
        // The colour drop-down decides the text colour even over TikTok's yellow.
        {1080, "Médio", "TikTok (amarelo forte)", "Branco",
         "64,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,4,1,2,80,80,64,1"},
        {1080, "Grande", "Caixa preta (YouTube)", "Rosa",
         "86,&H00B469FF,&H000000FF,&H00000000,&HA0000000,0,0,0,0,100,100,0,0,3,0,0,2,80,80,64,1"},
        // An unknown style and colour fall back to the first style and its colour.
        {720, "Médio", "Neon", "Roxo",
         "43,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,3,1,2,80,80,43,1"},
    };
    for (const Case &c : cases) {
        AssOptions o;
        o.play_h = c.play_h;
        o.font_size_pct = subtitler::size_fraction(c.preset);
        o.style = c.style;
        o.color = c.colour;
        // No segments are needed, since the style line is written even for an empty script. Taking
        // fields from index 2 on drops the style name and the font, so each expected string starts
        // at the font size.
        EXPECT_EQ(style_line(subtitler::_ass_document({}, o)).section(',', 2), c.expected_style)
            << c.play_h << " " << c.preset.toStdString() << " " << c.style.toStdString();
    }
    // Counted from 0, field 18 is Alignment, which uses numeric keypad positions: 2 is bottom
    // centre, 5 the middle, 8 top centre. "Canto" is not a known position and has to fall back to
    // the bottom.
    for (const auto &[position, alignment] : std::vector<std::pair<QString, QString>>{
             {"Embaixo", "2"}, {"Meio", "5"}, {"Topo", "8"}, {"Canto", "2"}}) {
        AssOptions o;
        o.position = position;
        EXPECT_EQ(style_line(subtitler::_ass_document({}, o)).section(',', 18, 18), alignment) << position.toStdString();
    }
}

TEST(SubtitlerAss, TimesTextsAndLineBreaks)
{
    struct Case {
        Segment segment;
        bool uppercase;
        QString expected; // the whole Dialogue line
    };
    // This sits exactly on the line limit: three words of 10, one of 9 and three spaces make 42,
    // which stays on one line. Adding "x" makes 43, and the text then breaks at the middle space
    // into two halves of 21 characters.
    const QString s42 = "abcdefghij abcdefghij abcdefghij abcdefghi"; // 42 characters
    // U+2060 is the invisible word joiner. Placed after a backslash it parts it from the next
    // letter, so "C:\Novo" is not read as the line break code \N, and "\an8" does not move the
    // caption. Line breaks in the input do become \N, because an event must stay on one line of
    // the file.
    const std::vector<Case> cases = {
        // A 0.1 s segment stays 0.3 s on screen.
        {{5.0, 5.1, "curta"}, false, "Dialogue: 0,0:00:05.00,0:00:05.30,Leg,,0,0,0,,curta"},
        // Hundredths are truncated, never rounded up, and 1.15 is not read as 1.14.
        {{1.15, 62.999, "a"}, false, "Dialogue: 0,0:00:01.15,0:01:02.99,Leg,,0,0,0,,a"},
        {{0, 1, s42}, false, "Dialogue: 0,0:00:00.00,0:00:01.00,Leg,,0,0,0,," + s42},
        {{0, 1, s42 + "x"}, false,
         "Dialogue: 0,0:00:00.00,0:00:01.00,Leg,,0,0,0,,abcdefghij abcdefghij\\Nabcdefghij abcdefghix"},
        // Upper case first, then the split (ç becomes Ç).
        {{0, 1, "ação"}, true, "Dialogue: 0,0:00:00.00,0:00:01.00,Leg,,0,0,0,,AÇÃO"},
        {{0, 1, QString(50, 'w')}, false, "Dialogue: 0,0:00:00.00,0:00:01.00,Leg,,0,0,0,," + QString(50, 'w') + "\\N"},
        {{0, 1, "linha um\nlinha dois"}, false, "Dialogue: 0,0:00:00.00,0:00:01.00,Leg,,0,0,0,,linha um\\Nlinha dois"},
        // Override codes are written so that libass draws them as text.
        {{0, 1, "{\\an8}chaves"}, false,
         "Dialogue: 0,0:00:00.00,0:00:01.00,Leg,,0,0,0,,\\{\\" + QString(QChar(0x2060)) + "an8\\}chaves"},
        {{0, 1, "C:\\Novo"}, false,
         "Dialogue: 0,0:00:00.00,0:00:01.00,Leg,,0,0,0,,C:\\" + QString(QChar(0x2060)) + "Novo"},
    };
    for (const Case &c : cases) {
        AssOptions o;
        o.uppercase = c.uppercase;
        const QStringList lines = dialogue_lines(subtitler::_ass_document({c.segment}, o));
        // Must stop the test on failure, because the next line indexes lines[0].
        ASSERT_EQ(lines.size(), 1) << c.segment.text.toStdString();
        EXPECT_EQ(lines[0], c.expected);
    }
}

TEST(SubtitlerFonts, VariantsAreLeftOutAndCommonFontsStay)
{
    // The input repeats "DejaVu Sans" and gives Verdana with a "(TrueType)" suffix. The result has
    // to carry the bare names, each once, while the weight, width and italic variants disappear.
    const QStringList fonts = subtitler::_fonts_from(
        {"Segoe UI Semibold (TrueType)", "Arial Black", "DejaVu Sans", "DejaVu Sans Condensed", "Liberation Sans Narrow",
         "Roboto Light", "Fonte Itálico", "Verdana (TrueType)", "aptos", "DejaVu Sans"});
    for (const QString &common : subtitler::COMMON_FONTS)
        EXPECT_TRUE(fonts.contains(common)) << common.toStdString();
    for (const char *absent : {"Segoe UI Semibold", "DejaVu Sans Condensed", "Liberation Sans Narrow", "Roboto Light",
                                  "Fonte Itálico"})
        EXPECT_FALSE(fonts.contains(absent)) << absent;
    EXPECT_EQ(fonts.count("DejaVu Sans"), 1);
    EXPECT_EQ(fonts.count("Verdana"), 1);
    // Sorted by character code: every upper-case initial before "aptos".
    EXPECT_EQ(fonts.last(), "aptos");
    // QString's < compares character codes, so 'a' (97) sorts after 'Z' (90). A locale-aware sort
    // would put "aptos" beside "Arial" and fail here.
    QStringList sorted = fonts;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(fonts, sorted);
}

// A file without a picture and a path that does not exist both give 1920x1080 instead of an error,
// so a caller always has a size to lay captions out on. The clip is 320x180 so that a real reading
// cannot be mistaken for that fallback.
TEST(SubtitlerProbe, PictureSizeOrFullHd)
{
    const fs::path video = test_env::home() / "v.mp4";
    ASSERT_TRUE(media_fixtures::silent_video(video, 1, 320, 180));
    EXPECT_EQ(subtitler::_video_size(q(video)), QSize(320, 180));
    const fs::path audio = test_env::home() / "a.wav";
    ASSERT_TRUE(media_fixtures::tone(audio, 1));
    EXPECT_EQ(subtitler::_video_size(q(audio)), QSize(1920, 1080));
    EXPECT_EQ(subtitler::_video_size(q(test_env::home() / "nada.mp4")), QSize(1920, 1080));
}

namespace {

// Bright pixels in the lower third of a frame of a black video: caption pixels.
int caption_pixels(const QImage &frame)
{
    // Multiplying before dividing keeps the integer arithmetic exact: a height of 180 starts at
    // row 120. The threshold of 180 out of 255 leaves out dark outlines and faint compression
    // noise.
    int count = 0;
    for (int y = frame.height() * 2 / 3; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            if (qGray(frame.pixel(x, y)) > 180)
                ++count;
    return count;
}

} // namespace

// A real libass burn: captions are drawn exactly while their segments last,
// and the subtitle copy sits in a temporary folder whose name holds every
// character the filter parser treats specially.
TEST(SubtitlerBurn, CaptionsAppearOnlyDuringSegments)
{
    const fs::path tmp = test_env::home() / "tmp it's: [a], b; c\\d";
    fs::create_directories(tmp);
    // The folder must exist and be in force before burn runs, since burn makes its temporary copy
    // there and the test later looks for "leg_" leftovers in the same place.
    ScopedTmpDir scoped(tmp);
    const fs::path video = test_env::home() / "preto.mp4";
    // The picture is plain black, so a bright pixel in the result can only come from a caption.
    // The sine tone gives burn an audio stream to carry over.
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=320x180:r=10:d=4", "-f", "lavfi", "-i",
                                        "sine=f=440:d=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                        "yuv420p", "-c:a", "aac", "-shortest"},
                                       video));
    const fs::path ass = test_env::home() / "pasta com espaço" / "leg.ass";
    fs::create_directories(ass.parent_path());
    AssOptions o;
    o.play_w = 320;
    o.play_h = 180;
    // On a picture 180 high this makes text about 27 units tall, enough for the strokes to pass
    // the 50-pixel check easily.
    o.font_size_pct = 0.15;
    subtitler::write_ass({{1.0, 2.0, "LEGENDA"}, {3.0, 3.1, "FIM"}}, q(ass), o);
    const fs::path out = test_env::home() / "saída.mp4";
    QStringList statuses;
    EXPECT_EQ(subtitler::burn(q(video), q(ass), q(out), [&](const QString &s) { statuses << s; }), q(out));
    EXPECT_EQ(statuses, QStringList{"Gravando legendas no vídeo..."});
    EXPECT_TRUE(media_fixtures::entries(tmp).filter("leg_").isEmpty()) << "the temporary copy is removed";

    FrameExtractor frames(q(out));
    struct Moment {
        double t;
        bool caption;
    };
    // The second caption is given only 0.1 s, from 3.0 to 3.1, but is held on screen until 3.3.
    // The sample at 3.2 therefore sees it after its nominal end, and the one at 3.7 checks that it
    // does go away. The other moments fall before, during and after the first caption.
    for (const Moment m : {Moment{0.5, false}, Moment{1.5, true}, Moment{2.5, false}, Moment{3.2, true},
                           Moment{3.7, false}}) {
        const QImage frame = frames.get_frame(m.t);
        // A null image has no rows and would count 0 bright pixels, so without this check a failed
        // read would pass as a moment without caption.
        ASSERT_FALSE(frame.isNull()) << m.t;
        if (m.caption)
            EXPECT_GT(caption_pixels(frame), 50) << "at " << m.t << " s";
        else
            EXPECT_EQ(caption_pixels(frame), 0) << "at " << m.t << " s";
    }
    frames.close();
    // The sound was copied, not re-encoded away.
    EXPECT_TRUE(media_fixtures::report(out).contains(QRegularExpression("Audio: aac")));
}

// MP4 cannot carry WMA or PCM: those become AAC, while sound MP4 can hold is
// copied as it is.
TEST(SubtitlerBurn, SoundThatMp4CannotHoldBecomesAac)
{
    struct Case {
        QString name;
        // The encoder handed to FFmpeg, while expected is the codec name that FFmpeg's report
        // prints: libmp3lame writes a stream reported as mp3.
        QString codec;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"a.wmv", "wmav2", "aac"}, {"b.mov", "pcm_s16le", "aac"}, {"c.mkv", "libmp3lame", "mp3"},
        {"d.mp4", "aac", "aac"},
    };
    const fs::path ass = test_env::home() / "l.ass";
    subtitler::write_ass({{0.0, 1.0, "oi"}}, q(ass), {});
    for (const Case &c : cases) {
        const fs::path src = test_env::home() / c.name.toStdString();
        ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=1", "-f", "lavfi",
                                            "-i", "sine=f=440:d=1", "-c:v", "libx264", "-preset", "ultrafast",
                                            "-pix_fmt", "yuv420p", "-c:a", c.codec, "-shortest"},
                                           src));
        const fs::path out = test_env::home() / (c.name + "_leg.mp4").toStdString();
        // Catching the error inside the loop records which container failed and lets the remaining
        // ones still run.
        try {
            subtitler::burn(q(src), q(ass), q(out));
        } catch (const KortavoError &e) {
            ADD_FAILURE() << c.name.toStdString() << ": " << e.what();
            continue;
        }
        EXPECT_EQ(converter::_audio_codec(media_fixtures::report(out)), c.expected) << c.name.toStdString();
    }
    // A report that has only a video stream gives an empty codec name, not the name of the video
    // codec.
    EXPECT_EQ(converter::_audio_codec("Stream #0:0: Video: h264"), QString());
}

TEST(SubtitlerBurn, FailureCarriesFfmpegsReport)
{
    const fs::path bogus = test_env::home() / "falso.mp4";
    test_env::write_file(bogus, "isto não é vídeo");
    const fs::path ass = test_env::home() / "l.ass";
    subtitler::write_ass({{0.0, 1.0, "oi"}}, q(ass), {});
    try {
        subtitler::burn(q(bogus), q(ass), q(test_env::home() / "x.mp4"));
        // Reached only if burn returns normally, so a burn that silently accepts the bogus file
        // fails the test.
        FAIL() << "a file that is no video cannot be burnt";
    } catch (const KortavoError &e) {
        const QString text = e.text();
        EXPECT_TRUE(text.startsWith("Falha ao gravar legendas: ")) << e.what();
        // The part after the prefix is bounded on both sides: more than 5 characters, so that
        // FFmpeg's own words are there, and at most 300, so that a long log does not flood the
        // message.
        EXPECT_GT(text.size(), QString("Falha ao gravar legendas: ").size() + 5);
        EXPECT_LE(text.size(), QString("Falha ao gravar legendas: ").size() + 300);
    }
}

// FFmpeg dying mid-burn (out of memory, killed) must not leave half a video
// under the name the user will look for, nor a hidden partial beside it.
TEST(SubtitlerBurn, FfmpegDyingMidwayLeavesNoPartialVideo)
{
    // One minute at 1280x720 keeps the encoder busy long enough for the kill to land while the
    // output is still being written.
    const fs::path src = test_env::home() / "longo.mp4";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=60", "-c:v",
                                        "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
                                       src));
    const fs::path ass = test_env::home() / "l.ass";
    subtitler::write_ass({{0.0, 60.0, "legenda longa"}}, q(ass), {});
    const fs::path out_dir = test_env::home() / "saida";
    fs::create_directories(out_dir);
    const fs::path out = out_dir / "x.mp4";

    QString error;
    // burn blocks until FFmpeg ends, so it needs its own thread for the test to interfere. The
    // error is caught inside that thread, because an exception leaving it would terminate the
    // program. The error string needs no lock, as it is read only after join().
    std::thread burner([&] {
        try {
            subtitler::burn(q(src), q(ass), q(out));
        } catch (const KortavoError &e) {
            error = e.text();
        }
    });
    // Accepts a non-empty file of any name, so the start is noticed even when burn writes under a
    // temporary or hidden name first.
    const auto writing = [&] {
        for (const auto &entry : fs::directory_iterator(out_dir))
            if (entry.is_regular_file() && entry.file_size() > 0)
                return true;
        return false;
    };
    const bool started = test_env::wait_until(writing, 60000);
    // Runs even when the wait timed out, so that join() does not sit through the whole encode.
    // Matching "subtitles=" picks the burning FFmpeg among the test's child processes.
    for (const auto &[pid, command] : test_env::children())
        if (command.contains("subtitles="))
            ::kill(pid, SIGKILL);
    burner.join();
    // Placed after join() on purpose: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    ASSERT_TRUE(started) << "FFmpeg never started writing";
    EXPECT_TRUE(error.startsWith("Falha ao gravar legendas")) << error.toStdString();
    EXPECT_TRUE(fs::is_empty(out_dir)) << "left behind: " << fs::directory_iterator(out_dir)->path().string();
}

namespace {

// Collects what one job reports. The lock is there because callbacks may arrive on the job's
// thread while the test runs on its own.
struct JobOutcome {
    std::mutex mutex;
    QStringList statuses;
    QString done, error;
    // Counts successes and errors together, so a value of 1 proves that the job ended exactly
    // once, neither silently nor twice.
    int endings = 0;
};

// The callbacks keep a reference to the outcome, so it has to outlive the job. The tests declare
// it before the Subtitler, which is therefore destroyed first.
Subtitler::Callbacks callbacks_into(JobOutcome &out)
{
    Subtitler::Callbacks cb;
    cb.on_status = [&out](const QString &s) {
        std::lock_guard lock(out.mutex);
        out.statuses << s;
    };
    cb.on_done = [&out](const QString &p) {
        std::lock_guard lock(out.mutex);
        out.done = p;
        ++out.endings;
    };
    cb.on_error = [&out](const QString &e) {
        std::lock_guard lock(out.mutex);
        out.error = e;
        ++out.endings;
    };
    return cb;
}

} // namespace

// The whole job with the stand-in Whisper engine: transcription without word
// timings or language, the subtitles laid out for the real picture, the
// result in Documents/Kortavo/Legendados and in the history.
TEST(SubtitlerJob, TranscribesBurnsAndRecords)
{
    // Has to come before run(), since the job looks for an engine to transcribe with; a job
    // without one ends in the component error that the next test checks.
    install_whisper_standin();
    const fs::path video = test_env::home() / "Aula Ágil.mp4";
    ASSERT_TRUE(media_fixtures::video_with_tone(video, 3));
    JobOutcome out;
    {
        Subtitler job;
        AssOptions o;
        o.style = "TikTok (amarelo forte)";
        job.run(q(video), o, callbacks_into(out));
        job.wait();
    }
    ASSERT_EQ(out.endings, 1);
    ASSERT_TRUE(out.error.isEmpty()) << out.error.toStdString();
    const QString dir = subtitler::output_dir();
    EXPECT_EQ(QFileInfo(out.done).absolutePath(), dir);
    // The digits change from run to run, so only the shape is checked: the source's base name,
    // "_legendado_", eight digits, an underscore and six digits.
    EXPECT_TRUE(QFileInfo(out.done).fileName().contains(
        QRegularExpression(R"(^Aula Ágil_legendado_\d{8}_\d{6}\.mp4$)")))
        << out.done.toStdString();
    EXPECT_TRUE(QFileInfo::exists(out.done));
    // The working script must not stay among the user's finished videos.
    EXPECT_FALSE(QFileInfo::exists(dir + "/_tmp.ass"));
    EXPECT_EQ(out.statuses.first(), "Transcrevendo o áudio (Whisper)...");
    EXPECT_TRUE(out.statuses.contains("Gravando legendas no vídeo..."));

    const auto entries = history::get_all();
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_EQ(entries.front().tool, "Legendar Vídeo");
    EXPECT_EQ(entries.front().path, out.done);
    EXPECT_EQ(entries.front().label, "Aula Ágil.mp4");

    const QString log = QString::fromStdString(test_env::read_file(test_env::home() / "whisper_calls.jsonl"));
    EXPECT_TRUE(log.contains("\"call\": \"transcribe\"")) << log.toStdString();
    EXPECT_FALSE(log.contains("word_timestamps")) << log.toStdString();
    EXPECT_FALSE(log.contains("\"language\"")) << log.toStdString();
}

TEST(SubtitlerJob, MissingEngineIsTheComponentOffer)
{
    const fs::path video = test_env::home() / "v.mp4";
    ASSERT_TRUE(media_fixtures::video_with_tone(video, 1));
    JobOutcome out;
    Subtitler job;
    job.run(q(video), {}, callbacks_into(out));
    job.wait();
    EXPECT_EQ(out.endings, 1);
    EXPECT_TRUE(out.error.startsWith("[COMPONENTE:transcricao-local]")) << out.error.toStdString();
    // The output folder may be missing or may exist empty; only a file inside it fails the test.
    EXPECT_FALSE(QDir(subtitler::output_dir()).exists() && !QDir(subtitler::output_dir()).isEmpty());
}
