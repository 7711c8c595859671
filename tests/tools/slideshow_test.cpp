/*
 * Tests the slideshow builder from small sums up to finished files. The timing and graph tests
 * call its planning functions directly and compare numbers, filter text and FFmpeg arguments,
 * without touching a file. The fixture tests render real videos from generated photos and tones,
 * then decode the result again to measure brightness, duration, volume and frame rate. The last
 * two cover failing input and a cancelled background job, including what may remain on disk.
 * Helpers at the top make the input and take the measurements, with tolerances because JPEG and
 * H.264 are lossy.
 */
#include "tools/slideshow.h"

#include "support/child_processes.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "tools/converter.h"
#include "tools/frame_extractor.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using media_fixtures::ScopedTmpDir;
using slideshow::Segment;

namespace {

// fromStdString reads the bytes as UTF-8, so the accented names used here survive only where the
// narrow path encoding is UTF-8 too.
QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// A fatal gtest assertion needs a function returning void, so this is kept apart from gray_photo,
// which returns a path. A failed save leaves only this function; the caller goes on and fails
// later.
void save(const QImage &image, const fs::path &file)
{
    // Creates the photo folder on first use and does nothing when it already exists.
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(image.save(q(file), "JPEG", 95)) << file;
}

// A flat gray photo (camera-sized, so the builder really shrinks it).
fs::path gray_photo(const fs::path &file, int level, QSize size = {1600, 1200})
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(level, level, level));
    save(image, file);
    return file;
}

// A JPEG with an EXIF block holding only the orientation tag, put right
// after the start marker.
QByteArray with_exif_orientation(const QByteArray &jpeg, int orientation)
{
    // The literals here hold zero bytes, so each length is given explicitly; without it the text
    // would end at the first zero.
    QByteArray tiff("MM\0*\0\0\0\x08", 8);        // big-endian TIFF, IFD0 at offset 8
    tiff += QByteArray("\0\x01", 2);              // one entry
    // Tag 0x0112, type 3, count 1. The value field that follows is four bytes wide, and a SHORT
    // sits in its first two, high byte first: for orientation 6 the field is 00 06 00 00.
    tiff += QByteArray("\x01\x12\0\x03\0\0\0\x01", 8); // Orientation, SHORT, count 1
    tiff += char(0);
    tiff += char(orientation);
    tiff += QByteArray(2, '\0');
    tiff += QByteArray(4, '\0'); // no next IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    // A JPEG segment length counts its own two bytes but not the marker. Here the payload is 6 +
    // 26 = 32 bytes, so the length is 34, written as 00 22.
    const int length = static_cast<int>(payload.size()) + 2;
    QByteArray app1("\xFF\xE1", 2);
    app1 += char((length >> 8) & 0xFF);
    app1 += char(length & 0xFF);
    app1 += payload;
    // The first two bytes are the start marker; everything after them moves behind the new segment
    // unchanged.
    return jpeg.left(2) + app1 + jpeg.mid(2);
}

// Averages qGray over the area, or over the whole image when no area is given. The area must lie
// inside the image, since the pixels are read without clipping.
double mean_gray(const QImage &image, QRect area = {})
{
    if (area.isNull())
        area = image.rect();
    double sum = 0;
    // QRect's bottom() and right() are the last row and column inside the area, hence <=.
    // QRect(10, 10, 70, 300) covers columns 10 to 79.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            sum += qGray(image.pixel(x, y));
    return sum / (area.width() * area.height());
}

// The function returns a value, so it cannot use ASSERT. A missing frame is reported here and also
// gives -1, which no gray level can match.
double luma_at(const fs::path &video, double t)
{
    FrameExtractor extractor(q(video));
    const QImage frame = extractor.get_frame(t, QSize(64, 64));
    EXPECT_FALSE(frame.isNull()) << "no frame at " << t;
    return frame.isNull() ? -1 : mean_gray(frame);
}

// Reads the duration FFmpeg reports for the container, which can differ from the length of the
// sound; audio_seconds measures that separately. Gives -1 when no duration is found.
double duration_of(const fs::path &file)
{
    return converter::_parse_duration(media_fixtures::report(file)).value_or(-1);
}

// How long the sound of a file lasts, by decoding it to its end.
double audio_seconds(const fs::path &file)
{
    QProcess p;
    // The null muxer decodes everything and writes no file; FFmpeg prints its position as it goes
    // on standard error.
    p.start("ffmpeg", {"-hide_banner", "-i", q(file), "-map", "0:a", "-f", "null", "-"});
    p.waitForFinished(120000);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // Stays -1 when FFmpeg printed no time at all, for example because the file has no audio
    // stream.
    double seconds = -1;
    static const QRegularExpression time_re(R"(time=(\d+):(\d+):(\d+\.\d+))");
    // FFmpeg prints the time repeatedly, so the loop lets the last match win. 00:01:02.50 becomes
    // 0 × 3600 + 1 × 60 + 2.5 = 62.5.
    for (auto it = time_re.globalMatch(err); it.hasNext();) {
        const auto m = it.next();
        seconds = m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60 + m.captured(3).toDouble();
    }
    return seconds;
}

// Mean volume (dB) of the sound between two times.
std::optional<double> volume_between(const fs::path &file, double from, double to)
{
    QProcess p;
    // atrim has to come before volumedetect, so that only the chosen span enters the mean.
    p.start("ffmpeg", {"-hide_banner", "-i", q(file), "-map", "0:a", "-af",
                       QString("atrim=%1:%2,volumedetect").arg(from).arg(to), "-f", "null", "-"});
    p.waitForFinished(120000);
    // Without this line in the output there is no measurement, and the caller gets nullopt instead
    // of a number that might pass by chance.
    const auto m = QRegularExpression(R"(mean_volume:\s*(-?[\d.]+) dB)")
                       .match(QString::fromUtf8(p.readAllStandardError()));
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toDouble();
}

// Options for renders that don't depend on the full size: 180x320 has 1/36 of the pixels of
// 1080x1920 at the same shape. Transition, frame rate and zoom keep their defaults unless a test
// changes them.
slideshow::Options small(double per_image = 2.5)
{
    slideshow::Options o;
    o.width = 180;
    o.height = 320;
    o.per_image = per_image;
    return o;
}

// gtest makes a new fixture object for each test. TearDown runs before the members are destroyed,
// so the temporary folder can still be listed there.
class SlideshowTest : public ::testing::Test {
protected:
    // Every build leaves its work folder behind only while it runs.
    void TearDown() override
    {
        for (const QString &name : media_fixtures::entries(tmp.work_dir()))
            EXPECT_FALSE(name.startsWith("slideshow_")) << "left behind: " << name.toStdString();
    }
    fs::path home = test_env::home();
    ScopedTmpDir tmp{test_env::home() / "tmp"};
    fs::path photos = test_env::home() / "Fotos da Zuzi ção";
};

// Makes photo segments for the planning tests. The names img0.jpg, img1.jpg and so on never need
// to exist, because those functions only build text and numbers from them.
std::vector<Segment> stills(std::initializer_list<double> durations, bool ken_burns = true)
{
    std::vector<Segment> segments;
    int i = 0;
    for (double d : durations)
        segments.push_back({false, QString("img%1.jpg").arg(i++), d, ken_burns});
    return segments;
}

TEST(SlideshowTiming, PhotoTimeForANarration)
{
    // Half a second is added to the narration, and each fade gives back its overlap: (60 + 0.5 + 9
    // × 0.7) / 10 = 6.68. A cut has no overlap, so 60.5 / 10 = 6.05. A narration of 0.1 s counts
    // as 0.5: (0.5 + 0.5 + 0.7) / 2 = 0.85.
    const struct {
        double narration;
        int items;
        bool cut;
        double expected;
    } cases[] = {
        {60, 10, false, 6.68}, {60, 10, true, 6.05}, {60, 1, false, 60.5},
        {0.1, 2, false, 0.85}, // at least half a second of narration
        {10, 0, false, 10.5},  // no items counts as one
    };
    for (const auto &c : cases)
        EXPECT_NEAR(slideshow::fit_per_image(c.narration, c.items, 0.7, c.cut), c.expected, 1e-9)
            << c.narration << " s, " << c.items << " items";

    // A fade must fit inside its photo, so 0.7 s shrinks to 0.3 for a photo of 0.5 s. It does not
    // go below 0.2 s, even when a shorter one is asked for.
    const struct {
        double trans, per_image, expected;
    } clamps[] = {{0.7, 2.5, 0.7}, {0.7, 0.5, 0.3}, {0.7, 0.3, 0.2}, {0.05, 2.5, 0.2}};
    for (const auto &c : clamps)
        EXPECT_NEAR(slideshow::_clamp_transition(c.trans, c.per_image), c.expected, 1e-9) << c.per_image;
}

TEST(SlideshowGraph, FadesStartOneTransitionBeforeTheEndOfWhatIsJoined)
{
    const auto four = stills({2.5, 2.5, 2.5, 2.5});
    // Three fades overlap four photos: 4 × 2.5 − 3 × 0.7 = 7.9. With cuts nothing overlaps and the
    // plain sum remains.
    EXPECT_NEAR(slideshow::_total_length(four, 0.7, false), 7.9, 1e-9);
    EXPECT_NEAR(slideshow::_total_length(four, 0.7, true), 10.0, 1e-9);
    const QString graph = slideshow::_build_filter(four, 1080, 1920, 30, "fade", 0.7, false);
    // Scaling up to cover the frame and then cropping avoids bars. Size, pixel aspect, frame rate
    // and pixel format end up equal for every input, which xfade and concat depend on. With d=1
    // zoompan gives one frame for each input frame, and pzoom carries the zoom on from the frame
    // before.
    const QString photo = "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,setsar=1,"
                          "zoompan=z='min(pzoom+0.0009,1.15)':d=1:x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':"
                          "s=1080x1920:fps=30,format=yuv420p";
    // Offsets count from the start of the joined picture: 2.5 − 0.7 = 1.8; then 4.3 s are joined,
    // so 3.6; then 6.1 s, so 5.4. The last step is labelled [vout], the name the command line
    // maps.
    EXPECT_EQ(graph.split(';'),
              (QStringList{"[0:v]" + photo + "[v0]", "[1:v]" + photo + "[v1]", "[2:v]" + photo + "[v2]",
                           "[3:v]" + photo + "[v3]",
                           "[v0][v1]xfade=transition=fade:duration=0.700:offset=1.800[x1]",
                           "[x1][v2]xfade=transition=fade:duration=0.700:offset=3.600[x2]",
                           "[x2][v3]xfade=transition=fade:duration=0.700:offset=5.400[vout]"}));

    // Videos and photos without zoom keep their frame rate; cuts concatenate.
    std::vector<Segment> mixed = stills({2.0}, false);
    mixed.push_back({true, "src_0123456789.mp4", 12.0, false});
    // a=0 makes concat join pictures only, so the sound of a video item has no way into the
    // result.
    EXPECT_EQ(slideshow::_build_filter(mixed, 1080, 1080, 25, "_cut", 0.7, true),
              "[0:v]scale=1080:1080:force_original_aspect_ratio=increase,crop=1080:1080,setsar=1,fps=25,"
              "format=yuv420p[v0];"
              "[1:v]scale=1080:1080:force_original_aspect_ratio=increase,crop=1080:1080,setsar=1,fps=25,"
              "format=yuv420p[v1];[v0][v1]concat=n=2:v=1:a=0[vout]");
    // Uneven items: each offset is what was joined so far minus the overlaps.
    const auto offsets = slideshow::_xfade_offsets(stills({3.0, 12.0, 1.5}), 0.5);
    // Checked fatally because the next lines index the list. 3.0 − 0.5 = 2.5; after the second
    // item 3 + 12 − 0.5 = 14.5 s are joined, so the next fade starts at 14.0.
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_NEAR(offsets[0], 2.5, 1e-9);
    EXPECT_NEAR(offsets[1], 14.0, 1e-9);
    // One item: no transition at all.
    EXPECT_EQ(slideshow::_build_filter(stills({2.5}, false), 1920, 1080, 30, "fade", 0.7, true),
              "[0:v]scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,setsar=1,fps=30,"
              "format=yuv420p[vout]");
}

TEST(SlideshowGraph, SoundOfNarrationMusicBothOrNeither)
{
    // narration and music are FFmpeg input numbers, with -1 for none. With both, duration=first
    // ends the mix with the narration. Narration alone needs no filter and is mapped straight from
    // its input, without brackets.
    const struct {
        int narration, music;
        // The fade ends with the picture: for 20 s it starts at 20 − 3 = 17. Zero or less means no
        // fade, yet anull still passes the music through so that the label [aout] exists.
        double fade_out;
        const char *graph;
        const char *map;
    } cases[] = {
        {2, 3, 3.0,
         ";[2:a]volume=1.0[na];[3:a]volume=0.22[bg];[na][bg]amix=inputs=2:duration=first:dropout_transition=0[aout]",
         "[aout]"},
        {4, -1, 3.0, "", "4:a"},
        {-1, 1, 3.0, ";[1:a]afade=t=out:st=17.00:d=3.00[aout]", "[aout]"},
        {-1, 1, 0.0, ";[1:a]anull[aout]", "[aout]"},
        {-1, 1, -2.0, ";[1:a]anull[aout]", "[aout]"},
        {-1, -1, 3.0, "", ""},
    };
    for (const auto &c : cases) {
        const auto sound = slideshow::_build_sound(c.narration, c.music, 0.22, 20.0, c.fade_out);
        EXPECT_EQ(sound.graph, c.graph) << c.narration << "/" << c.music;
        EXPECT_EQ(sound.map, c.map);
    }
    // A fade longer than the picture starts at 0.
    EXPECT_EQ(slideshow::_build_sound(-1, 1, 0.22, 2.0, 3.0).graph, ";[1:a]afade=t=out:st=0.00:d=3.00[aout]");
}

TEST(SlideshowGraph, CommandLineOrderAndProgress)
{
    std::vector<Segment> segments = stills({2.5});
    segments.push_back({true, "/w/src_a.mkv", 4.0, false});
    slideshow::Options o;
    // In FFmpeg, options placed before an -i belong to that input, so the order matters: each
    // segment brings its own -t, and a photo also -loop 1 to repeat its single picture.
    const QStringList args = slideshow::_build_args(segments, "/w/src_n.wav", "/w/src_m.mp3", "/out/x.part", o, 0.7,
                                                    false);
    const QString line = args.join(' ');
    EXPECT_TRUE(line.startsWith("-y -hide_banner -framerate 30 -loop 1 -t 2.500 -i img0.jpg -t 4.000 -i /w/src_a.mkv "
                                "-i /w/src_n.wav -i /w/src_m.mp3 -filter_complex "))
        << line.toStdString();
    // Sound inputs follow the segments, so with two segments the narration is input 2 and the
    // music input 3.
    EXPECT_TRUE(line.contains("[2:a]volume=1.0[na];[3:a]volume=0.22[bg]")) << line.toStdString();
    // The output is limited to the picture, 2.5 + 4.0 − 0.7 = 5.8 s, however long the sound is.
    // The format is named outright because FFmpeg could not tell it from the ending .part.
    EXPECT_TRUE(line.endsWith("-map [vout] -map [aout] -t 5.800 -c:a aac -b:a 192k -r 30 -c:v libx264 -pix_fmt yuv420p "
                              "-preset veryfast -crf 20 -movflags +faststart -f mp4 /out/x.part"))
        << line.toStdString();

    // 3.95 of 7.9 s is 50%. FFmpeg's time can pass the expected total, as 62.5 of 60 s does, and
    // the figure then stops at 99. A null message marks lines that must give none: those without a
    // time, or with a total of 0.
    const struct {
        const char *line;
        double total;
        const char *message;
    } progress[] = {
        {"frame=  100 fps= 25 q=28.0 size=     256kB time=00:00:03.95 bitrate= 530.1kbits/s speed=1x", 7.9,
         "Gerando vídeo... 50%"},
        {"frame= 300 time=00:01:02.50 bitrate=", 60.0, "Gerando vídeo... 99%"},
        {"frame= 1 time=00:00:00.00 bitrate=", 7.9, "Gerando vídeo... 0%"},
        {"Stream mapping:", 7.9, nullptr},
        {"frame= 1 time=00:00:01.00 bitrate=", 0.0, nullptr},
    };
    for (const auto &p : progress) {
        const auto message = slideshow::_progress_message(p.line, p.total);
        if (p.message)
            EXPECT_EQ(message, QString(p.message)) << p.line;
        else
            EXPECT_FALSE(message) << p.line;
    }
    // The kind is judged by the extension in any letter case; a bare "mp4" without a dot is not
    // one.
    EXPECT_TRUE(slideshow::is_video("/a/b.MOV"));
    EXPECT_TRUE(slideshow::is_video("clip.webm"));
    EXPECT_FALSE(slideshow::is_video("foto.jpg"));
    EXPECT_FALSE(slideshow::is_video("mp4"));
    // Names shown to the user map to FFmpeg's xfade names. "_cut" is no xfade name but the
    // builder's own sign for joining without a transition.
    EXPECT_EQ(slideshow::transition_name("Sem transição (corte seco)"), "_cut");
    EXPECT_EQ(slideshow::transition_name("Cortina"), "wiperight");
    EXPECT_EQ(slideshow::transition_name("nada"), "");
}

// Four photos of 2.5 s with a 0.7 s fade: a 7.9-second vertical
// video at 30 frames a second, each photo shown alone between the fades and
// mixed half and half in their middle.
TEST_F(SlideshowTest, FourPhotosWithFadesMakeAVerticalVideo)
{
    QStringList items;
    const int levels[] = {40, 100, 160, 220};
    for (int i = 0; i < 4; ++i)
        items << q(gray_photo(photos / QString("foto %1.jpg").arg(i + 1).toStdString(), levels[i]));
    // Spaces and accents in the output path check that the name passes through the whole build
    // unchanged.
    const fs::path out = home / "Vídeos/meu vídeo.mp4";
    fs::create_directories(out.parent_path());
    QStringList progress;
    slideshow::Options o;
    o.on_progress = [&](const QString &m) { progress << m; };
    const QString result = slideshow::build_slideshow(items, q(out), o);
    EXPECT_EQ(result, q(out));

    const QString report = media_fixtures::report(out);
    EXPECT_TRUE(report.contains("1080x1920")) << report.toStdString();
    EXPECT_TRUE(report.contains(" 30 fps")) << report.toStdString();
    EXPECT_TRUE(report.contains("Video: h264")) << report.toStdString();
    EXPECT_FALSE(report.contains("Audio:")) << "no sound without music or narration";
    EXPECT_NEAR(duration_of(out), 7.9, 0.05);
    // The finished file must be alone in its folder, with no partial file next to it.
    EXPECT_EQ(media_fixtures::entries(out.parent_path()), QStringList{"meu vídeo.mp4"});

    ASSERT_GE(progress.size(), 2);
    EXPECT_EQ(progress.first(), "Preparando fotos e vídeos...");
    // Starting at -1 lets a first 0% pass. Equal values may follow each other, but the percentage
    // must not fall.
    int last = -1;
    for (const QString &m : progress.mid(1)) {
        const auto match = QRegularExpression(R"(^Gerando vídeo\.\.\. (\d+)%$)").match(m);
        ASSERT_TRUE(match.hasMatch()) << m.toStdString();
        const int pct = match.captured(1).toInt();
        EXPECT_GE(pct, last);
        EXPECT_LE(pct, 99);
        last = pct;
    }

    // Fades start at 1.8, 3.6 and 5.4 s. The middle of the first is 1.8 + 0.35 = 2.15, where 40
    // and 100 mix to 70; the third gives (160 + 220) / 2 = 190 at 5.75. The other times lie where
    // one photo is shown alone.
    const struct {
        double t, level;
    } frames[] = {{1.0, 40}, {2.15, 70}, {3.0, 100}, {4.8, 160}, {5.75, 190}, {7.5, 220}};
    for (const auto &f : frames)
        EXPECT_NEAR(luma_at(out, f.t), f.level, 10) << "at " << f.t << " s";
}

// The zoom grows by 0.0009 a frame from the first frame on, always centred;
// without it the photo stands still.
TEST_F(SlideshowTest, KenBurnsZoomsSlowlyIntoTheCentre)
{
    // The photo has exactly the output size, so scaling and cropping leave it alone and the zoom
    // is all that can change the square. It covers columns 60 to 119, centred on 90, and rows 130
    // to 189, which include the middle row.
    QImage image(180, 320, QImage::Format_RGB32);
    image.fill(Qt::black);
    // The painter is a temporary that ends with this statement, so the drawing is finished before
    // the image is saved.
    QPainter(&image).fillRect(60, 130, 60, 60, Qt::white);
    save(image, photos / "quadrado.jpg");

    // Width and left edge of the white square on the middle row.
    auto square = [](const QImage &frame) {
        // Counts bright pixels along the row, which equals the width because the square is the
        // only bright thing. A threshold of half white splits blurred edges evenly.
        int first = -1, count = 0;
        for (int x = 0; x < frame.width(); ++x)
            if (qGray(frame.pixel(x, frame.height() / 2)) > 128) {
                if (first < 0)
                    first = x;
                ++count;
            }
        return std::pair{first, count};
    };
    for (const bool zoom : {true, false}) {
        SCOPED_TRACE(zoom ? "zoom" : "still");
        // At 30 frames a second 3 s make 90 frames, so 2.9 s is frame 87, close to the greatest
        // zoom of this clip.
        slideshow::Options o = small(3.0);
        o.ken_burns = zoom;
        const fs::path out = home / (zoom ? "zoom.mp4" : "parado.mp4");
        slideshow::build_slideshow({q(photos / "quadrado.jpg")}, q(out), o);
        FrameExtractor extractor(q(out));
        const auto [start_x, start_w] = square(extractor.get_frame(0));
        const auto [end_x, end_w] = square(extractor.get_frame(2.9));
        EXPECT_NEAR(start_w, 60, 2);
        // Frame 87: zoom 1 + 0.0009 × 88 = 1.079, so 64.8 pixels.
        EXPECT_NEAR(end_w, zoom ? 64.8 : 60, 1.5);
        EXPECT_NEAR(end_x + end_w / 2.0, 90, 1.5) << "the zoom stays centred";
        EXPECT_NEAR(start_x + start_w / 2.0, 90, 1.5);
    }
}

// A photo taken with the camera turned (EXIF orientation 6) is shown upright.
TEST_F(SlideshowTest, ExifOrientationIsApplied)
{
    // Stored sideways: top half white, bottom half black. Turned upright
    // (90° clockwise) the white half is on the right.
    QImage stored(320, 180, QImage::Format_RGB32);
    stored.fill(Qt::black);
    QPainter(&stored).fillRect(0, 0, 320, 90, Qt::white);
    // Encoded in memory because the EXIF block has to be inserted into the finished JPEG bytes
    // before they are written.
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(stored.save(&buffer, "JPEG", 95));
    test_env::write_file(photos / "deitada.jpg", with_exif_orientation(jpeg, 6).toStdString());

    slideshow::Options o = small(1.0);
    // Without zoom the edge between the halves stays at column 90, where the checks below expect
    // it.
    o.ken_burns = false;
    const fs::path out = home / "em_pe.mp4";
    slideshow::build_slideshow({q(photos / "deitada.jpg")}, q(out), o);
    FrameExtractor extractor(q(out));
    const QImage frame = extractor.get_frame(0.5);
    // Turned upright, 320x180 becomes 180x320 and fills the output without cropping. The areas
    // measured next stop 10 pixels short of the edge between black and white, so its blur does not
    // count.
    ASSERT_EQ(frame.size(), QSize(180, 320));
    EXPECT_LT(mean_gray(frame, QRect(10, 10, 70, 300)), 40) << "left half";
    EXPECT_GT(mean_gray(frame, QRect(100, 10, 70, 300)), 215) << "right half";
}

// Music alone fades out over the last 3 seconds of the picture; narration
// with music lasts as long as the narration.
TEST_F(SlideshowTest, MusicFadesAtTheEndAndANarrationLeadsTheMix)
{
    const QStringList items = {q(gray_photo(photos / "a.jpg", 60)), q(gray_photo(photos / "b.jpg", 180))};
    // The music lasts longer than the 6 s picture, so it has to be cut as well as faded.
    ASSERT_TRUE(media_fixtures::tone(home / "Música/trilha ção.wav", 20, 1000));
    ASSERT_TRUE(media_fixtures::tone(home / "narração.wav", 2.0, 300));

    slideshow::Options o = small(3.35); // 2 × 3.35 − 0.7 = 6 s
    o.music = q(home / "Música/trilha ção.wav");
    const fs::path with_music = home / "musica.mp4";
    slideshow::build_slideshow(items, q(with_music), o);
    EXPECT_NEAR(duration_of(with_music), 6.0, 0.1);
    EXPECT_NEAR(audio_seconds(with_music), 6.0, 0.1);
    // The fade runs from 3.0 to 6.0 s, so this span lies before it. A straight fade is at 1/2 at
    // 4.5 s and 1/3 at 5.0 s, about 6 to 10 dB down; by 5.6 s it is near 0.13, over 17 dB down.
    const auto before = volume_between(with_music, 0.5, 2.5);
    const auto fading = volume_between(with_music, 4.5, 5.0);
    const auto end = volume_between(with_music, 5.6, 5.95);
    // The three values are dereferenced below, so a missing measurement has to stop the test here.
    ASSERT_TRUE(before && fading && end);
    EXPECT_GT(*before, -25.0) << "the music plays at full level before the fade";
    EXPECT_LT(*fading, *before - 2.0);
    EXPECT_LT(*end, *before - 12.0);

    // The music stays set, so this build mixes both. The picture keeps its 6 s while the sound
    // ends with the 2 s narration.
    o.narration = q(home / "narração.wav");
    const fs::path mixed = home / "narrado.mp4";
    slideshow::build_slideshow(items, q(mixed), o);
    EXPECT_NEAR(duration_of(mixed), 6.0, 0.1);
    EXPECT_NEAR(audio_seconds(mixed), 2.0, 0.15);
}

// Ten photos fitted to a 60-second narration last 60.5 s with all of it;
// without fitting, the chosen photo time holds and the narration is cut at
// the end of the picture.
TEST_F(SlideshowTest, TenPhotosFittedToASixtySecondNarration)
{
    QStringList items;
    for (int i = 0; i < 10; ++i)
        items << q(gray_photo(photos / QString("%1.jpg").arg(i).toStdString(), 20 + 20 * i, {320, 240}));
    const fs::path narration = home / "narração longa.wav";
    ASSERT_TRUE(media_fixtures::tone(narration, 60, 500));
    // The measured length, not the nominal 60, goes into fit_per_image, so measuring and fitting
    // are tested together.
    const double seconds = slideshow::audio_duration(q(narration));
    EXPECT_NEAR(seconds, 60.0, 0.01);
    // Nine fades take 6.3 s. Fitted photos last 6.68 s each, 66.8 − 6.3 = 60.5 in all; photos of
    // 2.5 s give 25 − 6.3 = 18.7.
    const struct {
        double per_image, picture;
    } cases[] = {{slideshow::fit_per_image(seconds, 10, 0.7, false), 60.5}, {2.5, 18.7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.picture);
        slideshow::Options o = small(c.per_image);
        o.ken_burns = false;
        o.narration = q(narration);
        // Both rounds write to the same path, so the second also has to replace an existing video.
        const fs::path out = home / "narrado.mp4";
        slideshow::build_slideshow(items, q(out), o);
        EXPECT_NEAR(duration_of(out), c.picture, 0.1);
        // The sound ends with whichever is shorter: the narration at 60 s, or the picture at 18.7
        // s.
        EXPECT_NEAR(audio_seconds(out), std::min(60.0, c.picture), 0.1);
    }
}

// Videos are used for at most 12 s, never for their sound; a file FFmpeg
// cannot read gives 0 s.
TEST_F(SlideshowTest, AVideoItemIsCappedAndSilent)
{
    ASSERT_TRUE(media_fixtures::video_with_tone(home / "clipe longo.mp4", 40));
    EXPECT_NEAR(slideshow::audio_duration(q(home / "clipe longo.mp4")), 40.0, 0.2);
    test_env::write_file(home / "quebrado.mp4", "isto não é um vídeo");
    EXPECT_EQ(slideshow::audio_duration(q(home / "quebrado.mp4")), 0.0);
    EXPECT_EQ(slideshow::audio_duration(q(home / "nao_existe.mp3")), 0.0);

    slideshow::Options o = small();
    // Without overlap the length is a plain sum: the 40 s clip capped at 12, plus 2.5 for the
    // photo, is 14.5.
    o.transition = "_cut";
    const fs::path out = home / "com_clipe.mp4";
    slideshow::build_slideshow({q(home / "clipe longo.mp4"), q(gray_photo(photos / "f.jpg", 128))}, q(out), o);
    EXPECT_NEAR(duration_of(out), 14.5, 0.1);
    EXPECT_FALSE(media_fixtures::report(out).contains("Audio:"));
}

TEST_F(SlideshowTest, FailuresSayWhatWentWrongAndLeaveNothing)
{
    const QString a = q(gray_photo(photos / "a.jpg", 60, {320, 240}));
    // The literal is split because \x18 would otherwise take the f of ftyp as another hex digit.
    // The explicit 24 keeps the zero bytes and equals the box size in the first four.
    test_env::write_file(photos / "IMG_0001.HEIC", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24));
    const fs::path out = home / "saida.mp4";
    // A list of blank entries counts as empty. Using the same photo twice is allowed, so the last
    // case gets as far as FFmpeg, which rejects the unknown transition; its name must show up in
    // the message.
    const struct {
        QStringList items;
        QString transition;
        QString starts_with;
        QString contains;
    } cases[] = {
        {{}, "fade", "Selecione pelo menos uma foto.", ""},
        {{"", "  "}, "fade", "Selecione pelo menos uma foto.", ""},
        {{a, q(photos / "IMG_0001.HEIC")}, "fade", "A foto IMG_0001.HEIC está em HEIC", "Converta para JPG"},
        {{a, q(photos / "sumiu.jpg")}, "fade", "Arquivo não encontrado", "sumiu.jpg"},
        {{a, a}, "redemoinho", "Falha ao gerar o vídeo:\n", "redemoinho"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.starts_with.toStdString());
        slideshow::Options o = small();
        o.transition = c.transition;
        // Only KortavoError is caught; another exception type would reach gtest and fail the test.
        // For the newline limit below, the heading takes one and twelve lines joined together need
        // eleven more, 12 in all.
        try {
            slideshow::build_slideshow(c.items, q(out), o);
            ADD_FAILURE() << "no error";
        } catch (const KortavoError &e) {
            EXPECT_TRUE(e.text().startsWith(c.starts_with)) << e.what();
            EXPECT_TRUE(e.text().contains(c.contains)) << e.what();
            // FFmpeg's last lines, at most 12 of them.
            EXPECT_LE(e.text().count('\n'), 12);
        }
        // Neither the result nor a partial file may remain, whether the build failed before or
        // after FFmpeg started.
        EXPECT_FALSE(fs::exists(out));
        for (const QString &name : media_fixtures::entries(home))
            EXPECT_FALSE(name.endsWith(".part")) << name.toStdString();
    }
}

// Cancelling stops FFmpeg at once; every input it was reading was an
// ASCII copy in the work folder, which goes with the job.
TEST_F(SlideshowTest, CancelStopsFfmpegAndCleansUp)
{
    QStringList items;
    for (int i = 0; i < 3; ++i)
        items << q(gray_photo(photos / QString("ç %1.jpg").arg(i).toStdString(), 50 * (i + 1)));
    ASSERT_TRUE(media_fixtures::tone(home / "música.wav", 30));
    SlideshowBuilder builder;
    // Guards the flag and the list, which the callbacks change while this thread polls them.
    std::mutex mutex;
    QStringList ends;
    bool rendering = false;
    SlideshowBuilder::Callbacks cb;
    cb.on_progress = [&](const QString &m) {
        std::lock_guard lock(mutex);
        // Once set, the flag stays set, so a later message of another kind cannot hide that
        // rendering began.
        rendering = rendering || m.startsWith("Gerando vídeo");
    };
    cb.on_done = [&](const QString &p) { std::lock_guard lock(mutex); ends << "done|" + p; };
    cb.on_error = [&](const QString &m) { std::lock_guard lock(mutex); ends << "error|" + m; };
    slideshow::Options o;
    // Three photos of 10 s at full size make almost 29 s of video, enough work for FFmpeg to be
    // still running when the cancel comes.
    o.per_image = 10;
    o.music = q(home / "música.wav");
    const fs::path out = home / "longo.mp4";
    builder.build(items, q(out), o, cb);
    // An early end also stops the wait, so a failed build shows its message at once instead of
    // using up the 60 s.
    ASSERT_TRUE(test_env::wait_until([&] {
        std::lock_guard lock(mutex);
        return rendering || !ends.isEmpty();
    }, 60000));
    ASSERT_TRUE(ends.isEmpty()) << ends.join("\n").toStdString();

    QString ffmpeg_line;
    // The filter argument singles out the rendering process from other children that may be
    // running.
    for (const QString &line : test_env::child_command_lines())
        if (line.contains("-filter_complex"))
            ffmpeg_line = line;
    ASSERT_FALSE(ffmpeg_line.isEmpty());
    // The pattern reads up to the next blank, so a path with spaces would be cut short and fail
    // the checks below.
    const auto inputs = QRegularExpression(R"( -i (\S+))").globalMatch(ffmpeg_line);
    int count = 0;
    for (auto it = inputs; it.hasNext(); ++count) {
        const QString input = it.next().captured(1);
        EXPECT_TRUE(input.startsWith(q(tmp.work_dir()) + "/slideshow_")) << input.toStdString();
        EXPECT_TRUE(QRegularExpression(R"(/(img\d{3}\.jpg|src_[0-9a-f]{10}\.wav)$)").match(input).hasMatch())
            << input.toStdString();
    }
    // Three photos and the music. The count also keeps the loop from passing without having
    // matched anything.
    EXPECT_EQ(count, 4);

    // The limit covers cancel and wait together, so it includes stopping FFmpeg and ending the
    // job.
    const auto t0 = std::chrono::steady_clock::now();
    builder.cancel();
    builder.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // Comparing the whole list proves there was exactly one ending: no done, and no second error.
    EXPECT_EQ(ends, QStringList{"error|Operação cancelada."});
    for (const QString &line : test_env::child_command_lines())
        EXPECT_FALSE(line.contains("-filter_complex")) << line.toStdString();
    EXPECT_FALSE(fs::exists(out));
    for (const QString &name : media_fixtures::entries(home))
        EXPECT_FALSE(name.endsWith(".part")) << name.toStdString();
}

} // namespace
