/*
 * Checks a QR code view by calling its generate and save steps directly and decoding the saved PNG
 * to compare it with the input. Generating comes first, since the save button stays disabled until
 * there is a code. Saving ends later, so tests wait for it before they look at the file, the
 * status or the history. The history checks count all entries and so need it to be empty when a
 * test starts.
 */
#include "ui/qrcode_view.h"

#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "tools/history.h"
#include "ui/theme.h"
#include "ui/widgets/image_preview.h"
#include "ui/widgets/status_line.h"

#include <QComboBox>
#include <QFileInfo>
#include <QImageReader>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

struct Screen {
    QRCodeView view;
    QString save_to;
    QString suggested;
    Screen()
    {
        view.resize(960, 680);
        // Stands in for the save dialog: it notes the proposed name and returns save_to, where an
        // empty path means the user cancelled.
        view.choose_save_path = [this](QWidget *, const QString &name) {
            suggested = name;
            return save_to;
        };
    }
    // A failed save leaves no file, so a red status also ends the wait. The enabled button is
    // required in both cases.
    bool saved(const QString &path)
    {
        return test_env::wait_until([&] { return view.save_button()->isEnabled() && (QFileInfo::exists(path) || view.status()->colour() == "red"); });
    }
};

} // namespace

TEST(QRCodeView, EmptyInputsAskForText)
{
    Screen s;
    auto &v = s.view;
    EXPECT_FALSE(v.save_button()->isEnabled());
    EXPECT_EQ(v.preview()->placeholder(), "O QR aparece aqui");
    v.text_box()->setPlainText("  \n ");
    v._generate();
    EXPECT_EQ(v.status()->text(), "Digite um link ou texto.");
    EXPECT_EQ(v.status()->colour(), "orange");
    v.type_button(1)->click();
    v.ssid_entry()->setText("   ");
    v._generate();
    EXPECT_EQ(v.status()->text(), "Digite o nome da rede.");
    EXPECT_FALSE(v.save_button()->isEnabled());
    EXPECT_TRUE(v.image().isNull());
}

TEST(QRCodeView, LinkGeneratesSavesAndDecodes)
{
    Screen s;
    auto &v = s.view;
    // The outer spaces and the newline are dropped before encoding, while capital letters stay, as
    // the decoded bytes below show.
    v.text_box()->setPlainText("  https://Kortavo.exemplo/Baixar?v=1\n");
    v._generate();
    EXPECT_EQ(v.status()->text(), "✓ QR gerado! Escaneie pra testar.");
    EXPECT_EQ(v.status()->colour(), "green");
    EXPECT_EQ(v.image().size(), QSize(300, 300));
    EXPECT_TRUE(v.save_button()->isEnabled());

    s.save_to = image_fixtures::home_file("link.png");
    v._save();
    ASSERT_TRUE(s.saved(s.save_to));
    EXPECT_TRUE(s.suggested.startsWith("qrcode_") && s.suggested.endsWith(".png")) << s.suggested.toStdString();
    // The digits change from run to run, so only the two ends and the length are compared: 7 + 8 +
    // 1 + 6 + 4 = 26 characters.
    EXPECT_EQ(s.suggested.size(), QString("qrcode_20260101_120000.png").size());
    EXPECT_EQ(v.status()->text(), "✓ Salvo: link.png");
    // The file is drawn larger than the 300 x 300 image held by the view.
    EXPECT_EQ(QImageReader(s.save_to).size(), QSize(1024, 1024));
    EXPECT_EQ(image_fixtures::decode_qr(s.save_to), QByteArray("https://Kortavo.exemplo/Baixar?v=1"));
    const auto entries = history::get_all();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].tool, "QR Code");
    EXPECT_EQ(entries[0].label, "link.png");
}

TEST(QRCodeView, WifiPayloadReadsBackWithItsSeparators)
{
    Screen s;
    auto &v = s.view;
    v.text_box()->setPlainText("fica guardado");
    v.type_button(1)->click();
    // isHidden() reads the page's own flag. isVisible() would be false for both pages while the
    // window is not shown.
    EXPECT_TRUE(v.text_page()->isHidden());
    EXPECT_FALSE(v.wifi_page()->isHidden());
    v.ssid_entry()->setText(" Café;Casa,2:andar ");
    v.password_entry()->setText("abc;\"def\" ");
    v.security_combo()->setCurrentIndex(v.security_combo()->findText("WPA/WPA2"));
    // Separators and quotes get a backslash so that a reader does not end a field early. The
    // network name loses its outer spaces, but the password keeps its last one, since a space can
    // be part of it.
    EXPECT_EQ(v._payload(), "WIFI:T:WPA;S:Café\\;Casa\\,2\\:andar;P:abc\\;\\\"def\\\" ;;");
    v.security_combo()->setCurrentIndex(v.security_combo()->findText("Sem senha"));
    EXPECT_EQ(v._payload(), "WIFI:T:nopass;S:Café\\;Casa\\,2\\:andar;P:abc\\;\\\"def\\\" ;;");
    v._generate();
    s.save_to = image_fixtures::home_file("wifi.png");
    v._save();
    ASSERT_TRUE(s.saved(s.save_to));
    EXPECT_EQ(image_fixtures::decode_qr(s.save_to), v._payload().toUtf8());
    v.type_button(0)->click();
    EXPECT_EQ(v.text_box()->toPlainText(), "fica guardado");

    for (const char *mode : {"dark", "light"}) {
        theme::apply(mode);
        const QImage shot = test_env::render_png(&v, QString("qrcode_%1").arg(mode));
        // The preview stays white in both themes.
        const QPoint corner = v.preview()->mapTo(&v, QPoint(4, 150));
        // The corner is mapped from the preview to the view because the shot covers the whole
        // view.
        EXPECT_EQ(shot.pixelColor(corner), QColor(Qt::white)) << mode;
    }
    v.type_button(1)->click();
    theme::apply("dark");
    test_env::render_png(&v, "qrcode_wifi_dark");
    v.resize(760, 540);
    test_env::render_png(&v, "qrcode_small_dark");
}

TEST(QRCodeView, TooLongAndUnwritableAreErrors)
{
    Screen s;
    auto &v = s.view;
    v.text_box()->setPlainText("curto");
    v._generate();
    const QImage first = v.image();
    // 6 characters times 600 is 3600, more than the 2953 bytes that the largest QR code can hold.
    v.text_box()->setPlainText(QString("longo ").repeated(600));
    v._generate();
    EXPECT_TRUE(v.status()->text().startsWith("Erro: ")) << v.status()->text().toStdString();
    EXPECT_TRUE(v.status()->text().contains("longo demais"));
    EXPECT_EQ(v.status()->colour(), "red");
    EXPECT_EQ(v.image(), first); // the last good code stays

    // The parent folders do not exist, so the file cannot be created.
    s.save_to = QString::fromStdString((test_env::home() / "não/existe/qr.png").string());
    v._save();
    ASSERT_TRUE(s.saved(s.save_to));
    EXPECT_TRUE(v.status()->text().startsWith("Erro: ")) << v.status()->text().toStdString();
    EXPECT_EQ(v.status()->colour(), "red");
    EXPECT_TRUE(history::get_all().isEmpty());
    s.save_to.clear();
    v._save(); // cancelled: nothing happens
    // Still red from the failed save, because cancelling leaves the old status as it was.
    EXPECT_EQ(v.status()->colour(), "red");
}
