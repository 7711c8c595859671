/*
 * Drives an OCR view through its buttons against a fake Gemini server and checks the kept image,
 * the status line, the requests and the clipboard. A test builds a Screen, brings in an image from
 * the clipboard or a chosen path, and waits for loading to end before it goes on. Extraction is a
 * second asynchronous step with its own wait. Clipboard, settings and theme are shared by the
 * whole process, so they outlast a Screen.
 */
#include "ui/ocr_view.h"

#include "support/fake_ai_server.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "tools/config.h"
#include "tools/ocr.h"
#include "tools/settings_keys.h"
#include "ui/theme.h"
#include "ui/widgets/image_preview.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImageReader>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

QString home_file(const char *name)
{
    return QString::fromStdString((test_env::home() / name).string());
}

// A screenshot-like picture with a line of dark text on white.
QImage text_picture(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    QFont font("DejaVu Sans");
    // The text grows with the picture: a height of 1000 gives 125 px, and 100 gives 12 by integer
    // division. A height under 8 would give 0, which Qt rejects as a pixel size.
    font.setPixelSize(height / 8);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRect(0, 0, width, height), Qt::AlignCenter, "Nota fiscal 123");
    return image;
}

// The server is declared before the view, so it is built first and destroyed last, and the view
// never outlives it.
struct Screen {
    FakeAiServer fake;
    OCRView view;
    Screen()
    {
        fake.use_in_settings();
        view.resize(1000, 680);
        // Retries wait through this hook. Doing nothing here keeps the quota test quick, as its
        // replies carry a 20 s retry delay.
        view.extractor()->set_sleeper([](int) {});
        config::set_value(settings::GEMINI_API_KEY, FakeAiServer::GEMINI_KEY);
    }
    // False means the wait timed out, so callers assert on it before they read results.
    bool loaded() { return test_env::wait_until([&] { return !view.loading(); }); }
    bool extracted() { return test_env::wait_until([&] { return !view.busy(); }, 20000); }
};

} // namespace

TEST(OCRView, NothingToReadOrNoKeyAsksFirst)
{
    Screen s;
    OCRView &v = s.view;
    EXPECT_FALSE(v.preview()->has_image());
    EXPECT_EQ(v.preview()->placeholder(), "Escolha uma imagem ou tire um print\n(Win+Shift+S) e clique em Colar");
    v.extract_button()->click();
    EXPECT_EQ(v.status()->text(), "Escolha ou cole uma imagem primeiro.");
    EXPECT_EQ(v.status()->colour(), "orange");
    theme::apply("dark");
    test_env::render_png(&v, "ocr_empty_dark");

    QApplication::clipboard()->setImage(text_picture(300, 100));
    v.paste_button()->click();
    ASSERT_TRUE(s.loaded());
    // An image is in place now, so the empty key is what stops this run.
    config::set_value(settings::GEMINI_API_KEY, "");
    v.extract_button()->click();
    EXPECT_EQ(v.status()->text(), "Configure a API key em ⚙️ Configurações.");
    EXPECT_EQ(v.status()->colour(), "orange");
    EXPECT_FALSE(v.busy());
    EXPECT_TRUE(s.fake.requests("gemini.generate").empty());
}

TEST(OCRView, LargeImageIsPreviewedSmallAndSentWholeThenCopied)
{
    Screen s;
    OCRView &v = s.view;
    const QString png = home_file("print grande.png");
    ASSERT_TRUE(text_picture(2000, 1000).save(png));
    // Takes the place of the file dialog. It captures png by reference, so png has to live until
    // the click.
    v.choose_image = [&](QWidget *) { return png; };
    v.choose_button()->click();
    ASSERT_TRUE(s.loaded());
    EXPECT_EQ(v.image().size(), QSize(2000, 1000));
    EXPECT_EQ(v.image().format(), QImage::Format_RGB888);
    // The preview is scaled with its 2:1 shape kept: 2000 x 1000 times 0.21 is 420 x 210, while
    // image() keeps the full size.
    EXPECT_EQ(v.preview()->image().size(), QSize(420, 210));
    for (const char *mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(&v, QString("ocr_image_%1").arg(mode));
    }
    theme::apply("dark");

    s.fake.set({{"reply_text", "Nota fiscal 123\n"}});
    v.extract_button()->click();
    // Read straight after the click with no wait, so the click handler itself must set the busy
    // caption and disable the button.
    EXPECT_EQ(v.extract_button()->text(), "⏳  Extraindo...");
    EXPECT_FALSE(v.extract_button()->isEnabled());
    ASSERT_TRUE(s.extracted());
    EXPECT_EQ(v.result_box()->toPlainText(), "Nota fiscal 123");
    EXPECT_EQ(v.status()->text(), "✓ Texto extraído!");
    EXPECT_EQ(v.status()->colour(), "green");
    EXPECT_EQ(v.extract_button()->text(), "📝  Extrair texto");

    const auto requests = s.fake.requests("gemini.generate");
    ASSERT_EQ(requests.size(), 1u);
    const auto &parts = requests[0]["body"]["contents"][0]["parts"];
    EXPECT_EQ(parts[0]["text"], ocr::OCR_PROMPT);
    EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/png");
    QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(parts[1]["inlineData"]["data"]));
    QBuffer buffer(&bytes);
    // QImageReader takes the size from the PNG header, which shows that the full picture was sent
    // and not the 420 x 210 preview.
    EXPECT_EQ(QImageReader(&buffer, "png").size(), QSize(2000, 1000));

    v.copy_button()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "Nota fiscal 123");
    EXPECT_EQ(v.copy_button()->text(), "✓ Copiado!");
    test_env::render_png(&v, "ocr_result_dark");
}

TEST(OCRView, PasteTakesImagesOrImageFilesAndKeepsTheImageOtherwise)
{
    Screen s;
    OCRView &v = s.view;
    QApplication::clipboard()->setImage(text_picture(600, 300));
    v.paste_button()->click();
    ASSERT_TRUE(s.loaded());
    EXPECT_EQ(v.image().size(), QSize(600, 300));
    EXPECT_EQ(v.preview()->image().size(), QSize(420, 210));

    // Text on the clipboard: the hint, and the pasted image stays.
    QApplication::clipboard()->setText("só texto");
    v.paste_button()->click();
    ASSERT_TRUE(s.loaded());
    EXPECT_EQ(v.status()->text(),
              "Nenhuma imagem na área de transferência. Tire um print com Win+Shift+S primeiro.");
    EXPECT_EQ(v.status()->colour(), "orange");
    EXPECT_EQ(v.image().size(), QSize(600, 300));

    // Files copied in a file manager: the first is opened; a non-image gives the hint.
    const QString png = home_file("copiado.png");
    ASSERT_TRUE(text_picture(200, 100).save(png));
    const QString notes = home_file("notas.txt");
    test_env::write_file(notes.toStdString(), "texto");
    // Expected state after pasting one file. The order of the cases matters: the first replaces
    // the 600 x 300 image with the 200 x 100 one, and the second expects that one to stay. The
    // empty status in the first also shows that a good paste clears the earlier hint.
    struct Case {
        QString file;
        QSize kept;
        QString status;
    };
    const Case cases[] = {
        {png, {200, 100}, ""},
        {notes, {200, 100}, "Nenhuma imagem na área de transferência. Tire um print com Win+Shift+S primeiro."},
    };
    for (const Case &c : cases) {
        // The clipboard takes ownership of the mime data, so each round needs a new object and
        // nothing deletes it here.
        auto *mime = new QMimeData;
        mime->setUrls({QUrl::fromLocalFile(c.file)});
        QApplication::clipboard()->setMimeData(mime);
        v.paste_button()->click();
        ASSERT_TRUE(s.loaded());
        EXPECT_EQ(v.image().size(), c.kept);
        EXPECT_EQ(v.status()->text(), c.status);
    }
}

TEST(OCRView, QuotaOnEveryModelShowsTheQuotaText)
{
    Screen s;
    OCRView &v = s.view;
    QApplication::clipboard()->setImage(text_picture(300, 100));
    v.paste_button()->click();
    ASSERT_TRUE(s.loaded());
    // Replies are queued per model, two for each, so that a second try on the same model also
    // meets the quota error. The total of 8 requests below fits four models tried twice.
    for (const char *model : gemini_client::MODELS_FALLBACK)
        for (int i = 0; i < 2; ++i)
            s.fake.enqueue("gemini.generate", {{"preset", "gemini_quota"}, {"retry_delay", "20s"}}, model);
    v.extract_button()->click();
    ASSERT_TRUE(s.extracted());
    EXPECT_EQ(v.status()->text(),
              "Erro: Cota do Gemini esgotada. Espere alguns minutos ou use o Whisper local (grátis).");
    EXPECT_EQ(v.status()->colour(), "red");
    EXPECT_TRUE(v.extract_button()->isEnabled());
    EXPECT_EQ(s.fake.requests("gemini.generate").size(), 8u);
}
