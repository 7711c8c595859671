/*
 * Runs the image optimizer on files generated in a temporary home and checks what lands on disk:
 * names, formats, dimensions, pixels and leftovers. Work goes through optimize, which reports by
 * callbacks for progress, success or failure, and wait, after which the collected outcome can be
 * read. Apart from the cancel test, batches go through run_batch, which gathers the callbacks into
 * a Batch. Two parameterized suites cover conversions and bad sources, while separate tests cover
 * naming, cancelling, damaged JPEGs and limits. Sources are written before the batch starts, since
 * outputs are placed beside them.
 */
#include "tools/image_optimizer.h"

#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "tools/error.h"
#include "tools/image_codec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>

namespace fs = std::filesystem;
using image_fixtures::photo;

namespace {

// Creates the folder under the test home, parents included, and returns its path. Calling it for a
// folder that already exists does no harm.
QString dir_of_home(const QString &sub)
{
    const QString dir = QString::fromStdString((test_env::home() / sub.toStdString()).string());
    QDir().mkpath(dir);
    return dir;
}

// Decodes the file in full. A file that cannot be decoded gives a null image, which has an empty
// size and so also fails the size comparisons.
QImage read_back(const QString &path)
{
    QImageReader reader(path);
    return reader.read();
}

QByteArray bytes_of(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// FF D8 opens a JPEG and FF C2 marks a progressive frame, where a baseline one has FF C0.
// Compressed data cannot imitate the marker, because an FF byte there is followed by a zero or a
// restart marker.
bool is_progressive_jpeg(const QByteArray &data)
{
    return data.startsWith("\xFF\xD8") && data.contains(QByteArray("\xFF\xC2", 2));
}

// What one batch reported. The callbacks are counted and not just flagged, so a test notices when
// one comes twice or when both success and failure are reported.
struct Batch {
    std::vector<image_optimizer::Result> results;
    QStringList progress;
    QString error;
    int done_calls = 0;
    int error_calls = 0;
};

// Runs one batch to its end and returns what it reported. The callbacks refer to local variables,
// so wait must come before the return: it keeps those variables alive while callbacks may run and
// makes the result complete. The mutex covers callbacks arriving on another thread.
Batch run_batch(const QStringList &paths, int quality, const QString &format, int max_side)
{
    Batch b;
    std::mutex m;
    ImageOptimizer opt;
    opt.optimize(
        paths, quality, format, max_side,
        [&](const QString &t) {
            std::lock_guard l(m);
            b.progress << t;
        },
        [&](const std::vector<image_optimizer::Result> &r) {
            std::lock_guard l(m);
            b.results = r;
            ++b.done_calls;
        },
        [&](const QString &e) {
            std::lock_guard l(m);
            b.error = e;
            ++b.error_calls;
        });
    opt.wait();
    return b;
}

} // namespace

// One source through one setting: the output's name, format, dimensions and
// pixels where they matter.
struct ConvertCase {
    // Becomes the end of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char *name;
    const char *source;  // file name of the source
    // An icon is drawn square from the width alone, so transparent cases need equal sides.
    QSize source_size;
    bool transparent;    // an icon with a transparent background instead of a photo
    // Limit for the longer side in pixels; 0 keeps the source's size.
    int max_side;
    // The value given to the optimizer: a format in either case, or "auto" to choose by the
    // source's extension.
    const char *format;
    const char *expected_file;
    QSize expected_size;
    const char *expected_kind; // "jpeg-progressive", "webp", "png"
};

class OptimizeOne : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(OptimizeOne, WritesTheExpectedImage)
{
    const ConvertCase c = GetParam();
    const QString dir = dir_of_home("fotos");
    const QString src = dir + "/" + c.source;
    QImage source = c.transparent ? image_fixtures::icon(c.source_size.width(), QColor(200, 30, 30))
                                  : photo(c.source_size.width(), c.source_size.height());
    // Qt picks the format from the extension, so the source really is a TIFF, BMP or WebP where
    // its name says so.
    ASSERT_TRUE(source.save(src));

    const Batch b = run_batch({src}, 82, c.format, c.max_side);
    ASSERT_EQ(b.error_calls, 0) << b.error.toStdString();
    ASSERT_EQ(b.done_calls, 1);
    ASSERT_EQ(b.results.size(), 1u);
    const auto &r = b.results[0];
    EXPECT_EQ(r.dst, dir + "/" + c.expected_file);
    // The reported sizes are compared with the files on disk, so they cannot be estimates.
    EXPECT_EQ(r.original_size, QFileInfo(src).size());
    EXPECT_EQ(r.new_size, QFileInfo(r.dst).size());
    EXPECT_GT(r.new_size, 0);

    const QByteArray data = bytes_of(r.dst);
    const QImage out = read_back(r.dst);
    ASSERT_FALSE(out.isNull());
    EXPECT_EQ(out.size(), c.expected_size);
    const QString kind = c.expected_kind;
    if (kind == "jpeg-progressive") {
        EXPECT_TRUE(is_progressive_jpeg(data));
        EXPECT_FALSE(out.hasAlphaChannel());
    } else if (kind == "webp") {
        // A WebP file is a RIFF container: bytes 4 to 7 hold its length, and the word WEBP follows
        // at offset 8.
        EXPECT_TRUE(data.startsWith("RIFF") && data.mid(8, 4) == "WEBP");
    } else {
        EXPECT_TRUE(data.startsWith("\x89PNG"));
    }

    // The pixel near the corner is background and the centre is the icon's red, (200, 30, 30).
    // Lossy formats shift colours a little, hence limits of 150 and 80 and not exact values.
    if (c.transparent) {
        const QColor corner = out.pixelColor(1, 1);
        const QColor centre = out.pixelColor(out.width() / 2, out.height() / 2);
        if (kind == "jpeg-progressive") {
            // Transparent areas become white, not black.
            EXPECT_GE(corner.red(), 250);
            EXPECT_GE(corner.green(), 250);
            EXPECT_GE(corner.blue(), 250);
        } else {
            EXPECT_TRUE(out.hasAlphaChannel());
            EXPECT_EQ(corner.alpha(), 0);
            EXPECT_EQ(centre.alpha(), 255);
        }
        EXPECT_GT(centre.red(), 150);
        EXPECT_LT(centre.green(), 80);
    }
}

// Resizing keeps the proportions and limits the longer side: 4000x3000 at 1920 gives 1440 for the
// height, 1200x2400 at 1000 gives 500 for the width, and 300x200 at 128 gives 85 from 85.3. With
// "auto", PNG, JPEG and WebP keep their format while TIFF and BMP become JPEG. The output's
// extension is lower case even for FOTO.PNG.
INSTANTIATE_TEST_SUITE_P(
    Formats, OptimizeOne,
    ::testing::Values(
        ConvertCase{"TransparentPngToJpegIsWhite", "icone.png", {64, 64}, true, 0, "jpeg", "icone_otimizado.jpg", {64, 64}, "jpeg-progressive"},
        ConvertCase{"TransparentPngToWebpKeepsAlpha", "icone.png", {64, 64}, true, 0, "webp", "icone_otimizado.webp", {64, 64}, "webp"},
        ConvertCase{"TransparentPngAutoStaysPng", "icone.png", {64, 64}, true, 0, "auto", "icone_otimizado.png", {64, 64}, "png"},
        ConvertCase{"UpperCaseFormatValue", "icone.png", {64, 64}, true, 0, "WEBP", "icone_otimizado.webp", {64, 64}, "webp"},
        ConvertCase{"LargePhotoFitsMaxSide", "grande.jpg", {4000, 3000}, false, 1920, "auto", "grande_otimizado.jpg", {1920, 1440}, "jpeg-progressive"},
        ConvertCase{"PortraitFitsMaxSide", "retrato.png", {1200, 2400}, false, 1000, "webp", "retrato_otimizado.webp", {500, 1000}, "webp"},
        ConvertCase{"SmallerThanMaxIsNotEnlarged", "pequena.png", {1000, 800}, false, 1920, "jpeg", "pequena_otimizado.jpg", {1000, 800}, "jpeg-progressive"},
        ConvertCase{"MaxSideZeroKeepsSize", "foto.jpg", {2100, 1300}, false, 0, "webp", "foto_otimizado.webp", {2100, 1300}, "webp"},
        ConvertCase{"UpperCasePngExtensionAuto", "FOTO.PNG", {300, 200}, false, 0, "auto", "FOTO_otimizado.png", {300, 200}, "png"},
        ConvertCase{"TifAutoGivesJpeg", "scan.tif", {300, 200}, false, 0, "auto", "scan_otimizado.jpg", {300, 200}, "jpeg-progressive"},
        ConvertCase{"BmpAutoGivesJpeg", "tela.bmp", {300, 200}, false, 0, "auto", "tela_otimizado.jpg", {300, 200}, "jpeg-progressive"},
        ConvertCase{"WebpAutoStaysWebp", "web.webp", {300, 200}, false, 128, "auto", "web_otimizado.webp", {128, 85}, "webp"},
        ConvertCase{"AccentedFolderAndName", "Férias ção 1.png", {300, 200}, false, 0, "jpeg", "Férias ção 1_otimizado.jpg", {300, 200}, "jpeg-progressive"}),
    [](const auto &info) { return std::string(info.param.name); });

// Every preset applied to the same large photo: format and size follow it.
TEST(ImageOptimizer, PresetsDriveFormatAndSize)
{
    const QString dir = dir_of_home("presets");
    const QString src = dir + "/paisagem.png";
    ASSERT_TRUE(photo(3000, 2000).save(src));
    for (const auto &preset : image_optimizer::PRESETS) {
        if (preset.custom)
            continue;
        SCOPED_TRACE(preset.label.toStdString());
        const Batch b = run_batch({src}, preset.quality, preset.format, preset.max_side);
        ASSERT_EQ(b.done_calls, 1) << b.error.toStdString();
        const QImage out = read_back(b.results[0].dst);
        // The source is 3:2, so the shorter side is two thirds of the limit: 1920 would give 1280.
        // This holds only while no preset's limit exceeds 3000, because images are not enlarged.
        const QSize expected = preset.max_side == 0 ? QSize(3000, 2000)
                                                    : QSize(preset.max_side, static_cast<int>(std::lround(preset.max_side * 2 / 3.0)));
        EXPECT_EQ(out.size(), expected);
        const QString ext = QFileInfo(b.results[0].dst).suffix();
        EXPECT_EQ(ext, preset.format == "webp" ? "webp" : preset.format == "jpeg" ? "jpg" : "png");
        // This branch takes for granted that a preset without a size limit writes PNG. A lossy
        // preset at full size would fail the pixel comparison. Calling photo again with the same
        // arguments gives the same picture, and the conversion puts both images in one pixel
        // format.
        if (preset.max_side == 0) {
            // PNG at full size is lossless: the pixels come back unchanged.
            EXPECT_EQ(out.convertToFormat(QImage::Format_RGB32), photo(3000, 2000));
        }
    }
}

TEST(ImageOptimizer, QualityChangesJpegSizeButNotPng)
{
    const QString dir = dir_of_home("q");
    // Despite the variable's name the source is a PNG, so every run starts from the same lossless
    // pixels. Runs with the same format write to the same output, so the sizes are taken from the
    // results and not from the files afterwards.
    const QString jpg = dir + "/a.png";
    ASSERT_TRUE(photo(800, 600).save(jpg));
    const auto low = run_batch({jpg}, 60, "jpeg", 0).results.at(0).new_size;
    const auto high = run_batch({jpg}, 95, "jpeg", 0).results.at(0).new_size;
    EXPECT_LT(low, high);
    const auto png_low = run_batch({jpg}, 60, "png", 0).results.at(0).new_size;
    const auto png_high = run_batch({jpg}, 95, "png", 0).results.at(0).new_size;
    EXPECT_EQ(png_low, png_high);
}

// "a.png" and "a.jpg" forced to one format would both become a_otimizado.webp:
// each output of a batch gets its own name, and no source is overwritten.
TEST(ImageOptimizer, SameStemInOneBatchGetsDistinctOutputs)
{
    const QString dir = dir_of_home("mesmo");
    // Each source has its own dimensions, so the sizes checked below show which source ended up in
    // which output.
    ASSERT_TRUE(photo(300, 200, 1).save(dir + "/a.png"));
    ASSERT_TRUE(photo(400, 300, 2).save(dir + "/a.jpg"));
    ASSERT_TRUE(photo(200, 100, 3).save(dir + "/a_otimizado.webp"));
    // Kept to prove at the end that this source, whose name is the one the first two would choose,
    // was not overwritten.
    const QByteArray untouched = bytes_of(dir + "/a_otimizado.webp");

    const Batch b = run_batch({dir + "/a.png", dir + "/a.jpg", dir + "/a_otimizado.webp"}, 80, "webp", 0);
    ASSERT_EQ(b.done_calls, 1) << b.error.toStdString();
    ASSERT_EQ(b.results.size(), 3u);
    QSet<QString> outputs;
    for (const auto &r : b.results)
        outputs.insert(r.dst);
    EXPECT_EQ(outputs.size(), 3);
    EXPECT_FALSE(outputs.contains(dir + "/a_otimizado.webp"));
    EXPECT_EQ(read_back(b.results[0].dst).size(), QSize(300, 200));
    EXPECT_EQ(read_back(b.results[1].dst).size(), QSize(400, 300));
    EXPECT_EQ(read_back(b.results[2].dst).size(), QSize(200, 100));
    // a.png would take a_otimizado.webp, but that is a source of this batch, so it gets _2. For
    // a.jpg, _2 is taken as well, which leaves _3. The third source adds the suffix to its own
    // stem, giving a_otimizado_otimizado.webp without a number.
    EXPECT_EQ(QFileInfo(b.results[0].dst).fileName(), "a_otimizado_2.webp");
    EXPECT_EQ(QFileInfo(b.results[1].dst).fileName(), "a_otimizado_3.webp");
    EXPECT_EQ(QFileInfo(b.results[2].dst).fileName(), "a_otimizado_otimizado.webp");
    // The source named like an output is still the original file (read before
    // anything was written over it is not enough: it must survive).
    EXPECT_EQ(bytes_of(dir + "/a_otimizado.webp"), untouched);
}

TEST(ImageOptimizer, RerunOverwritesItsOwnOutput)
{
    const QString dir = dir_of_home("rerun");
    ASSERT_TRUE(photo(300, 200).save(dir + "/a.png"));
    const auto first = run_batch({dir + "/a.png"}, 80, "jpeg", 0);
    // A file left by an earlier run is neither a source nor an output of this batch, so it is
    // replaced and not numbered. The new limit of 100 turns 300x200 into 100x67 and shows that the
    // content was really rewritten.
    const auto second = run_batch({dir + "/a.png"}, 80, "jpeg", 100);
    EXPECT_EQ(first.results.at(0).dst, second.results.at(0).dst);
    EXPECT_EQ(read_back(second.results[0].dst).size(), QSize(100, 67));
}

// The first failing image stops the batch: one on_error naming the file,
// earlier outputs stay, later images are not touched, on_done never comes.
TEST(ImageOptimizer, FirstFailureStopsTheBatch)
{
    const QString dir = dir_of_home("lote");
    ASSERT_TRUE(photo(200, 100).save(dir + "/um.png"));
    // The extension is accepted but the content is plain text, so the failure appears only when
    // the image is read.
    test_env::write_file((test_env::home() / "lote" / "dois.jpg"), "isto não é uma imagem");
    ASSERT_TRUE(photo(200, 100).save(dir + "/tres.png"));

    const Batch b = run_batch({dir + "/um.png", dir + "/dois.jpg", dir + "/tres.png"}, 80, "webp", 0);
    EXPECT_EQ(b.done_calls, 0);
    EXPECT_EQ(b.error_calls, 1);
    EXPECT_TRUE(b.error.contains("dois.jpg")) << b.error.toStdString();
    // Progress is reported before an image is opened, so the failing second one is announced and
    // the third never is.
    EXPECT_EQ(b.progress, (QStringList{"Processando 1/3: um.png", "Processando 2/3: dois.jpg"}));
    EXPECT_TRUE(QFileInfo::exists(dir + "/um_otimizado.webp"));
    EXPECT_FALSE(QFileInfo::exists(dir + "/dois_otimizado.webp"));
    EXPECT_FALSE(QFileInfo::exists(dir + "/tres_otimizado.webp"));
}

// Cancelling lets the image in progress finish and stops before the next:
// one on_error, the finished output stays, the rest is never touched.
TEST(ImageOptimizer, CancelStopsTheBatchAfterTheImageInProgress)
{
    const QString dir = dir_of_home("cancelado");
    for (const char *name : {"um", "dois", "tres"})
        ASSERT_TRUE(photo(200, 100).save(dir + "/" + name + ".png"));
    Batch b;
    std::mutex m;
    // The first image waits until the cancel has been made, as a user's
    // click would come while it is being processed.
    std::promise<void> reached, cancelled;
    std::shared_future<void> go = cancelled.get_future().share();
    ImageOptimizer opt;
    opt.optimize(
        {dir + "/um.png", dir + "/dois.png", dir + "/tres.png"}, 80, "webp", 0,
        [&](const QString &t) {
            {
                // The inner block releases the mutex before the callback waits below.
                std::lock_guard l(m);
                b.progress << t;
            }
            // Only the first report takes part in the handshake. A promise can be fulfilled once,
            // and a second set_value would throw.
            if (b.progress.size() == 1) {
                reached.set_value();
                go.wait();
            }
        },
        [&](const std::vector<image_optimizer::Result> &r) {
            std::lock_guard l(m);
            b.results = r;
            ++b.done_calls;
        },
        [&](const QString &e) {
            std::lock_guard l(m);
            b.error = e;
            ++b.error_calls;
        });
    reached.get_future().wait();
    // The cancel must come before set_value: the other way round, the batch could move on to the
    // second image first.
    opt.cancel();
    cancelled.set_value();
    opt.wait();
    EXPECT_EQ(b.done_calls, 0);
    // A cancelled batch ends through on_error with its own message, so a caller has no third
    // outcome to handle.
    EXPECT_EQ(b.error_calls, 1);
    EXPECT_EQ(b.error, "Compressão cancelada.");
    EXPECT_EQ(b.progress, QStringList{"Processando 1/3: um.png"});
    EXPECT_TRUE(QFileInfo::exists(dir + "/um_otimizado.webp"));
    EXPECT_FALSE(QFileInfo::exists(dir + "/dois_otimizado.webp"));
    EXPECT_FALSE(QFileInfo::exists(dir + "/tres_otimizado.webp"));
}

TEST(ImageOptimizer, EmptyBatchEndsWithNoResults)
{
    // An empty list is a success: on_done comes once with no results, so a caller waiting for the
    // end is not left hanging.
    const Batch b = run_batch({}, 80, "auto", 0);
    EXPECT_EQ(b.done_calls, 1);
    EXPECT_TRUE(b.results.empty());
}

// Bad sources and destinations: a Portuguese error that names the file, and no
// output (not even a partial or temporary one) left in the folder.
struct BadInputCase {
    // Also selects how the test below prepares the source, so a new name needs a branch there
    // unless the file is meant to be missing.
    const char *name;
    const char *file;
    const char *expected_words; // a fragment of the message
};

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, GivesAClearErrorAndLeavesNothing)
{
    const BadInputCase c = GetParam();
    const fs::path dir = test_env::home() / "ruins";
    fs::create_directories(dir);
    const QString path = QString::fromStdString((dir / c.file).string());
    const QString kind = c.name;
    if (kind == "TruncatedJpeg" || kind == "TruncatedPng") {
        // The complete image is saved under a longer name and removed again, so that only the
        // shortened copy remains in the folder when the files are counted.
        const QString full = path + (kind == "TruncatedJpeg" ? ".full.jpg" : ".full.png");
        ASSERT_TRUE(photo(640, 480).save(full));
        QByteArray data = bytes_of(full);
        QFile::remove(full);
        // Near the end: Qt decodes such a JPEG "successfully" with gray rows.
        data.truncate(kind == "TruncatedJpeg" ? data.size() * 9 / 10 : data.size() / 2);
        test_env::write_file(path.toStdString(), data.toStdString());
    } else if (kind == "NotAnImage") {
        test_env::write_file(path.toStdString(), "%PDF-1.4 not an image at all");
    } else if (kind == "EmptyFile") {
        test_env::write_file(path.toStdString(), "");
    } else if (kind == "HugePng") {
        // 400 million pixels, or 1.6 GB at four bytes each, which has to be refused as too large
        // and not decoded.
        image_fixtures::write_huge_png(path, 20000, 20000);
    } else if (kind == "Missing") {
        // nothing written
    }
    // Counts the source itself, so it is 1 where a file was written and 0 for the missing one. The
    // same number afterwards means that no output or temporary file was left behind.
    const int before = fs::exists(dir) ? image_fixtures::count_files(dir) : 0;

    const Batch b = run_batch({path}, 80, "jpeg", 0);
    EXPECT_EQ(b.done_calls, 0);
    ASSERT_EQ(b.error_calls, 1);
    EXPECT_TRUE(b.error.contains(QFileInfo(path).fileName())) << b.error.toStdString();
    // The expected words contain accented letters stored as UTF-8, so they are converted
    // explicitly.
    EXPECT_TRUE(b.error.contains(QString::fromUtf8(c.expected_words))) << b.error.toStdString();
    EXPECT_EQ(image_fixtures::count_files(dir), before);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, BadInput,
    ::testing::Values(BadInputCase{"TruncatedJpeg", "cortada.jpg", "corrompido ou incompleto"},
                      BadInputCase{"TruncatedPng", "cortada.png", "corrompido ou incompleto"},
                      BadInputCase{"NotAnImage", "documento.png", "não é uma imagem"},
                      BadInputCase{"EmptyFile", "vazio.webp", "não é uma imagem"},
                      BadInputCase{"HugePng", "enorme.png", "grande demais"},
                      BadInputCase{"Missing", "sumiu.jpg", "não encontrado"}),
    [](const auto &info) { return std::string(info.param.name); });

// JPEGs that FFmpeg and image viewers open although libjpeg warns about them:
// cut just before the end marker, or with two stray bytes between segments,
// baseline and progressive. They are compressed like any photo, with every
// row decoded (the bottom row is not the gray of missing data); a JPEG cut
// inside its image data is still refused (BadInput above).
TEST(ImageOptimizer, JpegsWithHarmlessFlawsAreCompressed)
{
    const QString dir = dir_of_home("falhas");
    const QImage original = photo(320, 240, 7);
    const struct {
        const char *file;
        bool progressive;
        bool stray_bytes; // else: no end marker
    } cases[] = {{"sem_fim.jpg", false, false},
                 {"sem_fim_progressivo.jpg", true, false},
                 {"bytes_soltos.jpg", false, true},
                 {"bytes_soltos_progressivo.jpg", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        QByteArray data = image_codec::encode_jpeg(original, 90, c.progressive, c.file);
        // Confirms that the last two bytes are the end marker, so that cutting two bytes below
        // removes exactly the marker and no image data.
        ASSERT_TRUE(data.endsWith("\xFF\xD9"));
        if (c.stray_bytes) {
            // After the first segment (APP0) that follows the start marker.
            ASSERT_EQ(static_cast<uchar>(data[2]), 0xFF);
            // The marker takes bytes 2 and 3, and bytes 4 and 5 hold the segment's length, high
            // byte first, which counts those two bytes but not the marker. The segment therefore
            // ends at 4 plus the length: a length of 16 puts the next marker at offset 20, which
            // the following check confirms.
            const int first_end = 4 + ((static_cast<uchar>(data[4]) << 8) | static_cast<uchar>(data[5]));
            ASSERT_EQ(static_cast<uchar>(data[first_end]), 0xFF);
            // The length is passed explicitly to make the two stray bytes exact. They fall between
            // segments, so no segment's own length becomes wrong.
            data.insert(first_end, QByteArray("\x12\x34", 2));
        } else {
            data.chop(2);
        }
        const QString path = dir + "/" + c.file;
        test_env::write_file(path.toStdString(), data.toStdString());

        // PNG output adds no loss of its own, so differences from the original come only from the
        // JPEG encoding, and a tolerance of 24 per channel covers them.
        const Batch b = run_batch({path}, 90, "png", 0);
        ASSERT_EQ(b.done_calls, 1) << b.error.toStdString();
        const QImage out = read_back(b.results.at(0).dst);
        ASSERT_EQ(out.size(), original.size());
        // One point in the middle and two in the last rows of the 240, close to the left and right
        // edges, where missing data would show first.
        for (const QPoint p : {QPoint(160, 120), QPoint(5, 236), QPoint(316, 238)}) {
            const QColor want = original.pixelColor(p), got = out.pixelColor(p);
            EXPECT_NEAR(got.red(), want.red(), 24) << p.x() << "," << p.y();
            EXPECT_NEAR(got.green(), want.green(), 24) << p.x() << "," << p.y();
            EXPECT_NEAR(got.blue(), want.blue(), 24) << p.x() << "," << p.y();
        }
    }
}

TEST(ImageOptimizer, ReadOnlyFolderFailsCleanly)
{
    const fs::path dir = test_env::home() / "protegida";
    fs::create_directories(dir);
    const QString src = QString::fromStdString((dir / "foto.png").string());
    ASSERT_TRUE(photo(200, 100).save(src));
    // Locked only after the source has been saved, and kept locked until the end of the test. File
    // modes do not bind root, so the next line insists that the lock took effect.
    image_fixtures::ReadOnlyDir lock(dir);
    ASSERT_TRUE(lock.effective());

    const Batch b = run_batch({src}, 80, "webp", 0);
    EXPECT_EQ(b.done_calls, 0);
    ASSERT_EQ(b.error_calls, 1);
    EXPECT_TRUE(b.error.contains("foto_otimizado.webp")) << b.error.toStdString();
    EXPECT_TRUE(b.error.contains("Sem permissão")) << b.error.toStdString();
    // The single file is the source: the failed write left nothing beside it.
    EXPECT_EQ(image_fixtures::count_files(dir), 1);
}

TEST(ImageOptimizer, WebpRefusesSidesBeyondItsLimitWithAClearMessage)
{
    const QString dir = dir_of_home("larga");
    const QString src = dir + "/panorama.png";
    // WebP stores at most 16383 pixels per side, so 17000 is too wide although the image is only
    // 16 pixels high.
    QImage wide(17000, 16, QImage::Format_RGB32);
    wide.fill(Qt::darkCyan);
    ASSERT_TRUE(wide.save(src));
    const Batch fails = run_batch({src}, 80, "webp", 0);
    EXPECT_TRUE(fails.error.contains("16383")) << fails.error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir + "/panorama_otimizado.webp"));
    // With a maximum side the same image fits.
    const Batch works = run_batch({src}, 80, "webp", 4096);
    // The limit applies to the size after scaling: 17000 becomes 4096, which WebP can hold.
    ASSERT_EQ(works.done_calls, 1) << works.error.toStdString();
    EXPECT_EQ(read_back(works.results[0].dst).width(), 4096);
}

TEST(ImageOptimizer, UnknownFormatValueIsRefused)
{
    const QString dir = dir_of_home("fmt");
    ASSERT_TRUE(photo(50, 50).save(dir + "/a.png"));
    // The source is valid, so the refusal can only come from the format value. It arrives through
    // on_error like any other failure.
    const Batch b = run_batch({dir + "/a.png"}, 80, "gif", 0);
    EXPECT_EQ(b.error_calls, 1);
    EXPECT_TRUE(b.error.contains("Formato de saída desconhecido")) << b.error.toStdString();
}

TEST(ImageOptimizer, SupportedExtensions)
{
    // Letter case does not matter, and folders with spaces or accents do not get in the way.
    for (const char *ok : {"a.jpg", "b.JPEG", "c.png", "d.WebP", "e.bmp", "f.tif", "g.TIFF", "/x y/ção.png"})
        EXPECT_TRUE(image_optimizer::is_supported(ok)) << ok;
    // Only the last extension counts, so c.png.txt is refused. So is ".png", which has nothing
    // before the dot.
    for (const char *no : {"a.gif", "b", "c.png.txt", "d.svg", ".png"})
        EXPECT_FALSE(image_optimizer::is_supported(no)) << no;
}
