/*
 * Checks document summaries from file to final text: extracting text from PDF and plain files,
 * building the prompt, sending it to a fake AI server and returning the reply or an error. The
 * extraction tests need no server, while the fixture tests point the settings at the fake one and
 * read the recorded request back to see what was really sent. Most fixture tests call the blocking
 * function through run(), and the last ones use the PdfSummarizer worker, where wait() or
 * destruction must come before captured results are read. Recorded requests and progress lines
 * build up within a test, so repeated runs have to clear them.
 */
#include "tools/pdf_summary.h"

#include "support/fake_ai_server.h"
#include "support/pdf_fixtures.h"
#include "support/test_env.h"
#include "tools/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using nlohmann::json;

namespace {

// The unnamed namespace keeps this helper local to the file, so a function of the same name in
// another test source does not clash at link time.
QString path_in_home(const char *name)
{
    return QString::fromStdString((test_env::home() / name).string());
}

// Returns the text of a KortavoError, or an empty string when nothing was thrown, so comparing
// with a non-empty message also fails if the work succeeds. Other exception types pass through and
// fail the test.
QString error_of(const std::function<void()> &work)
{
    try {
        work();
    } catch (const KortavoError &e) {
        return e.text();
    }
    return {};
}

// GoogleTest builds a new fixture object for each test, so the server and the progress list start
// fresh every time.
class PdfSummaryTest : public ::testing::Test {
protected:
    void SetUp() override { fake.use_in_settings(); }

    // Blocks until the summary is ready and lets errors escape as exceptions. Progress lines are
    // appended to the shared list, and the empty sleeper removes retry pauses.
    QString run(const QString &path, const QString &style = pdf_summary::DEFAULT_STYLE)
    {
        return pdf_summary::summarize(
            FakeAiServer::GEMINI_KEY, path, style, [this](const QString &line) { progress << line; },
            [](int) {});
    }

    // The prompt text of the only generate request.
    QString sent_prompt()
    {
        const json requests = fake.requests("gemini.generate");
        // ASSERT macros work only in functions returning void, so the count is checked with EXPECT
        // and the empty case is handled by hand before indexing.
        EXPECT_EQ(requests.size(), 1u);
        if (requests.empty())
            return {};
        const json &parts = requests[0]["body"]["contents"][0]["parts"];
        // A single part means the document travels as text inside the prompt, with no file
        // attached.
        EXPECT_EQ(parts.size(), 1u);
        return QString::fromStdString(parts[0]["text"].get<std::string>());
    }

    FakeAiServer fake;
    QStringList progress;
};

} // namespace

TEST(PdfSummaryExtract, PdfPagesJoinedInOrderAndTextFilesReadAsUtf8WithBadBytesDropped)
{
    // The upper-case extension and the accented name are deliberate: the file must still be found
    // and read as a PDF.
    const QString pdf = path_in_home("relatório.PDF");
    pdf_fixtures::write_text_pdf(pdf, {"Receita cresceu 12%", "", "Conclusão: expandir vendas"});
    const QString text = pdf_summary::extract_text(pdf);
    const qsizetype first = text.indexOf("Receita cresceu 12%");
    const qsizetype last = text.indexOf("Conclusão: expandir vendas");
    EXPECT_GE(first, 0) << text.toStdString();
    EXPECT_GT(last, first) << text.toStdString();
    // Three pages, the middle one blank: at least two joining line breaks between them.
    EXPECT_GE(text.mid(first, last - first).count('\n'), 2);

    const QString txt = path_in_home("notas.txt");
    // The bytes ff and fe never occur in UTF-8, and e2 82 begins a three-byte character that the
    // following space cuts short, so all four vanish without replacement characters. c3 a1 is
    // valid and gives "á". The spaces after the escapes also end them, since a hex digit there
    // would be absorbed into the escape.
    test_env::write_file(txt.toStdString(), "Ol\xff\xfe\xc3\xa1 mundo\n\xe2\x82 fim");
    EXPECT_EQ(pdf_summary::extract_text(txt), QString::fromUtf8("Olá mundo\n fim"));
}

TEST(PdfSummaryExtract, UnreadableFilesFailInPortuguese)
{
    const QString broken = path_in_home("quebrado.pdf");
    // The header looks like a PDF but the body is not one, so a check of the first bytes alone
    // would not catch it.
    test_env::write_file(broken.toStdString(), "%PDF-1.4 isto não é um pdf de verdade");
    struct Case {
        QString path;
        QString expected;
    };
    // Both messages show only the file name, not the full path. The second file is never created
    // here, which gives the missing-file case.
    const Case cases[] = {
        {broken, "Não consegui abrir o PDF \"quebrado.pdf\" — o arquivo pode estar corrompido."},
        {path_in_home("sumiu.txt"), "Arquivo não encontrado: sumiu.txt"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(error_of([&] { pdf_summary::extract_text(c.path); }), c.expected);
}

TEST_F(PdfSummaryTest, EachStyleLeadsThePromptAndTheReplyIsReturned)
{
    const QString pdf = path_in_home("ata.pdf");
    pdf_fixtures::write_text_pdf(pdf, {"Reunião de planejamento\nDecidimos contratar dois devs"});
    fake.set({{"reply_text", "  Resumo falso da ata  "}});
    for (const pdf_summary::Style &style : pdf_summary::STYLES()) {
        SCOPED_TRACE(style.label.toStdString());
        // Without the reset, sent_prompt() would count the requests of earlier styles and fail
        // from the second pass on.
        fake.command({{"cmd", "reset"}});
        fake.set({{"reply_text", "  Resumo falso da ata  "}});
        progress.clear();
        EXPECT_EQ(run(pdf, style.label), "Resumo falso da ata");
        const QString prompt = sent_prompt();
        // The expected text comes from extract_text() rather than the fixture string, because PDF
        // extraction may lay out whitespace differently. Only the start is compared, so the prompt
        // may continue after the document.
        EXPECT_TRUE(prompt.startsWith(style.instruction + "\n\nDocumento:\n" + pdf_summary::extract_text(pdf)))
            << prompt.toStdString();
        // value() gives an empty string for a missing index, so a short list fails the comparison
        // instead of crashing the test.
        EXPECT_EQ(progress.value(0), "Lendo documento...");
        EXPECT_EQ(progress.value(1), "Processando com Gemini 2.5-flash...");
    }
    // An unknown style name does not raise an error; it falls back to the bullet-point
    // instruction.
    EXPECT_TRUE(pdf_summary::instruction("estilo desconhecido").startsWith("Resuma este documento em PORTUGUÊS "
                                                                          "BRASILEIRO em formato de tópicos:\n"));
}

TEST_F(PdfSummaryTest, ScannedPdfFailsBeforeAnyRequest)
{
    const QString pdf = path_in_home("escaneado.pdf");
    pdf_fixtures::write_scanned_pdf(pdf);
    EXPECT_EQ(error_of([&] { run(pdf); }), pdf_summary::NO_TEXT_ERROR);
    // A PDF without text is rejected before the service is contacted, so it uses up no request.
    EXPECT_TRUE(fake.requests("gemini.generate").empty());
}

TEST_F(PdfSummaryTest, LongDocumentSendsTheFirst150000CodePointsAndNotesTheCut)
{
    // Emoji are two UTF-16 units each: the limit counts characters, not units.
    QString text;
    for (int i = 0; i < 1000; ++i)
        text += "😀";
    // Brings the text to exactly the limit: 1000 emoji plus 149000 letters are 150000 code points
    // but 151000 UTF-16 units. A cut counted in units would lose the last 1000 letters.
    text += QString(pdf_summary::MAX_CHARS - 1000, 'a');
    const QString kept = text;
    text += "CORTADO";
    const QString txt = path_in_home("longo.txt");
    test_env::write_file(txt.toStdString(), text.toStdString());
    fake.set({{"reply_text", "Resumo do início"}});

    // The note is added to the reply after a blank line, so the reader learns that only the
    // beginning was summarised.
    EXPECT_EQ(run(txt), QString("Resumo do início\n\n") + pdf_summary::TRUNCATED_NOTE);
    // Comparing the whole prompt catches a cut that is even one character off, and shows that
    // nothing of "CORTADO" was sent.
    EXPECT_EQ(sent_prompt(), pdf_summary::build_prompt(pdf_summary::DEFAULT_STYLE, kept));

    // Exactly at the limit nothing is cut and no note is added.
    fake.command({{"cmd", "reset"}});
    fake.set({{"reply_text", "Resumo inteiro"}});
    test_env::write_file(txt.toStdString(), kept.toStdString());
    EXPECT_EQ(run(txt), "Resumo inteiro");
    EXPECT_EQ(sent_prompt(), pdf_summary::build_prompt(pdf_summary::DEFAULT_STYLE, kept));
}

TEST_F(PdfSummaryTest, WorkerReportsOnItsOwnThreadWithExactlyOneEnding)
{
    const QString txt = path_in_home("curto.txt");
    test_env::write_file(txt.toStdString(), "Um texto curto.");
    fake.set({{"reply_text", "Resumo curto"}});
    PdfSummarizer summarizer;
    summarizer.set_sleeper([](int) {});
    const std::thread::id ui = std::this_thread::get_id();
    std::atomic<int> endings{0};
    std::atomic<bool> off_thread{true};
    QString done;
    QString error;
    // Once a callback has run on the test's thread the flag stays false, so the single check at
    // the end covers both runs.
    auto check = [&] { off_thread = off_thread && std::this_thread::get_id() != ui; };
    // Success and failure share one counter, so a run that reported both, or reported one of them
    // twice, would show up as more than one ending.
    summarizer.summarize(
        FakeAiServer::GEMINI_KEY, txt, pdf_summary::DEFAULT_STYLE, [&](const QString &) { check(); },
        [&](const QString &t) { check(); done = t; ++endings; }, [&](const QString &e) { check(); error = e; ++endings; });
    summarizer.wait();
    EXPECT_EQ(done, "Resumo curto");
    EXPECT_EQ(endings, 1);

    // A quota on every model ends in the error callback with the service's text.
    for (const char *model : gemini_client::MODELS_FALLBACK)
        for (int i = 0; i < 2; ++i)
            fake.enqueue("gemini.generate", {{"preset", "gemini_quota"}, {"retry_delay", "3s"}}, model);
    // Clears the first summary, so that the later emptiness check proves the failed run delivered
    // none.
    done.clear();
    summarizer.summarize(
        FakeAiServer::GEMINI_KEY, txt, pdf_summary::DEFAULT_STYLE, [&](const QString &) { check(); },
        [&](const QString &t) { check(); done = t; ++endings; }, [&](const QString &e) { check(); error = e; ++endings; });
    summarizer.wait();
    // The counter carries over from the first run: one success plus one failure makes 2.
    EXPECT_EQ(endings, 2);
    EXPECT_TRUE(done.isEmpty());
    // The callback receives the raw service text, and friendly_error() turns it into the message
    // for the user.
    EXPECT_EQ(gemini_client::friendly_error(error),
              "Cota do Gemini esgotada. Espere alguns minutos ou use o Whisper local (grátis).");
    EXPECT_TRUE(off_thread);
}

// Closing the program mid-summary: a request the service sits on is
// abandoned at once, and no summary is delivered afterwards.
TEST_F(PdfSummaryTest, DestroyingTheSummarizerAbandonsAHangingRequest)
{
    const QString txt = path_in_home("longo.txt");
    test_env::write_file(txt.toStdString(), "Um texto que o serviço nunca responde.");
    fake.enqueue("gemini.generate", {{"behaviour", "hang"}, {"seconds", 120}});
    std::atomic<int> done{0};
    std::atomic<int> errors{0};
    QString error;
    // Created last, so an early return from the assertion below destroys the worker before the
    // locals its callbacks write to.
    auto summarizer = std::make_unique<PdfSummarizer>();
    summarizer->summarize(
        FakeAiServer::GEMINI_KEY, txt, pdf_summary::DEFAULT_STYLE, {}, [&](const QString &) { ++done; },
        [&](const QString &e) { error = e; ++errors; });
    // The file is read before the request goes out, so waiting for the recorded request makes sure
    // the cancel lands in the network phase.
    ASSERT_TRUE(test_env::wait_until([&] { return !fake.requests("gemini.generate").empty(); }, 30000));
    const auto before = std::chrono::steady_clock::now();
    summarizer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(done, 0);
    // Cancelling counts as an ending too: the error callback has run exactly once by the time
    // reset() returns, and error is read only after that.
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(error, "Operação cancelada.");
    // Nothing moved on to another model after the cancel.
    EXPECT_EQ(fake.requests("gemini.generate").size(), 1u);
}
