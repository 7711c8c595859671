/*
 * Runs the compress, recolor, remove-bg and qr commands on pictures drawn by the tests, then opens
 * the results to check size, colour or content. Each expected size or colour follows from the
 * source picture and the options given. When no output path is passed, the tests also rely on the
 * name the command picks, such as the source's stem plus a suffix. Failures must exit with 1 and
 * say "Erro" or name the reason.
 */
#include "support/cli_run.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>

#include <gtest/gtest.h>

namespace {

using test_env::CliRun;

CliRun cli(const QStringList &args)
{
    return test_env::run_cli(args);
}

} // namespace

TEST(CliCompress, PresetAndOverrides)
{
    ASSERT_TRUE(image_fixtures::photo(3000, 1500, 1).save(image_fixtures::home_file("a.png")));
    ASSERT_TRUE(image_fixtures::photo(400, 300, 2).save(image_fixtures::home_file("b.bmp")));
    // Only a GIF signature with no picture behind it. The file is reported as ignored and left out
    // of the count, hence "1/2" for three arguments, and the run still succeeds.
    test_env::write_file(test_env::home() / "c.gif", "GIF89a");

    const CliRun email = cli({"compress", image_fixtures::home_file("a.png"), image_fixtures::home_file("b.bmp"), image_fixtures::home_file("c.gif"), "--preset", "email"});
    ASSERT_EQ(email.code, 0) << email.err.toStdString();
    EXPECT_TRUE(email.err.contains("Ignorado")) << email.err.toStdString();
    EXPECT_TRUE(email.err.contains("Processando 1/2: a.png"));
    EXPECT_TRUE(email.out.contains("✓ 2 imagem(ns)")) << email.out.toStdString();
    EXPECT_TRUE(email.out.contains("redução")) << email.out.toStdString();
    // The longer side is brought down to 2048 in proportion: 3000 × 1500 becomes 2048 × (1500 ×
    // 2048 / 3000) = 2048 × 1024. The 400 × 300 picture is already within the limit and must not
    // be enlarged.
    EXPECT_EQ(QImageReader(image_fixtures::home_file("a_otimizado.jpg")).size(), QSize(2048, 1024));
    EXPECT_EQ(QImageReader(image_fixtures::home_file("b_otimizado.jpg")).size(), QSize(400, 300));

    // Options given next to a preset win over it: the side limit drops to 300, so 3000 × 1500
    // becomes 300 × 150, and the format changes the extension.
    const CliRun custom = cli({"compress", image_fixtures::home_file("a.png"), "--preset", "email", "--format", "webp", "--max-side", "300"});
    ASSERT_EQ(custom.code, 0) << custom.err.toStdString();
    EXPECT_EQ(QImageReader(image_fixtures::home_file("a_otimizado.webp")).size(), QSize(300, 150));
}

TEST(CliCompress, ErrorsExitWithStatusOne)
{
    test_env::write_file(test_env::home() / "ruim.jpg", "não sou jpeg");
    // x.png is never created, yet the expected fragments name the option. A wrong option must
    // therefore be reported even when the file is missing too.
    const struct {
        QStringList args;
        const char *fragment;
    } cases[] = {
        {{"compress", image_fixtures::home_file("ruim.jpg")}, "ruim.jpg"},
        {{"compress"}, "nenhuma imagem"},
        {{"compress", image_fixtures::home_file("x.png"), "--quality", "abc"}, "--quality"},
        {{"compress", image_fixtures::home_file("x.png"), "--preset", "turbo"}, "preset desconhecido"},
        {{"compress", image_fixtures::home_file("x.png"), "--format", "gif"}, "--format"},
    };
    for (const auto &c : cases) {
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.code, 1) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.fragment)) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("Erro")) << r.err.toStdString();
    }
}

TEST(CliRecolor, ModesAndErrors)
{
    // The tests rely on two points of this 40 × 40 icon: the centre is opaque black and the corner
    // is transparent.
    ASSERT_TRUE(image_fixtures::icon(40, QColor(0, 0, 0)).save(image_fixtures::home_file("i.png")));
    const CliRun tint = cli({"recolor", image_fixtures::home_file("i.png"), "--tint", "#E74C3C", "-o", image_fixtures::home_file("t.png")});
    ASSERT_EQ(tint.code, 0) << tint.err.toStdString();
    EXPECT_EQ(tint.out.trimmed(), image_fixtures::home_file("t.png"));
    const QImage t = QImageReader(image_fixtures::home_file("t.png")).read();
    // #E74C3C is 231, 76, 60 in decimal. PNG is lossless, so the colour can be compared exactly,
    // and the tint must leave transparent pixels transparent.
    EXPECT_EQ(t.pixelColor(20, 20), QColor(231, 76, 60));
    EXPECT_EQ(t.pixelColor(0, 0).alpha(), 0);

    const CliRun rep = cli({"recolor", image_fixtures::home_file("i.png"), "--replace", "#000000", "#00FF00", "--tolerance", "0", "-o", image_fixtures::home_file("r.jpg")});
    ASSERT_EQ(rep.code, 0) << rep.err.toStdString();
    const QImage r = QImageReader(image_fixtures::home_file("r.jpg")).read();
    // JPEG is lossy, so the colours are compared with limits close to 255 and not with exact
    // values.
    EXPECT_GT(r.pixelColor(20, 20).green(), 240);
    EXPECT_GT(r.pixelColor(0, 0).red(), 245); // transparent → white in JPEG

    const CliRun inv = cli({"recolor", image_fixtures::home_file("i.png"), "--invert"});
    ASSERT_EQ(inv.code, 0) << inv.err.toStdString();
    // Without -o the result is written beside the source under this name. Inverting takes each
    // channel from 255, so black becomes white.
    EXPECT_EQ(QImageReader(image_fixtures::home_file("i_recolorida.png")).read().pixelColor(20, 20), QColor(255, 255, 255));

    // In order: a colour that cannot be parsed, no mode at all, two modes at once, an output
    // format that is not accepted, and a source that does not exist.
    for (const QStringList &bad : {QStringList{"recolor", image_fixtures::home_file("i.png"), "--tint", "vermelho"},
                                   QStringList{"recolor", image_fixtures::home_file("i.png")},
                                   QStringList{"recolor", image_fixtures::home_file("i.png"), "--invert", "--tint", "#000000"},
                                   QStringList{"recolor", image_fixtures::home_file("i.png"), "--invert", "-o", image_fixtures::home_file("x.gif")},
                                   QStringList{"recolor", image_fixtures::home_file("nada.png"), "--invert"}}) {
        const CliRun b = cli(bad);
        EXPECT_EQ(b.code, 1) << bad.join(' ').toStdString();
        EXPECT_TRUE(b.err.startsWith("Erro")) << b.err.toStdString();
    }
    // A refused output format must not leave a file behind.
    EXPECT_FALSE(QFileInfo::exists(image_fixtures::home_file("x.gif")));
}

// A result whose name is 235 characters long (250 bytes, 15 of them
// accented) fits the 255-byte limit of a file name; the temporary file it is
// written through must too, or saving fails as if the folder were read-only.
TEST(CliImageTools, ResultsWithLongNamesAreSaved)
{
    // The first argument is the command and also names the folder and the trace. The source is put
    // between it and the remaining options when the program is run.
    const struct {
        QStringList args; // after the source
        QString suffix;   // what the tool adds to the source's name
    } cases[] = {{{"compress", "--format", "png"}, "_otimizado.png"},
                 {{"recolor", "--invert"}, "_recolorida.png"},
                 {{"remove-bg", "--logo"}, "_sem_fundo.png"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.first().toStdString());
        // For "_otimizado.png", 14 characters long, this gives 15 + 206 characters, and 235 with
        // the suffix. Each "ã" takes two bytes in UTF-8, so the name is 30 + 206 + 14 = 250 bytes.
        // The two checks below keep the test at that length if a suffix changes.
        const QString stem = QString("ã").repeated(15) + QString("n").repeated(235 - 15 - c.suffix.size());
        const QString output_name = stem + c.suffix;
        ASSERT_EQ(output_name.size(), 235);
        ASSERT_EQ(output_name.toUtf8().size(), 250);
        // A folder for each command, so that the files in it can be counted exactly at the end.
        const QString dir = image_fixtures::home_file(c.args.first());
        QDir().mkpath(dir);
        const QString source = dir + "/" + stem + ".png";
        ASSERT_TRUE(QImage(image_fixtures::logo_png(c.args.first() + ".png")).save(source));

        const CliRun r = cli(QStringList{c.args.first(), source} + c.args.mid(1));
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_FALSE(QImageReader(dir + "/" + output_name).read().isNull());
        // Just the source and the result. Hidden files are counted as well, so a temporary file
        // left under a dotted name would make three.
        EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 2) << QDir(dir).entryList(QDir::Files | QDir::Hidden).join(", ").toStdString();
    }
}

TEST(CliQr, TextAndWifiDecodeBack)
{
    // Spaces around the text are dropped, while the capital letter and the accent must survive.
    // The decoded bytes are compared as UTF-8.
    const CliRun text = cli({"qr", "  https://Exemplo.com/Página?x=1  ", "-o", image_fixtures::home_file("q.png")});
    ASSERT_EQ(text.code, 0) << text.err.toStdString();
    EXPECT_EQ(QImageReader(image_fixtures::home_file("q.png")).size(), QSize(1024, 1024));
    EXPECT_EQ(image_fixtures::decode_qr(image_fixtures::home_file("q.png")), QString("https://Exemplo.com/Página?x=1").toUtf8());

    const CliRun wifi = cli({"qr", "--wifi", "Casa;2,b:c", "--password", "p\"w ", "--security", "wpa", "-o", image_fixtures::home_file("w.png")});
    ASSERT_EQ(wifi.code, 0) << wifi.err.toStdString();
    // In this format semicolons, commas, colons and quotes inside a value take a backslash, which
    // the C++ literal doubles. The space at the end of the password is kept, since it is part of
    // the password, and "wpa" is written in capitals.
    EXPECT_EQ(image_fixtures::decode_qr(image_fixtures::home_file("w.png")), QByteArray("WIFI:T:WPA;S:Casa\\;2\\,b\\:c;P:p\\\"w ;;"));

    // Without -o the command chooses a name and prints it. The name is relative and the file is
    // looked for in the test home.
    const CliRun defaulted = cli({"qr", "oi"});
    ASSERT_EQ(defaulted.code, 0);
    EXPECT_TRUE(QFileInfo(image_fixtures::home_file(defaulted.out.trimmed())).exists()) << defaulted.out.toStdString();
    EXPECT_TRUE(defaulted.out.startsWith("qrcode_"));

    // A QR code holds at most 2953 bytes in byte mode, which lowercase letters need, so 3000
    // cannot fit. The command must fail without leaving a picture.
    const CliRun too_long = cli({"qr", QString("z").repeated(3000), "-o", image_fixtures::home_file("l.png")});
    EXPECT_EQ(too_long.code, 1);
    EXPECT_TRUE(too_long.err.contains("longo demais")) << too_long.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(image_fixtures::home_file("l.png")));
    // Text or a network name made only of spaces counts as empty and is refused.
    EXPECT_EQ(cli({"qr", "   "}).code, 1);
    EXPECT_EQ(cli({"qr", "--wifi", "  "}).code, 1);
}
