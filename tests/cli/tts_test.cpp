/*
 * Runs the tts command through test_env::run_cli and judges it by its exit code, its two output
 * streams and the requests a fake AI server recorded. Settings are written with config::set_value
 * before a run, because the command reads its key and default voice from there. On success,
 * standard output carries the path of the saved WAV while progress goes to the error stream; a
 * refusal exits with 1 and leaves standard output empty.
 */
#include "tools/config.h"
#include "tools/settings_keys.h"

#include "support/cli_run.h"
#include "support/fake_ai_server.h"
#include "support/test_env.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

using Result = test_env::CliRun;

Result cli(const QStringList &args, const QByteArray &input = {})
{
    return test_env::run_cli(QStringList{"tts"} + args, 60000, input);
}

} // namespace

TEST(TtsCli, WritesTheWavAndPrintsItsPath)
{
    FakeAiServer fake;
    fake.use_in_settings();
    config::set_value(settings::GEMINI_API_KEY, FakeAiServer::GEMINI_KEY);
    config::set_value(settings::TTS_VOICE, "Charon");
    const QString out = QString::fromStdString((test_env::home() / "vozes").string());
    test_env::write_file(test_env::home() / "roteiro.txt", "Diga devagar: um, dois.\n");

    // Each row supplies the text by another route: loose words joined with spaces, a text file,
    // and standard input through "-". The first names no voice, so the stored "Charon" has to
    // apply; "puck" has to come out as "Puck". Outer spaces and the final newline must be gone
    // from what is sent.
    const struct {
        QStringList args;
        QByteArray input;
        const char *voice;
        const char *text;
    } cases[] = {
        {{"Diga", "animadamente:", "olá!", "--out", out}, {}, "Charon", "Diga animadamente: olá!"},
        {{"--file", QString::fromStdString((test_env::home() / "roteiro.txt").string()), "--voice", "puck", "--out", out},
         {}, "Puck", "Diga devagar: um, dois."},
        {{"-", "--voice", "Sulafat", "--out", out}, "  Pelo stdin.\n", "Sulafat", "Pelo stdin."},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.text);
        const Result r = cli(c.args, c.input);
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        const QString path = r.out.trimmed();
        EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QString("tts_") + c.voice + "_")) << path.toStdString();
        EXPECT_EQ(QFileInfo(path).absolutePath(), out);
        // A plain PCM WAV header takes 44 bytes, so the samples must fill exactly 9600 more, 9644
        // in all.
        EXPECT_EQ(QFileInfo(path).size(), 44 + 9600);
        EXPECT_TRUE(r.err.contains("Gerando áudio...\nSalvando arquivo...\n"));
        const auto reqs = fake.requests("gemini.generate");
        // The fake keeps the requests of earlier rows, so row i brings the total to i + 1. A
        // second request in one run would break the count, and stopping here protects reqs[i]
        // below.
        ASSERT_EQ(reqs.size(), i + 1);
        const auto &body = reqs[i]["body"];
        EXPECT_EQ(body["contents"][0]["parts"][0]["text"], c.text);
        EXPECT_EQ(body["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"], c.voice);
    }
}

TEST(TtsCli, RefusalsAndServiceErrors)
{
    FakeAiServer fake;
    fake.use_in_settings();
    // No Gemini key is stored yet, which the first row depends on. The other rows still expect
    // their own message, so a mistake in the arguments has to be reported ahead of the missing
    // key.
    const struct {
        QStringList args;
        const char *expect;
    } refused[] = {
        {{"Olá"}, "API key do Gemini não configurada"},
        {{"Olá", "--voice", "Robô"}, "voz desconhecida: Robô"},
        {{"  "}, "Digite o texto primeiro."},
        {{"Olá", "--file", "/nao/existe.txt"}, "informe o texto de uma só forma"},
        {{"--file", "/nao/existe.txt"}, "arquivo não encontrado"},
        {{"Olá", "--rapido"}, "opção não reconhecida: --rapido"},
        {{"Olá", "--out"}, "--out precisa de um valor"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.expect);
        const Result r = cli(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.expect))) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty());
    }
    EXPECT_TRUE(fake.requests("gemini.generate").empty());

    // A key that is present but wrong passes the check for a missing one, so this failure comes
    // back from the service. The message shown must not repeat the key.
    config::set_value(settings::GEMINI_API_KEY, "AIzaChaveErrada-0000000000");
    const Result bad = cli({"Olá", "--out", QString::fromStdString((test_env::home() / "o").string())});
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(bad.err.contains("Erro: ")) << bad.err.toStdString();
    EXPECT_FALSE(bad.err.contains("AIzaChaveErrada-0000000000"));
    EXPECT_TRUE(bad.out.isEmpty());

    const Result list = cli({"--list-voices"});
    EXPECT_EQ(list.code, 0);
    // One line per voice, with a tab between name and description, so counting newlines counts
    // voices.
    EXPECT_EQ(list.out.count('\n'), 30);
    EXPECT_TRUE(list.out.startsWith("Zephyr\tBrilhante\n"));
    EXPECT_TRUE(list.out.contains("Achird\tAmigável\n"));
}
