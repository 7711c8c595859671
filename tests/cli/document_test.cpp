/*
 * Checks the commands that send a document or picture to the AI and print its reply. A fake server
 * takes the place of Gemini: the tests set its reply, run the program, then read the recorded
 * requests to see what was really sent. Standard output must hold the reply and nothing else, with
 * progress on standard error. The failure cases must all stop before a request is made.
 */
#include "tools/config.h"
#include "tools/ocr.h"
#include "tools/pdf_summary.h"
#include "tools/settings_keys.h"

#include "support/cli_run.h"
#include "support/fake_ai_server.h"
#include "support/image_fixtures.h"
#include "support/pdf_fixtures.h"
#include "support/test_env.h"


#include <gtest/gtest.h>

namespace {

using test_env::CliRun;

CliRun cli(const QStringList &args)
{
    return test_env::run_cli(args, 60000);
}

QString home_file(const char *name)
{
    return QString::fromStdString((test_env::home() / name).string());
}

// GoogleTest builds a new fixture for each test, so every test has its own server object. SetUp()
// saves the server's address and the key in the settings before the test body starts the program,
// which runs as a separate process and reads them from there.
class DocumentCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.use_in_settings();
        config::set_value(settings::GEMINI_API_KEY, QString(FakeAiServer::GEMINI_KEY));
    }
    FakeAiServer fake;
};

} // namespace

TEST_F(DocumentCli, SummarizesAPdfInTheNamedStyle)
{
    const QString pdf = home_file("ata.pdf");
    pdf_fixtures::write_text_pdf(pdf, {"Ata da reunião", "Decisão: lançar em março"});
    fake.set({{"reply_text", "Lançamento em março."}});
    const CliRun r = cli({"summarize", "--style", "detalhado", pdf});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "Lançamento em março.\n");
    EXPECT_TRUE(r.err.startsWith("Lendo documento...\nProcessando com Gemini 2.5-flash...\n")) << r.err.toStdString();
    const auto requests = fake.requests("gemini.generate");
    ASSERT_EQ(requests.size(), 1u);
    const QString prompt = QString::fromStdString(requests[0]["body"]["contents"][0]["parts"][0]["text"].get<std::string>());
    // The short name "detalhado" on the command line has to select the same instruction as the
    // full label used here. The document's text follows the instruction, after the "Documento:"
    // heading.
    EXPECT_TRUE(prompt.startsWith(pdf_summary::instruction("📖 Resumo detalhado") + "\n\nDocumento:\n"));
    EXPECT_TRUE(prompt.contains("Decisão: lançar em março"));
}

TEST_F(DocumentCli, ReadsAnImageAndPrintsItsText)
{
    const QString png = home_file("print.png");
    ASSERT_TRUE(image_fixtures::photo(640, 480).save(png));
    fake.set({{"reply_text", "Texto da imagem"}});
    const CliRun r = cli({"ocr", png});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "Texto da imagem\n");
    const auto requests = fake.requests("gemini.generate");
    ASSERT_EQ(requests.size(), 1u);
    // The request has two parts in a fixed order: the prompt first, then the picture as inline
    // data with its type.
    EXPECT_EQ(requests[0]["body"]["contents"][0]["parts"][0]["text"], ocr::OCR_PROMPT);
    EXPECT_EQ(requests[0]["body"]["contents"][0]["parts"][1]["inlineData"]["mimeType"], "image/png");
}

TEST_F(DocumentCli, FailuresExitWithAPortugueseError)
{
    // This PDF has pages but no text to extract, which must give an error instead of an empty
    // prompt sent to the AI.
    const QString scan = home_file("escaneado.pdf");
    pdf_fixtures::write_scanned_pdf(scan);
    const QString png = home_file("foto.png");
    ASSERT_TRUE(image_fixtures::photo(64, 64).save(png));
    struct Case {
        QStringList args;
        QString error_start; // the error line, or its beginning
        bool clear_key = false;
    };
    // The case that clears the key must stay last. The change is saved in the settings and the
    // loop does not put the key back, so a case after it would run without one.
    const Case cases[] = {
        {{"summarize", scan}, QString("Erro: ") + pdf_summary::NO_TEXT_ERROR + "\n"},
        {{"summarize", "--style", "poema", scan}, "Erro: estilo desconhecido: poema"},
        {{"summarize", home_file("sumiu.pdf")}, "Erro: arquivo não encontrado: "},
        {{"ocr"}, "Erro: informe o arquivo."},
        {{"ocr", png}, "Erro: Configure a API key em ⚙️ Configurações.\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        if (c.clear_key)
            config::set_value(settings::GEMINI_API_KEY, "");
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_TRUE(r.err.contains(c.error_start)) << r.err.toStdString(); // after any progress lines
    }
    // Covers all the cases above at once, as the server keeps its record through the whole loop.
    EXPECT_TRUE(fake.requests("gemini.generate").empty());
}
