/*
 * Sends questions through the ask command to a fake AI server and checks the exit code, the answer
 * on standard output and the progress or error text on standard error. The fixture points the
 * settings at that server and stores a key for all three providers, so a test that wants a failure
 * changes one setting or queues one bad reply. Two tests do without the fixture: one needs a
 * server that speaks HTTPS, the other only prints the help.
 */
#include "tools/config.h"
#include "tools/settings_keys.h"

#include "support/cli_run.h"
#include "support/fake_ai_server.h"
#include "support/test_env.h"


#include <gtest/gtest.h>

namespace {

using test_env::CliRun;

// Puts the subcommand in front of the arguments and allows 60 seconds. The input goes to the
// command's standard input and is empty unless a test passes one.
CliRun ask(const QStringList &args, const QByteArray &input = {})
{
    return test_env::run_cli(QStringList{"ask"} + args, 60000, input);
}

class AskCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.use_in_settings();
        config::set_value(settings::GEMINI_API_KEY, QString(FakeAiServer::GEMINI_KEY));
        config::set_value(settings::OPENAI_API_KEY, QString(FakeAiServer::OPENAI_KEY));
        config::set_value(settings::ANTHROPIC_API_KEY, QString(FakeAiServer::ANTHROPIC_KEY));
    }
    // Google Test builds a new fixture object for each test, so the recorded requests start from
    // none every time.
    FakeAiServer fake;
};

} // namespace

TEST_F(AskCli, AnswersFromEachProvider)
{
    struct Case {
        QStringList args;
        QByteArray input;
        QString out;
        QString progress;
        const char *route;
    };
    // The question arrives in three ways: as one argument, through standard input, and as several
    // words, where "Olá" and "Gemini" are joined by a space. The last case names no provider and
    // expects Gemini to answer.
    const Case cases[] = {
        {{"--provider", "claude", "Qual é a capital?"}, {}, "Claude falso: Qual é a capital?\n",
         "Pensando com Claude...\n", "anthropic.messages"},
        {{"--provider", "openai"}, "Pergunta pela entrada\n", "ChatGPT falso: Pergunta pela entrada\n",
         "Pensando com ChatGPT...\n", "openai.chat"},
        {{"Olá", "Gemini"}, {}, "Gemini falso: Olá Gemini\n", "Pensando com Gemini 2.5-flash...\n",
         "gemini.generate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliRun r = ask(c.args, c.input);
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.progress);
        // The runs share one server, but each case has its own route, so the count is 1 every
        // time.
        EXPECT_EQ(fake.requests(c.route).size(), 1u);
    }
}

TEST_F(AskCli, SystemTextAndTokenLimitReachClaude)
{
    // The provider is written with a capital here and in lower case elsewhere; both are accepted.
    const CliRun r = ask({"--provider", "Claude", "--system", "Seja breve.", "--max-tokens", "50", "Oi"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const auto body = fake.requests("anthropic.messages").at(0)["body"];
    EXPECT_EQ(body["system"], "Seja breve.");
    EXPECT_EQ(body["max_tokens"], 50);
}

TEST_F(AskCli, FailuresExitOneWithAPortugueseMessage)
{
    // Each change to the settings lasts for the rest of the test, so later steps use another
    // provider or store a new key.
    config::set_value(settings::ANTHROPIC_API_KEY, QString());
    CliRun r = ask({"--provider", "claude", "Oi"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("Erro: Configure a chave da Anthropic (Claude).")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("[APIKEY")) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());

    // A distinctive value, so that the error text can be searched for it: a refused key must not
    // be repeated to the user.
    const QString wrong = "sk-wrong-key-0123456789-must-not-leak";
    config::set_value(settings::OPENAI_API_KEY, wrong);
    r = ask({"--provider", "openai", "Oi"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("Erro: ChatGPT recusou (401). Verifique a chave/créditos da OpenAI."))
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(wrong)) << r.err.toStdString();

    r = ask({"--provider", "mistral", "Oi"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("provedor desconhecido")) << r.err.toStdString();

    // Spaces and a line end alone count as no question.
    r = ask({"--provider", "gemini"}, "   \n");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("escreva uma pergunta")) << r.err.toStdString();

    fake.enqueue("openai.chat", {{"behaviour", "close_mid"}});
    // The accepted key is put back so that the run fails on the dropped connection and not on
    // another 401.
    config::set_value(settings::OPENAI_API_KEY, QString(FakeAiServer::OPENAI_KEY));
    r = ask({"--provider", "openai", "Oi"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("Erro: Não consegui me conectar ao servidor.")) << r.err.toStdString();
}

TEST(AskCliTls, ReachesTheServiceOverHttps)
{
    FakeAiServer tls(FakeAiServer::Transport::Https);
    tls.use_in_settings();
    config::set_value(settings::ANTHROPIC_API_KEY, QString(FakeAiServer::ANTHROPIC_KEY));
    const CliRun r = ask({"--provider", "claude", "Segura?"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "Claude falso: Segura?\n");
}

TEST(AskCliHelp, ExplainsItselfInPortuguese)
{
    const CliRun r = ask({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.contains("Uso: kortavo-cli ask")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("--provider"));
}
