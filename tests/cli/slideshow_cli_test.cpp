/*
 * Exercises two commands that belong together: slideshow, which turns photos into a video, and
 * script, which has an AI service write the text for one. The slideshow tests generate grey photos
 * and a tone, then read the finished video's properties back from its media report. The script
 * tests store keys in the settings and talk to a fake server, which returns a fixed reply and
 * keeps the requests, so both the printed text and what was sent can be checked.
 */
#include "tools/config.h"
#include "tools/roteiro.h"
#include "tools/settings_keys.h"

#include "support/cli_run.h"
#include "support/fake_ai_server.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "tools/converter.h"

#include <QImage>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using test_env::CliRun;

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

CliRun cli(const QStringList &args)
{
    return test_env::run_cli(args, 180000);
}

QString photo(const fs::path &file, int level)
{
    // QImage::save does not create folders, so the parent has to exist first. The level is used
    // for red, green and blue alike, giving a flat grey from 0 to 255.
    fs::create_directories(file.parent_path());
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(QColor(level, level, level));
    EXPECT_TRUE(image.save(q(file), "JPEG"));
    return q(file);
}

TEST(CliSlideshow, BuildsTheVideoInTheChosenFormat)
{
    const fs::path home = test_env::home();
    const QString a = photo(home / "Fotos/praia ç.jpg", 50), b = photo(home / "Fotos/casa.jpg", 200);
    ASSERT_TRUE(media_fixtures::tone(home / "trilha.wav", 10));
    const fs::path out = home / "quadrado.mp4";
    // The seconds are written with a decimal comma. Two photos of 1.5 s joined by "corte" must
    // last 3.0 s, so the transition takes no time away and the 10 s music does not lengthen the
    // video.
    const CliRun r = cli({"slideshow", a, b, "--format", "1:1", "--transition", "corte", "--seconds", "1,5", "--music",
                          q(home / "trilha.wav"), "--sem-zoom", "-o", q(out)});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, q(out) + "\n");
    EXPECT_TRUE(r.err.startsWith("Preparando fotos e vídeos...\n")) << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith("✓ Vídeo pronto: quadrado.mp4\n")) << r.err.toStdString();
    const QString report = media_fixtures::report(out);
    EXPECT_TRUE(report.contains("1080x1080")) << report.toStdString();
    EXPECT_TRUE(report.contains("Audio: aac")) << report.toStdString();
    // If no duration can be read, the 0 falls outside the tolerance and the check fails instead of
    // throwing.
    EXPECT_NEAR(converter::_parse_duration(report).value_or(0), 3.0, 0.1);

    // Without -o the video goes beside the first photo.
    const CliRun beside = cli({"slideshow", b, "--seconds", "1", "--sem-zoom"});
    ASSERT_EQ(beside.code, 0) << beside.err.toStdString();
    // Only the start of the name is compared, as the rest is chosen by the command.
    EXPECT_TRUE(beside.out.startsWith(q(home / "Fotos/video_fotos_"))) << beside.out.toStdString();
    EXPECT_TRUE(fs::exists(beside.out.trimmed().toStdString()));
}

TEST(CliSlideshow, WrongArgumentsAreExplainedInPortuguese)
{
    const fs::path home = test_env::home();
    const QString a = photo(home / "a.jpg", 90);
    // Messages are compared by their start because some go on with a path or a list of choices.
    // Each slideshow case after the first uses a photo that exists, so the argument under test is
    // what gets refused.
    const struct {
        QStringList args;
        const char *message;
    } cases[] = {
        {{"slideshow"}, "Erro: Selecione pelo menos uma foto.\n"},
        {{"slideshow", a, "--transition", "redemoinho"}, "Erro: transição desconhecida: redemoinho\n"},
        {{"slideshow", a, "--format", "4:3"}, "Erro: formato desconhecido: 4:3 (use 9:16, 16:9 ou 1:1).\n"},
        {{"slideshow", a, "--seconds", "zero"}, "Erro: --seconds espera os segundos de cada foto"},
        {{"slideshow", a, q(home / "sumiu.jpg")}, "Erro: arquivo não encontrado: "},
        {{"slideshow", a, "--ajustar"}, "Erro: --ajustar precisa de uma narração (--narration).\n"},
        {{"slideshow", a, "--music"}, "Erro: --music precisa de um valor.\n"},
        {{"script"}, "Erro: Conte ao menos sobre quem é o vídeo.\n"},
        {{"script", "Zuzi", "--tipo", "9"}, "Erro: tipo de vídeo desconhecido: 9\n"},
        {{"script", "Zuzi", "--provider", "mistral"}, "Erro: provedor desconhecido: mistral"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.err.startsWith(c.message)) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty());
    }
    const CliRun help = cli({"slideshow", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.contains("circleopen Abrir círculo")) << help.out.toStdString();
}

class CliScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs before the test body, so the commands it starts find the server and both keys. No
        // Anthropic key is stored, and the last part of the test depends on that.
        fake.use_in_settings();
        config::set_value(settings::GEMINI_API_KEY, QString(FakeAiServer::GEMINI_KEY));
        config::set_value(settings::OPENAI_API_KEY, QString(FakeAiServer::OPENAI_KEY));
    }
    FakeAiServer fake;
};

TEST_F(CliScript, PrintsTheScriptOrOnlyItsNarration)
{
    // The reply mixes spoken words with a scene heading in square brackets and cues in
    // parentheses, so the narration run below has something of each kind to take out.
    const std::string script = "[CENA 1 — Abertura] (foto sugerida: bolo)\n(voz alegre) Hoje é dia de festa!\n"
                               "Parabéns, Zuzi. (foto sugerida: abraço)";
    fake.set({{"reply_text", script}});
    // The name comes as two loose arguments and must reach the prompt joined as "Zuzilene (Zuzi)".
    // Likewise --tipo 2 becomes "Aniversário", and the tone "alegre e leve" gets its capital
    // letter.
    const CliRun full = cli({"script", "Zuzilene", "(Zuzi)", "--tipo", "2", "--tom", "alegre e leve", "--fatos",
                             "60 anos", "--cenas", "5", "--provider", "openai"});
    ASSERT_EQ(full.code, 0) << full.err.toStdString();
    EXPECT_EQ(full.out, QString::fromStdString(script) + "\n");
    EXPECT_EQ(full.err, "Escrevendo o roteiro com a IA...\nPensando com ChatGPT...\n");
    const auto body = fake.requests("openai.chat").at(0)["body"];
    EXPECT_EQ(body["max_tokens"], 1800);
    // The expected prompt is built by the program's own function, so this checks that the
    // arguments arrive in it correctly and not its wording.
    EXPECT_EQ(body["messages"][0]["content"],
              roteiro::_prompt("Aniversário", "Zuzilene (Zuzi)", "60 anos", "Alegre e leve", 5).toStdString());

    const CliRun spoken = cli({"script", "Zuzi", "--so-narracao"});
    ASSERT_EQ(spoken.code, 0) << spoken.err.toStdString();
    // The heading line disappears entirely, and the cues vanish with their surrounding spaces,
    // leaving two clean lines.
    EXPECT_EQ(spoken.out, "Hoje é dia de festa!\nParabéns, Zuzi.\n");
    // No --provider was given on this run, so the single request counted here shows that Gemini is
    // the default.
    EXPECT_EQ(fake.requests("gemini.generate").size(), 1u);

    // Claude without its key: the fix is named and nothing is sent.
    const CliRun no_key = cli({"script", "Zuzi", "--provider", "claude"});
    EXPECT_EQ(no_key.code, 1);
    EXPECT_TRUE(no_key.err.contains("Erro: Configure a chave da Anthropic (Claude).")) << no_key.err.toStdString();
    EXPECT_TRUE(no_key.err.contains("⚙️ Configurações")) << no_key.err.toStdString();
    EXPECT_EQ(fake.requests("anthropic.messages").size(), 0u);
}

} // namespace
