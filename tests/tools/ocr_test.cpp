/*
 * Runs the OCR helpers and the OcrExtractor worker against generated images and a fake AI server,
 * so the outcome depends on the replies each test queues. The first tests call the plain functions
 * directly: conversion to RGB, preview scaling, picking an image from the clipboard, and one
 * complete request whose body is read back from the server. The later tests drive the extractor,
 * whose results arrive through callbacks that capture local variables, so wait() or destruction
 * has to come before those variables are read. Settings must point at the fake server before any
 * extraction starts.
 */
#include "tools/ocr.h"

#include "support/fake_ai_server.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "tools/error.h"

#include <QBuffer>
#include <QImageReader>
#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

using nlohmann::json;

namespace {

QString path_in_home(const char *name)
{
    return QString::fromStdString((test_env::home() / name).string());
}

} // namespace

TEST(Ocr, PreviewFitsInside420NeverEnlargedAndKeepsProportions)
{
    struct Case {
        QSize source;
        QSize preview;
    };
    // The longer side decides the scale: 2000x1000 shrinks by 420/2000 to 420x210, and 300x900
    // shrinks by 420/900 to 140x420. 200x100 already fits, so it must come back unchanged.
    const Case cases[] = {{{2000, 1000}, {420, 210}}, {{300, 900}, {140, 420}}, {{200, 100}, {200, 100}}};
    for (const Case &c : cases) {
        const QImage rgb = ocr::to_rgb(image_fixtures::photo(c.source.width(), c.source.height()));
        EXPECT_EQ(ocr::preview(rgb).size(), c.preview);
    }
    EXPECT_EQ(ocr::to_rgb(image_fixtures::icon(32, Qt::red)).format(), QImage::Format_RGB888);
}

TEST(Ocr, ClipboardGivesItsImageOrItsFirstFileAndNothingForText)
{
    const QString png = path_in_home("print.png");
    ASSERT_TRUE(image_fixtures::photo(64, 32).save(png));
    const QString notes = path_in_home("notas.txt");
    test_env::write_file(notes.toStdString(), "não é imagem");

    QMimeData picture;
    picture.setImageData(image_fixtures::photo(50, 40));
    QMimeData files;
    // The image is listed first because only the first file counts; the text file behind it must
    // not turn the result into "no image".
    files.setUrls({QUrl::fromLocalFile(png), QUrl::fromLocalFile(notes)});
    QMimeData not_image_file;
    not_image_file.setUrls({QUrl::fromLocalFile(notes)});
    QMimeData text;
    text.setText("só texto");

    struct Case {
        const char *name;
        const QMimeData *mime;
        QSize expected; // empty: no image
    };
    // The two pictures differ in size, so the size alone shows which source was used. A default
    // QSize is empty, which marks the rows where no image may come back, including the null
    // pointer that must be accepted.
    const Case cases[] = {{"picture", &picture, {50, 40}},
                          {"files", &files, {64, 32}},
                          {"text file", &not_image_file, {}},
                          {"text", &text, {}},
                          {"nothing", nullptr, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QImage> image = ocr::image_from_mime(c.mime);
        ASSERT_EQ(image.has_value(), !c.expected.isEmpty());
        if (image) {
            EXPECT_EQ(image->size(), c.expected);
            EXPECT_EQ(image->format(), QImage::Format_RGB888);
        }
    }
}

TEST(Ocr, SendsThePromptThenTheFullSizeImageAsPng)
{
    FakeAiServer fake;
    fake.use_in_settings();
    // The reply ends in a line break that the expected result lacks: outer whitespace is trimmed
    // while the inner break between the two lines stays.
    fake.set({{"reply_text", "Nota fiscal 123\nTotal: R$ 50,00\n"}});
    const QImage rgb = ocr::to_rgb(image_fixtures::photo(2000, 1000, 7));
    QStringList progress;
    EXPECT_EQ(ocr::extract(FakeAiServer::GEMINI_KEY, rgb, [&](const QString &l) { progress << l; }),
              "Nota fiscal 123\nTotal: R$ 50,00");
    EXPECT_EQ(progress, QStringList{"Processando com Gemini 2.5-flash..."});

    const json requests = fake.requests("gemini.generate");
    // Stops the test here on a wrong count, because indexing a const json array past its end is
    // undefined behaviour. The check on parts below does the same job.
    ASSERT_EQ(requests.size(), 1u);
    const json &parts = requests[0]["body"]["contents"][0]["parts"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["text"], ocr::OCR_PROMPT);
    EXPECT_TRUE(QString(ocr::OCR_PROMPT).endsWith("[nenhum texto encontrado]\n"));
    EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/png");
    QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(parts[1]["inlineData"]["data"]));
    // QBuffer works on the byte array it is given without copying it, so bytes has to outlive both
    // the buffer and the reader.
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer, "png");
    const QImage sent = reader.read();
    ASSERT_FALSE(sent.isNull()) << reader.errorString().toStdString();
    // The request carries the original dimensions, not the 420-pixel preview.
    EXPECT_EQ(sent.size(), QSize(2000, 1000));
    // The PNG decoder may choose another pixel format, and QImage equality fails across differing
    // formats, so the image is converted before comparing.
    EXPECT_EQ(sent.convertToFormat(QImage::Format_RGB888), rgb); // lossless
}

TEST(Ocr, ExtractorOpensFilesAndReportsQuotaAndBadFilesThroughItsErrorCallback)
{
    FakeAiServer fake;
    fake.use_in_settings();
    OcrExtractor extractor;
    // An empty sleeper keeps the retry delays queued below from costing real time.
    extractor.set_sleeper([](int) {});

    const QString png = path_in_home("grande.png");
    ASSERT_TRUE(image_fixtures::photo(2000, 1000).save(png));
    QImage kept, small;
    QString error;
    extractor.open(png, [&](const QImage &rgb, const QImage &p) { kept = rgb; small = p; },
                   [&](const QString &e) { error = e; });
    // The callbacks write to kept, small and error by reference, so these may be read only once
    // the work has ended.
    extractor.wait();
    EXPECT_EQ(kept.size(), QSize(2000, 1000));
    EXPECT_EQ(small.size(), QSize(420, 210));
    EXPECT_TRUE(error.isEmpty());

    const QString bad = path_in_home("falso.png");
    // Plain text under a .png name: the extension alone must not make the file count as an image.
    test_env::write_file(bad.toStdString(), "nada de imagem aqui");
    bool opened = false;
    extractor.open(bad, [&](const QImage &, const QImage &) { opened = true; }, [&](const QString &e) { error = e; });
    extractor.wait();
    EXPECT_FALSE(opened);
    EXPECT_FALSE(error.isEmpty());

    // Two quota replies are queued for each model, so a retry on the same model fails as well and
    // the extractor has to run through the whole list.
    for (const char *model : gemini_client::MODELS_FALLBACK)
        for (int i = 0; i < 2; ++i)
            fake.enqueue("gemini.generate", {{"preset", "gemini_quota"}, {"retry_delay", "2s"}}, model);
    // error still holds the message from the bad file, which would otherwise hide a missing quota
    // report.
    error.clear();
    bool done = false;
    // Reuses the image kept from the first open(). The empty braces pass no progress callback,
    // which the extractor has to tolerate.
    extractor.extract(
        FakeAiServer::GEMINI_KEY, kept, {}, [&](const QString &) { done = true; }, [&](const QString &e) { error = e; });
    extractor.wait();
    EXPECT_FALSE(done);
    EXPECT_EQ(gemini_client::friendly_error(error),
              "Cota do Gemini esgotada. Espere alguns minutos ou use o Whisper local (grátis).");
    // Two attempts per model over four models gives 8, so a change to the fallback list or to the
    // retry count changes this number.
    EXPECT_EQ(fake.requests("gemini.generate").size(), 8u);
}

// Closing the program mid-extraction: a request the service sits on is
// abandoned at once, and no text is delivered afterwards.
TEST(Ocr, DestroyingTheExtractorAbandonsAHangingRequest)
{
    FakeAiServer fake;
    fake.use_in_settings();
    // The hang lasts far longer than the 3 seconds allowed below, so the test cannot pass by
    // waiting the reply out.
    fake.enqueue("gemini.generate", {{"behaviour", "hang"}, {"seconds", 120}});
    std::atomic<int> done{0};
    std::atomic<int> errors{0};
    QString error;
    // Declared after the counters and error, so if the assertion below returns early the extractor
    // is destroyed first, while the variables its callbacks refer to still exist.
    auto extractor = std::make_unique<OcrExtractor>();
    extractor->extract(
        FakeAiServer::GEMINI_KEY, image_fixtures::photo(64, 32).convertToFormat(QImage::Format_RGB888), {},
        [&](const QString &) { ++done; }, [&](const QString &e) { error = e; ++errors; });
    // Destruction must hit a request already in flight; resetting earlier could cancel the work
    // before anything was sent.
    ASSERT_TRUE(test_env::wait_until([&] { return !fake.requests("gemini.generate").empty(); }, 30000));
    const auto before = std::chrono::steady_clock::now();
    extractor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(done, 0);
    // The count is read straight after reset(), so the cancellation has to be reported, exactly
    // once, before the destructor returns.
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(error, "Operação cancelada.");
    EXPECT_EQ(fake.requests("gemini.generate").size(), 1u);
}
