/*
 * Checks QR codes from text to picture: how payload strings are built, how a payload becomes a
 * symbol, and whether a saved file scans back to the same bytes. The round trip passes each
 * payload to make_image, gives the resulting picture to save_png and reads the file with
 * decode_qr. The encode tests look at version, pixels and capacity, where a refusal must arrive as
 * a KortavoError.
 */
#include "tools/qr_code.h"

#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "tools/error.h"

#include <QFileInfo>
#include <QImageReader>
#include <QProcess>

#include <gtest/gtest.h>

TEST(QrPayload, TextIsTrimmedOnlyAtTheEnds)
{
    EXPECT_EQ(qr_code::text_payload("  \n https://exemplo.com/a b \n\t "), "https://exemplo.com/a b");
    EXPECT_EQ(qr_code::text_payload("linha 1\nlinha 2"), "linha 1\nlinha 2");
}

TEST(QrPayload, WifiEscapingAndFields)
{
    // The name loses its outer spaces but the password keeps them, since a space can be part of a
    // password: "  Casa;2  " becomes Casa\;2, while "senha com espaço " stays whole. A password
    // given with "nopass" is still written out.
    const struct {
        const char *ssid, *password, *security, *payload;
    } cases[] = {
        {"Casa", "segredo123", "WPA", "WIFI:T:WPA;S:Casa;P:segredo123;;"},
        {"  Casa;2  ", "senha com espaço ", "WPA", "WIFI:T:WPA;S:Casa\\;2;P:senha com espaço ;;"},
        {"a,b:c\\d\"e", "p;w,d:\\\"", "WEP", "WIFI:T:WEP;S:a\\,b\\:c\\\\d\\\"e;P:p\\;w\\,d\\:\\\\\\\";;"},
        {"Aberta", "", "nopass", "WIFI:T:nopass;S:Aberta;P:;;"},
        {"Aberta", "sobrou", "nopass", "WIFI:T:nopass;S:Aberta;P:sobrou;;"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qr_code::wifi_payload(QString::fromUtf8(c.ssid), QString::fromUtf8(c.password), c.security).toStdString(),
                  c.payload);
    ASSERT_EQ(qr_code::WIFI_SECURITY.size(), 3u);
    EXPECT_EQ(qr_code::WIFI_SECURITY[0].label, "WPA/WPA2");
    EXPECT_EQ(qr_code::WIFI_SECURITY[2].code, "nopass");
}

// What we draw must read back exactly: case kept, UTF-8 intact, Wi-Fi
// separators escaped so the scanner still sees every field.
TEST(QrCode, SavedImagesDecodeBackToThePayload)
{
    const QString payloads[] = {
        "https://exemplo.com/Caminho/MiXeD?q=Abc&x=1",
        "Olá, coração! Ação ✓ — 日本",
        "linha 1\nlinha 2",
        "1234567890",
        qr_code::wifi_payload("Rede;Casa,2:andar", "s3nh@;,:\"\\ fim ", "WPA"),
        QString("x").repeated(1200),
    };
    int i = 0;
    for (const QString &payload : payloads) {
        SCOPED_TRACE(payload.left(60).toStdString());
        const QImage kept = qr_code::make_image(payload);
        // The picture handed back is 300 pixels square, while the file written from it must be
        // 1024.
        EXPECT_EQ(kept.size(), QSize(300, 300));
        const QString path = image_fixtures::home_file(QString("qr_%1.png").arg(i++));
        qr_code::save_png(kept, path);
        const QImage saved = QImageReader(path).read();
        EXPECT_EQ(saved.size(), QSize(1024, 1024));
        const QByteArray decoded = image_fixtures::decode_qr(path);
        EXPECT_EQ(decoded.size(), payload.toUtf8().size());
        // Compared inside EXPECT_TRUE so that a failure prints just the two ends of the text, not
        // all 1200 characters of the longest payload.
        EXPECT_TRUE(decoded == payload.toUtf8()) << decoded.left(80).toStdString() << " | " << decoded.right(40).toStdString();
    }
}

TEST(QrCode, VersionGrowsWithThePayloadModuleSizeAndBorderStay)
{
    const auto small = qr_code::encode("https://a.co");
    const auto large = qr_code::encode(QString("texto longo ").repeated(40));
    EXPECT_LE(small.version, 2);
    // The long text has 480 characters against 12 in the short one.
    EXPECT_GT(large.version, small.version + 5);
    for (const auto *s : {&small, &large}) {
        // Version 1 has 21 modules a side and each further version adds 4, so version 2 has 25.
        EXPECT_EQ(s->modules, 17 + 4 * s->version);
        EXPECT_EQ(s->image.width(), (s->modules + 2 * qr_code::BORDER) * qr_code::MODULE_SIZE);
        // The quiet zone is white, the finder pattern's corner black.
        EXPECT_EQ(s->image.pixelColor(5, 5), QColor(Qt::white));
        // The border ends at BORDER * MODULE_SIZE pixels; 2 more lands inside the first module
        // instead of on its edge.
        const int corner = qr_code::BORDER * qr_code::MODULE_SIZE + 2;
        EXPECT_EQ(s->image.pixelColor(corner, corner), QColor(Qt::black));
    }
}

TEST(QrCode, OverCapacityIsAPortugueseErrorNotACrash)
{
    try {
        qr_code::encode(QString("a").repeated(3000));
        FAIL() << "expected an error";
    } catch (const KortavoError &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("longo demais")) << e.what();
    }
    // 2331 bytes is the 8-bit capacity of version 40 at level M.
    EXPECT_EQ(qr_code::encode(QString("b").repeated(2331)).version, 40);
    EXPECT_THROW(qr_code::encode(QString("b").repeated(2332)), KortavoError);
    // Empty text is refused too, instead of giving a symbol with nothing in it.
    EXPECT_THROW(qr_code::encode(""), KortavoError);
}

TEST(QrCode, SaveToUnwritablePlaceFails)
{
    const QImage kept = qr_code::make_image("oi");
    // The folders nao/existe are not there, and save_png must report that rather than create them.
    EXPECT_THROW(qr_code::save_png(kept, QString::fromStdString((test_env::home() / "nao/existe/qr.png").string())), KortavoError);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString((test_env::home() / "nao/existe/qr.png").string())));
}
