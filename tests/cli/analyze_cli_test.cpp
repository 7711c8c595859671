#include "tools/config.h"
#include "tools/settings_keys.h"

#include "support/cli_run.h"
#include "support/fake_ai_server.h"
#include "support/test_env.h"
#include "support/video_site.h"
#include "support/whisper_standin.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

TEST(AnalyzeCli, ALectureIsSummarisedThenEachQuestionAnsweredInOrder)
{
    install_whisper_standin();
    FakeAiServer fake;
    fake.use_in_settings();
    config::set_value(settings::OPENAI_API_KEY, FakeAiServer::OPENAI_KEY);
    const auto wav = espeak_wav(test_env::home() / "aula gravada.wav", "Hoje a aula é sobre o orçamento de março.");

    // The summary, then one answer per question, in that order.
    for (const char *text : {"## 🎯 Resumo rápido\nAula sobre orçamento.", "Orçamento.", "Em março."})
        fake.enqueue("openai.chat",
                     {{"body",
                       {{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "gpt-4o"},
                        {"choices",
                         {{{"index", 0},
                           {"message", {{"role", "assistant"}, {"content", text}, {"refusal", nullptr}}},
                           {"finish_reason", "stop"}}}}}}});
    const test_env::CliRun r = test_env::run_cli({"analyze", QString::fromStdString(wav.string()), "--ia", "openai",
                                                  "--ask", "Qual o tema?", "--ask", "Quando?"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // Compared as a whole, so that the order counts too: the summary, then each question directly
    // followed by its answer.
    EXPECT_EQ(r.out, "## 🎯 Resumo rápido\nAula sobre orçamento.\n"
                     "\n🧑 Você: Qual o tema?\n🤖 IA: Orçamento.\n"
                     "\n🧑 Você: Quando?\n🤖 IA: Em março.\n");
    EXPECT_TRUE(r.err.contains("Transcrevendo a live... (pode demorar em lives longas)\n")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("Resumindo o que importa...\n"));

    const json requests = fake.requests("openai.chat");
    // One request for the summary and one for each of the two questions.
    ASSERT_EQ(requests.size(), 3u);
    const QString summary_prompt =
        QString::fromStdString(requests[0]["body"]["messages"][0]["content"].get<std::string>());
    // Two pieces are required and more are accepted, since the test does not fix how many the
    // recording yields. The $ ties the transcript to the end of the prompt.
    EXPECT_TRUE(QRegularExpression("\nTranscrição:\ntrecho 1 trecho 2( trecho \\d+)*$").match(summary_prompt).hasMatch())
        << summary_prompt.toStdString();
    // The second question travels with the first exchange.
    const json second = requests[2]["body"]["messages"];
    // One opening message with the transcript, two for the earlier exchange and one for the new
    // question. The opening is sent again because the chat interface keeps no memory between
    // requests.
    ASSERT_EQ(second.size(), 4u);
    EXPECT_TRUE(QString::fromStdString(second[0]["content"].get<std::string>()).contains("trecho 1 trecho 2"));
    EXPECT_EQ(second[1], json({{"role", "user"}, {"content", "Qual o tema?"}}));
    EXPECT_EQ(second[2], json({{"role", "assistant"}, {"content", "Orçamento."}}));
    EXPECT_EQ(second[3], json({{"role", "user"}, {"content", "Quando?"}}));
}

TEST(AnalyzeCli, ALinkIsDownloadedAnalysedAndItsAudioRemoved)
{
    // Declared before the site and so destroyed after it, which keeps the folder in place for as
    // long as the site is served.
    QTemporaryDir site_dir;
    VideoSite site(site_dir.path().toStdString());
    install_downloader();
    FakeAiServer fake;
    fake.use_in_settings();
    config::set_value(settings::GEMINI_API_KEY, FakeAiServer::GEMINI_KEY);
    fake.set({{"reply_text", "Resumo da aula em DASH."}});
    // The limit of 180,000 ms has to cover the download as well as the transcription and the
    // summary.
    const test_env::CliRun r = test_env::run_cli({"analyze", site.page("dash")}, 180000);
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "Resumo da aula em DASH.\n");
    EXPECT_TRUE(r.err.contains("Baixando áudio da live...\n")) << r.err.toStdString();
    const json requests = fake.requests("gemini.generate");
    ASSERT_FALSE(requests.empty());
    // The last request is examined, as the check above asks for at least one and not for an exact
    // number.
    const std::string prompt = requests.back()["body"]["contents"][0]["parts"][0]["text"];
    EXPECT_NE(prompt.find("Transcrição:\ntrecho 1 trecho 2 trecho 3 trecho 4"), std::string::npos) << prompt;
    // The audio was a step: nothing stays in the temporary work folder.
    const auto lives = test_env::home() / "tmp" / "velunor_tools" / "lives";
    // is_empty throws for a path that does not exist, so existence is tested first; a folder that
    // was never made is as good as an emptied one.
    EXPECT_TRUE(!std::filesystem::exists(lives) || std::filesystem::is_empty(lives));

    // An address with another scheme is still treated as a link: the error speaks of the link, not
    // of a missing file.
    const test_env::CliRun bad = test_env::run_cli({"analyze", "ftp://exemplo.com/aula.mp4"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(bad.err.startsWith("Erro: Link inválido")) << bad.err.toStdString();
}

TEST(AnalyzeCli, RefusalsComeBeforeAnyWork)
{
    FakeAiServer fake;
    fake.use_in_settings();
    // This file does not exist, yet the cases that name it expect other errors. That proves the
    // order: the provider name, its key and the option values are checked before the file is
    // looked for.
    const QString missing = QString::fromStdString((test_env::home() / "nao_existe.mp4").string());
    const struct {
        QStringList args;
        const char *error;
    } cases[] = {
        {{"analyze"}, "Erro: informe um arquivo de vídeo ou áudio da live, ou o link dela."},
        {{"analyze", missing, "--ia", "bard"}, "Erro: --ia espera gemini, openai ou claude.\n"},
        {{"analyze", missing, "--ia", "claude"}, "Erro: Configure a chave de Claude (Anthropic) em ⚙️ Configurações.\n"},
        {{"analyze", missing, "--ask"}, "Erro: --ask precisa de um valor.\n"},
    };
    for (const auto &c : cases) {
        const test_env::CliRun r = test_env::run_cli(c.args);
        EXPECT_EQ(r.code, 1) << c.args.join(' ').toStdString();
        // Compared as a prefix. The first message has no line end, so whatever follows it is left
        // open.
        EXPECT_TRUE(r.err.startsWith(c.error)) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty());
    }
    // With a key for the default provider stored, the same call now gets as far as the file check.
    config::set_value(settings::GEMINI_API_KEY, FakeAiServer::GEMINI_KEY);
    const test_env::CliRun r = test_env::run_cli({"analyze", missing});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Erro: arquivo não encontrado: " + missing + "\n");
    EXPECT_TRUE(fake.requests().empty());
}

} // namespace
