/*
 * Runs a PDF and text summary view against a fake Gemini server, from choosing a document to the
 * summary, the copy button and the error texts. A test sets the key and the document first, then
 * starts a run and waits until the view is no longer busy before reading the result. The request
 * recorded by the server shows what prompt was really sent. Settings and theme outlive a Screen,
 * while the view keeps its document between runs.
 */
#include "ui/pdf_summary_view.h"

#include "support/fake_ai_server.h"
#include "support/pdf_fixtures.h"
#include "support/test_env.h"
#include "tools/config.h"
#include "tools/pdf_summary.h"
#include "tools/settings_keys.h"
#include "ui/theme.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

QString home_file(const char *name)
{
    return QString::fromStdString((test_env::home() / name).string());
}

// Member order matters: the server is destroyed after the view that talks to it, and offered
// exists for as long as the hook that fills it can be called through the view in a test.
struct Screen {
    FakeAiServer fake;
    PDFSummaryView view;
    QStringList offered;
    Screen()
    {
        fake.use_in_settings();
        view.resize(1000, 680);
        view.summarizer()->set_sleeper([](int) {});
        // Replaces the view's own way of offering a fix, records the message and answers true just
        // for the marker prefix. It captures this, so a Screen must not be copied or moved.
        view.offer_fix = [this](QWidget *, const QString &message) {
            offered << message;
            return message.startsWith("[APIKEY:");
        };
    }
    // Clicks the button and waits for the run to end.
    void run()
    {
        view.summarize_button()->click();
        // ASSERT_TRUE needs a void function. On a timeout it leaves run() and marks the test as
        // failed, but the caller still continues.
        ASSERT_TRUE(test_env::wait_until([&] { return !view.busy(); }, 20000));
    }
};

} // namespace

TEST(PDFSummaryView, MissingDocumentOrKeyAsksFirstInOrange)
{
    Screen s;
    PDFSummaryView &v = s.view;
    EXPECT_EQ(v.style_combo()->currentText(), pdf_summary::DEFAULT_STYLE);
    EXPECT_EQ(v.summarize_button()->text(), "🤖  Resumir");
    v.summarize_button()->click();
    EXPECT_EQ(v.status()->text(), "Escolha um documento primeiro.");
    EXPECT_EQ(v.status()->colour(), "orange");

    const QString txt = home_file("notas.txt");
    test_env::write_file(txt.toStdString(), "Uma nota qualquer.");
    v.choose_document = [&](QWidget *) { return txt; };
    // The button is found by its caption, so this text must match the view's. With no match
    // nothing is clicked and the document() check below fails.
    for (QPushButton *b : v.findChildren<QPushButton *>())
        if (b->text() == "Escolher PDF / TXT")
            b->click();
    EXPECT_EQ(v.document(), txt);
    EXPECT_EQ(v.file_label()->text(), "notas.txt");
    EXPECT_EQ(v.status()->text(), "");

    // A key made of spaces counts as no key, so a plain test for an empty string would not be
    // enough in the view.
    config::set_value(settings::GEMINI_API_KEY, "   ");
    v.summarize_button()->click();
    EXPECT_EQ(v.status()->text(), "Configure a API key em ⚙️ Configurações.");
    EXPECT_EQ(v.status()->colour(), "orange");
    EXPECT_FALSE(v.busy());
    EXPECT_TRUE(s.fake.requests("gemini.generate").empty());
}

TEST(PDFSummaryView, PdfIsSummarisedInTheChosenStyleAndCopied)
{
    Screen s;
    PDFSummaryView &v = s.view;
    config::set_value(settings::GEMINI_API_KEY, FakeAiServer::GEMINI_KEY);
    const QString pdf = home_file("contrato.pdf");
    pdf_fixtures::write_text_pdf(pdf, {"Contrato de prestação de serviços", "Prazo: 12 meses"});
    v.set_document(pdf);
    // On a combo box that is not editable, setCurrentText does nothing unless an entry matches
    // exactly. The same string is passed to instruction() below.
    v.style_combo()->setCurrentText("⚡ Resumo executivo (curto)");
    s.fake.set({{"reply_text", "Contrato de 12 meses."}});

    v.summarize_button()->click();
    EXPECT_EQ(v.summarize_button()->text(), "⏳  Resumindo...");
    EXPECT_FALSE(v.summarize_button()->isEnabled());
    // The style is fixed when the run starts.
    v.style_combo()->setCurrentText("📖 Resumo detalhado");
    ASSERT_TRUE(test_env::wait_until([&] { return !v.busy(); }, 20000));

    EXPECT_EQ(v.result_box()->toPlainText(), "Contrato de 12 meses.");
    EXPECT_EQ(v.status()->text(), "✓ Resumo pronto!");
    EXPECT_EQ(v.status()->colour(), "green");
    EXPECT_EQ(v.summarize_button()->text(), "🤖  Resumir");
    EXPECT_TRUE(v.summarize_button()->isEnabled());
    const auto requests = s.fake.requests("gemini.generate");
    ASSERT_EQ(requests.size(), 1u);
    const QString prompt = QString::fromStdString(requests[0]["body"]["contents"][0]["parts"][0]["text"].get<std::string>());
    // The prompt is the style's instruction, a blank line, the heading and then the document text.
    // It must hold the short style, although the combo box was switched to the detailed one during
    // the run.
    EXPECT_TRUE(prompt.startsWith(pdf_summary::instruction("⚡ Resumo executivo (curto)") + "\n\nDocumento:\n"));
    EXPECT_TRUE(prompt.contains("Prazo: 12 meses"));

    v.copy_button()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "Contrato de 12 meses.");
    EXPECT_EQ(v.copy_button()->text(), "✓ Copiado!");
    // The caption goes back by itself after a while, so this has to poll and not read it once.
    EXPECT_TRUE(test_env::wait_until([&] { return v.copy_button()->text() == "Copiar"; }, 4000));

    for (const char *mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(&v, QString("pdf_summary_%1").arg(mode));
    }
    theme::apply("dark");
}

TEST(PDFSummaryView, FailuresShowTheirTextInRedOrOfferTheFix)
{
    Screen s;
    PDFSummaryView &v = s.view;
    config::set_value(settings::GEMINI_API_KEY, FakeAiServer::GEMINI_KEY);

    // A scan without a text layer.
    const QString scan = home_file("escaneado.pdf");
    pdf_fixtures::write_scanned_pdf(scan);
    v.set_document(scan);
    s.run();
    EXPECT_EQ(v.status()->text(), QString("Erro: ") + pdf_summary::NO_TEXT_ERROR);
    EXPECT_EQ(v.status()->colour(), "red");
    EXPECT_EQ(v.summarize_button()->text(), "🤖  Resumir");

    // A long text file: the note ends the summary.
    const QString txt = home_file("longo.txt");
    // Ten characters over the limit is enough to have the text cut, which is what adds the note to
    // the reply.
    test_env::write_file(txt.toStdString(), std::string(pdf_summary::MAX_CHARS + 10, 'x'));
    v.set_document(txt);
    s.fake.set({{"reply_text", "Só o começo."}});
    s.run();
    EXPECT_EQ(v.result_box()->toPlainText(), QString("Só o começo.\n\n") + pdf_summary::TRUNCATED_NOTE);

    // The service refuses the key: the fix is not offered for it (no marker), the text is translated.
    config::set_value(settings::GEMINI_API_KEY, "AIzaChaveErrada-000");
    // The long text file is still the current document, so the wrong key is the only thing changed
    // since the last good run.
    s.run();
    EXPECT_EQ(v.status()->text(), "Erro: API key do Gemini inválida. Configure em ⚙️ Configurações.");
    EXPECT_EQ(v.status()->colour(), "red");
    // The summary of the previous run must be gone, or it would look like the result of this one.
    EXPECT_TRUE(v.result_box()->toPlainText().isEmpty());

    theme::apply("dark");
    test_env::render_png(&v, "pdf_summary_error_dark");
}
