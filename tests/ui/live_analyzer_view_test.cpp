#include "ui/live_analyzer_view.h"

#include "support/fake_ai_server.h"
#include "support/test_env.h"
#include "support/video_site.h"
#include "support/whisper_standin.h"
#include "tools/config.h"
#include "tools/converter.h"
#include "tools/history.h"
#include "tools/settings_keys.h"
#include "ui/theme.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/widgets/status_line.h"

#include <QComboBox>
#include <QDir>
#include <QTemporaryDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// Turns a JSON string from a recorded request into a QString. get throws when the value is missing
// or not a string, so a request of the wrong shape fails the test instead of comparing as empty
// text.
QString q(const json &text)
{
    return QString::fromStdString(text.get<std::string>());
}

// A screen with ChatGPT thinking through the fake and the stand-in Whisper
// transcribing.
struct Screen {
    // Declared before the view, so the server is up before the view is built and outlives it on
    // destruction.
    FakeAiServer fake;
    LiveAnalyzerView view;
    // The view already exists when this body runs, so these settings reach it only if they are
    // read at the time of use.
    Screen()
    {
        fake.use_in_settings();
        config::set_value(settings::OPENAI_API_KEY, FakeAiServer::OPENAI_KEY);
        view.resize(1180, 680);
        view.provider()->combo()->setCurrentIndex(1); // Whisper local
        view.thinker_combo()->setCurrentText("ChatGPT (OpenAI)");
    }
    // Analyses one file and returns when the view is idle again, whether it succeeded or failed;
    // the caller checks the status for that. The wait relies on the click having marked the view
    // busy before it returns. On a timeout ASSERT_TRUE leaves this helper, not the test that
    // called it.
    void analyze(const QString &file)
    {
        view.set_source_file(file);
        view.start_button()->click();
        ASSERT_TRUE(test_env::wait_until([&] { return !view.busy(); }, 120000));
    }
    // Sends a question with Enter and waits until no answer is pending. A failed answer also ends
    // the wait.
    void ask(const QString &question)
    {
        view.question_entry()->setText(question);
        QTest::keyClick(view.question_entry(), Qt::Key_Return);
        ASSERT_TRUE(test_env::wait_until([&] { return !view.chat_pending(); }, 30000));
    }
    // Picks the chat questions out of the completions sent so far. Summaries go to the same
    // endpoint, but a question's conversation opens with a system message and a summary's does
    // not, so the role of the first message tells them apart.
    json chat_requests()
    {
        json found = json::array();
        for (const json &r : fake.requests("openai.chat"))
            if (r["body"]["messages"][0]["role"] == "system")
                found.push_back(r);
        return found;
    }
};

QString lecture(const char *name, const QString &text)
{
    return QString::fromStdString(espeak_wav(test_env::home() / name, text).string());
}

TEST(LiveAnalyzerView, RefusesWithoutASourceOrTheThinkersKey)
{
    Screen s;
    LiveAnalyzerView &v = s.view;
    EXPECT_EQ(v.tabs()->currentIndex(), 0);
    EXPECT_EQ(v.tabs()->tabText(0), "💬 Chat");
    EXPECT_EQ(v.file_label()->text(), "Nenhum selecionado");
    EXPECT_FALSE(v.send_button()->isEnabled());

    // The source is checked before the key: with neither a file nor a link, the message is about
    // the source.
    v.start_button()->click();
    EXPECT_EQ(v.status()->text(), "Escolha um arquivo ou cole um link.");
    EXPECT_EQ(v.status()->colour(), "orange");

    v.set_source_file("/tmp/aula.mp4");
    EXPECT_EQ(v.file_label()->text(), "aula.mp4");
    // Screen stores a key for OpenAI alone, so switching the thinker is enough to reach the
    // refusal about a missing key.
    v.thinker_combo()->setCurrentText("Claude (Anthropic)");
    v.start_button()->click();
    EXPECT_EQ(v.status()->text(), "Configure a chave de Claude (Anthropic) em ⚙️ Configurações.");
    EXPECT_EQ(v.status()->colour(), "orange");
    EXPECT_FALSE(v.busy());

    // Nothing is sent before a live is loaded, by button or by Enter.
    v.question_entry()->setText("Do que fala?");
    QTest::keyClick(v.question_entry(), Qt::Key_Return);
    // Called directly because the button is disabled: send() has to refuse by itself, not rely on
    // the button's state.
    v.send();
    EXPECT_FALSE(v.chat_pending());
    EXPECT_TRUE(s.fake.requests().empty());
}

TEST(LiveAnalyzerView, ALectureIsSummarisedAndDiscussed)
{
    install_whisper_standin();
    Screen s;
    LiveAnalyzerView &v = s.view;
    // Stays the standing reply until the next set(), so it serves the summary request made during
    // the analysis.
    s.fake.set({{"reply_text", "## 🎯 Resumo rápido\nUma aula sobre orçamento."}});
    s.analyze(lecture("aula.wav", "Bom dia. Hoje vamos falar do orçamento do ano e do prazo de março."));

    EXPECT_EQ(v.status()->text(), "✓ Pronto! Veja o resumo e converse na aba Chat.");
    EXPECT_EQ(v.status()->colour(), "green");
    EXPECT_EQ(v.start_button()->text(), "🚀  Transcrever e analisar");
    EXPECT_EQ(v.tabs()->currentIndex(), 1);
    EXPECT_EQ(v.summary_box()->toPlainText(), "## 🎯 Resumo rápido\nUma aula sobre orçamento.");
    EXPECT_TRUE(v.transcript_box()->toPlainText().startsWith("trecho 1 trecho 2"))
        << v.transcript_box()->toPlainText().toStdString();
    EXPECT_EQ(v.chat_box()->toPlainText(), "✅ Live carregada! Pergunte o que quiser sobre o conteúdo.\n\n");
    EXPECT_TRUE(v.send_button()->isEnabled());
    // Fatal on purpose, since first() must not be called on an empty list.
    ASSERT_FALSE(history::get_all().isEmpty());
    EXPECT_EQ(history::get_all().first().tool, "Análise de live");
    EXPECT_EQ(history::get_all().first().path, "(resumo + chat gerados)");
    const json summary_requests = s.fake.requests("openai.chat");
    ASSERT_EQ(summary_requests.size(), 1u);
    // The summary prompt ends with the whole transcript, so nothing may be appended after it or
    // cut from it.
    EXPECT_TRUE(q(summary_requests[0]["body"]["messages"][0]["content"]).endsWith("Transcrição:\n" + v.transcript()));

    // Two questions: the answers replace "pensando...", and the second carries
    // the first exchange.
    s.fake.set({{"reply_text", "O tema foi o orçamento."}});
    s.ask("Qual foi o tema?");
    s.fake.set({{"reply_text", "O prazo é março."}});
    s.ask("E o prazo?");
    EXPECT_EQ(v.chat_box()->toPlainText(), "✅ Live carregada! Pergunte o que quiser sobre o conteúdo.\n\n"
                                           "🧑 Você:\nQual foi o tema?\n\n🤖 IA:\nO tema foi o orçamento.\n\n"
                                           "🧑 Você:\nE o prazo?\n\n🤖 IA:\nO prazo é março.\n\n");
    EXPECT_TRUE(v.question_entry()->text().isEmpty());
    const json chats = s.chat_requests();
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_TRUE(q(chats[0]["body"]["messages"][0]["content"]).contains("\n" + v.transcript() + "\n"));
    // Four messages: the system message with the transcript, the first question, its answer and
    // the second question.
    EXPECT_EQ(chats[1]["body"]["messages"].size(), 4u);
    EXPECT_EQ(chats[1]["body"]["messages"][2], json({{"role", "assistant"}, {"content", "O tema foi o orçamento."}}));
    EXPECT_EQ(chats[1]["body"]["max_tokens"], 2000);

    // A failed answer shows its error in place and leaves the history as it was.
    s.fake.enqueue("openai.chat", {{"preset", "openai_server_error"}});
    s.ask("E o local?");
    EXPECT_TRUE(v.chat_box()->toPlainText().contains("🧑 Você:\nE o local?\n\n🤖 IA:\nErro: "));
    EXPECT_FALSE(v.chat_box()->toPlainText().contains("pensando..."));
    // Two complete exchanges of two messages each. The failed question is not kept either,
    // otherwise there would be five and the next request would carry a question without an answer.
    EXPECT_EQ(v.chat_history().size(), 4u);
    s.fake.set({{"reply_text", "Não foi falado na live."}});
    s.ask("E o local?");
    EXPECT_TRUE(v.chat_box()->toPlainText().endsWith("🤖 IA:\nNão foi falado na live.\n\n"));

    // Saving the summary.
    const QString saved = QString::fromStdString((test_env::home() / "resumo.txt").string());
    // Takes the place of the file dialog, which would block the test.
    v.choose_save_path = [&](QWidget *) { return saved; };
    v.save_button()->click();
    EXPECT_EQ(test_env::read_file(saved.toStdString()), "## 🎯 Resumo rápido\nUma aula sobre orçamento.");
    EXPECT_EQ(v.status()->text(), "✓ Resumo salvo: resumo.txt");
    // The newest entry comes first: the save now stands ahead of the analysis entry seen earlier.
    EXPECT_EQ(history::get_all().first().tool, "Resumo de live");

    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        v.tabs()->setCurrentIndex(0);
        test_env::render_png(&v, "live_analyzer_chat_" + mode);
    }
    // The theme is not tied to one view, so dark is put back for the tests that follow.
    theme::apply("dark");
}

// A second live replaces the transcript: the first live's questions never
// reach the model again, even when the new summary fails.
TEST(LiveAnalyzerView, ANewTranscriptStartsAFreshChatEvenWhenItsSummaryFails)
{
    install_whisper_standin();
    Screen s;
    LiveAnalyzerView &v = s.view;
    s.analyze(lecture("primeira.wav", "Primeira aula."));
    s.ask("Sobre o que foi?");
    ASSERT_EQ(v.chat_history().size(), 2u);
    const QString first = v.transcript();

    // Transcription is local here, so the first completion to meet this error is the second
    // lecture's summary.
    s.fake.enqueue("openai.chat", {{"preset", "openai_quota"}});
    s.analyze(lecture("segunda.wav", "Segunda aula, bem mais longa que a primeira, com outro assunto."));
    EXPECT_EQ(v.status()->colour(), "red");
    EXPECT_NE(v.transcript(), first);
    EXPECT_TRUE(v.chat_history().empty());
    // The new transcript is enough to chat about, even without a summary.
    EXPECT_TRUE(v.send_button()->isEnabled());

    s.ask("E agora?");
    const json chats = s.chat_requests();
    ASSERT_EQ(chats.size(), 2u);
    const json messages = chats[1]["body"]["messages"];
    // The system message and the new question. Had the first lecture's exchange been carried over,
    // there would be four.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(q(messages[0]["content"]).contains("\n" + v.transcript() + "\n"));
    EXPECT_EQ(messages[1]["content"], "E agora?");
}

TEST(LiveAnalyzerView, GeminiTranscriptionWithoutAKeyFailsBeforeAnyRequest)
{
    install_whisper_standin();
    Screen s;
    LiveAnalyzerView &v = s.view;
    // The Gemini transcription without a key fails before any request.
    v.provider()->combo()->setCurrentIndex(0);
    config::set_value(settings::GEMINI_API_KEY, "");
    s.analyze("/tmp/qualquer.wav");
    // Red rather than orange: the run was started and then failed, unlike the refusals made at the
    // click.
    EXPECT_EQ(v.status()->text(), "API key do Gemini não configurada (provedor de transcrição).");
    EXPECT_EQ(v.status()->colour(), "red");
    EXPECT_EQ(v.start_button()->text(), "🚀  Transcrever e analisar");
    EXPECT_TRUE(v.transcript().isEmpty());
    EXPECT_TRUE(s.fake.requests().empty());
}

// A link takes precedence over a chosen file: its audio is fetched with the
// downloader, analysed, and removed from the temporary folder afterwards.
TEST(LiveAnalyzerView, ALinkIsDownloadedAnalysedAndItsAudioRemoved)
{
    // Declared before the site, so the folder is deleted only after the site that uses it is gone.
    QTemporaryDir site_dir;
    VideoSite site(site_dir.path().toStdString());
    install_downloader();
    Screen s;
    LiveAnalyzerView &v = s.view;
    QStringList seen;

    // Not a web address: refused before anything starts.
    v.link_entry()->setText("file:///etc/passwd");
    v.start_button()->click();
    EXPECT_EQ(v.status()->colour(), "orange");
    EXPECT_TRUE(v.status()->text().startsWith("Link inválido")) << v.status()->text().toStdString();
    EXPECT_FALSE(v.busy());

    // Set together with the link to show which one wins.
    v.set_source_file("/tmp/nao_usado.wav");
    v.link_entry()->setText(site.page("dash"));
    // Collects the passing messages, which the final status would hide. Connected after the
    // refusal above, so the list holds this run alone.
    QObject::connect(v.status(), &StatusLine::shown, [&](const QString &line) { seen << line; });
    v.start_button()->click();
    ASSERT_TRUE(test_env::wait_until([&] { return !v.busy(); }, 180000));
    EXPECT_EQ(v.status()->text(), "✓ Pronto! Veja o resumo e converse na aba Chat.") << seen.join(" | ").toStdString();
    EXPECT_TRUE(seen.contains("Baixando áudio da live...")) << seen.join(" | ").toStdString();
    // The stand-in Whisper gives one piece per second of the 4-second audio.
    EXPECT_TRUE(v.transcript().startsWith("trecho 1") && v.transcript().contains("trecho 4"))
        << v.transcript().toStdString();
    const QDir lives(converter::_work_dir() + "/lives");
    // Lists files only, and a folder that does not exist gives an empty list too.
    EXPECT_TRUE(lives.entryList(QDir::Files).isEmpty()) << lives.entryList(QDir::Files).join(",").toStdString();
}

} // namespace
