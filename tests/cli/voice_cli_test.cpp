#include "tools/history.h"
#include "tools/voice_clone.h"

#include "support/cli_run.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QDate>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using Result = test_env::CliRun;

Result cli(const QStringList &args)
{
    return test_env::run_cli(args);
}

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

} // namespace

// Adding a voice from a file, listing it and making it speak, as a user of the
// command line would, with the stand-in cloner.
TEST(VoiceCli, AddsListsAndSpeaks)
{
    install_component_standin("clonar-voz");
    Result r = cli({"voices"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_TRUE(r.err.contains("Nenhuma voz ainda")) << r.err.toStdString();

    const fs::path sample = test_env::home() / "gravação da bia.wav";
    ASSERT_TRUE(media_fixtures::speech(sample, "Oi, eu sou a Bia e esta é a minha voz."));
    // The name becomes a file name, so characters that do not fit one are dropped: "Bia/2?" is
    // saved, listed and later addressed as "Bia2".
    r = cli({"voice", "add", "Bia/2?", q(sample)});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out.trimmed(), q(voice_clone::VOICES_DIR() / "Bia2.wav"));
    EXPECT_TRUE(r.err.contains("✓ Voz 'Bia2' salva!")) << r.err.toStdString();

    r = cli({"voices"});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Bia2\t" + QDate::currentDate().toString("yyyy-MM-dd") + "\t" + q(voice_clone::VOICES_DIR() / "Bia2.wav") + "\n");

    const QString out = q(test_env::home() / "falas");
    // The words after the voice name are separate arguments that together form the text to speak.
    r = cli({"voice", "say", "Bia2", "Bom", "dia,", "pessoal!", "--mp3", "-o", out});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QString mp3 = r.out.trimmed();
    EXPECT_EQ(QFileInfo(mp3).absolutePath(), out);
    // The voice name and a timestamp make up the file name, so the test matches its shape and not
    // a fixed value.
    EXPECT_TRUE(QRegularExpression(R"(^Bia2_\d{8}_\d{6}\.mp3$)").match(QFileInfo(mp3).fileName()).hasMatch()) << mp3.toStdString();
    EXPECT_TRUE(media_fixtures::report(mp3.toStdString()).contains(QRegularExpression("Audio: mp3.*160 kb/s")));
    // Both messages are expected back to back: speech is generated first and converted to MP3
    // afterwards.
    EXPECT_TRUE(r.err.contains("Gerando fala com a voz clonada...\nConvertendo pra MP3...\n")) << r.err.toStdString();

    // WAV by default, into the clone folder of Documents.
    r = cli({"voice", "say", "Bia2", "Outra frase."});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(QFileInfo(r.out.trimmed()).absolutePath(), q(voice_clone::OUTPUT_DIR()));
    EXPECT_TRUE(r.out.trimmed().endsWith(".wav"));
    EXPECT_TRUE(r.err.contains("Carregando modelo de voz na memória")) << "the first run fetched the model";
    EXPECT_EQ(media_fixtures::entries(out.toStdString()).size(), 1) << "no temporary WAV is left";
    // Each of the two spoken texts adds a history entry, while saving the voice adds none.
    EXPECT_EQ(history::get_all().size(), 2);
}

TEST(VoiceCli, RefusalsAndFailures)
{
    const fs::path sample = test_env::home() / "amostra.wav";
    ASSERT_TRUE(media_fixtures::tone(sample, 3));
    // The extension says WAV but the content is text, so it passes the check for existence and
    // fails when it is read as audio.
    test_env::write_file(test_env::home() / "lixo.wav", "isto não é áudio");
    // No voice called Ana exists while these rows run, since each attempt to add her fails. The
    // say rows for her still expect errors about the text or an option, so arguments are checked
    // before the voice is looked up. Likewise, the row for Nadia expects the unknown voice to be
    // reported before the absent component.
    const struct {
        QStringList args;
        const char *error;
    } cases[] = {
        {{"voice", "add", "Ana"}, "Uso: kortavo-cli voice add NOME ARQUIVO"},
        {{"voice", "add", "Ana", q(test_env::home() / "nao-existe.wav")}, "Erro: arquivo não encontrado: "},
        {{"voice", "add", "Ana", q(test_env::home() / "lixo.wav")}, "Erro: O arquivo de vídeo/áudio parece corrompido"},
        {{"voice", "say", "Ana"}, "Erro: Escreva o texto que a voz vai falar."},
        {{"voice", "say", "Ana", "oi", "--wav"}, "Erro: opção não reconhecida: --wav"},
        {{"voice", "say", "Ana", "oi", "-o"}, "Erro: -o precisa de um valor."},
        {{"voice", "say", "Nadia", "oi"}, "Erro: Voz 'Nadia' não encontrada."},
        {{"voice", "falar"}, "Uso: kortavo-cli voice add"},
        {{"voices", "--todas"}, "Erro: opção não reconhecida: --todas"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = cli(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
    }

    // Without the component: the voice is saved (FFmpeg only), speaking says
    // how to install it.
    ASSERT_EQ(cli({"voice", "add", "Ana", q(sample)}).code, 0);
    const Result r = cli({"voice", "say", "Ana", "oi"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("kortavo-cli components install clonar-voz")) << r.err.toStdString();
    // The log lines before it may carry the marker; what the user reads does not.
    const QString shown = r.err.mid(r.err.indexOf("Erro: "));
    // Without "Erro: " in the output, indexOf gives -1 and mid returns the whole text, so this
    // check fails and prints it.
    EXPECT_TRUE(shown.startsWith("Erro: a clonagem de voz precisa do componente")) << r.err.toStdString();
    EXPECT_FALSE(shown.contains("[COMPONENTE:")) << "the marker is never shown";
}
