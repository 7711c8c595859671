#include "support/cli_run.h"
#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QImageReader>

#include <gtest/gtest.h>

namespace {

using test_env::CliRun;

CliRun cli(const QStringList &args)
{
    return test_env::run_cli(QStringList{"remove-bg"} + args);
}

} // namespace

TEST(RemoveBgCli, LogoModeWritesBesideTheSources)
{
    const QString a = image_fixtures::logo_png("a.png"), b = image_fixtures::logo_png("sub/b.png", 60);
    const CliRun r = cli({a, b, "--logo", "--tolerance", "45"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // One path per line in the order of the arguments, each result beside its source: sub/b.png
    // gives sub/b_sem_fundo.png.
    EXPECT_EQ(r.out, image_fixtures::home_file("a_sem_fundo.png") + "\n" + image_fixtures::home_file("sub/b_sem_fundo.png") + "\n");
    EXPECT_TRUE(r.err.contains("Processando 2/2...")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("✓ 2 imagem(ns) processada(s)!"));
    const QImage out = QImageReader(image_fixtures::home_file("sub/b_sem_fundo.png")).read();
    // The corner is background and must be transparent. The next check also covers opacity,
    // because comparing QColor values includes alpha: black at (30, 30) has to have alpha 255.
    EXPECT_EQ(out.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(out.pixelColor(30, 30), QColor(Qt::black));
}

TEST(RemoveBgCli, PhotoModeUsesTheComponent)
{
    const QString a = image_fixtures::logo_png("foto.png", 32);
    const CliRun missing = cli({a});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.err.contains("kortavo-cli components install remover-fundo")) << missing.err.toStdString();
    EXPECT_TRUE(missing.out.isEmpty());

    install_component_standin("remover-fundo");
    const CliRun r = cli({a});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("Carregando modelo de IA")) << r.err.toStdString();
    const QImage out = QImageReader(image_fixtures::home_file("foto_sem_fundo.png")).read();
    EXPECT_EQ(out.pixelColor(0, 5).alpha(), 0);
    EXPECT_EQ(out.pixelColor(31, 5), QColor(0, 255, 0));
}

TEST(RemoveBgCli, BadArgumentsAndFilesExitWithStatusOne)
{
    // Text under a .png name exists on disk, so the failure comes from reading the image and not
    // from a missing file.
    test_env::write_file(test_env::home() / "ruim.png", "não sou png");
    const struct {
        QStringList args;
        QString message;
    } cases[] = {
        {{}, "diga as imagens"},
        {{"x.png", "--tolerance", "5"}, "--tolerance precisa"},
        {{"x.png", "--tolerance"}, "--tolerance precisa"},
        {{"x.png", "--rapido"}, "opção não reconhecida"},
        {{image_fixtures::home_file("ruim.png"), "--logo"}, "Erro: "},
    };
    // Messages are matched as fragments. In each case stdout must stay empty, so a script reading
    // paths from it gets none after a failure.
    for (const auto &c : cases) {
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.code, 1) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty());
    }
}
