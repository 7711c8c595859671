/*
 * Exercises BgRemoverView in its two modes: removing a flat colour from logos, and cutting out
 * photos through an installable component. Each test builds a Screen, which replaces the file
 * chooser and the installer with hooks, selects images by emitting the drop zone's signals, and
 * starts the run with _process(). Work and preview loading finish later, so the tests wait for
 * idle() or for an image before checking files, pixels, status and history. The last test compares
 * the rendered page in both themes.
 */
#include "ui/bg_remover_view.h"

#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"
#include "tools/history.h"
#include "ui/theme.h"
#include "ui/widgets/file_drop.h"
#include "ui/widgets/header.h"
#include "ui/widgets/image_preview.h"
#include "ui/widgets/status_line.h"

#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Holds the view together with everything its hooks read or record. The hooks capture this, so a
// Screen has to stay where it was built. view is declared first and therefore constructed first,
// which means the navigation callback must not fire during the view's constructor: navigated does
// not exist yet.
struct Screen {
    BgRemoverView view;
    QString navigated;
    QStringList chosen;
    QStringList installs;
    Screen() : view(nullptr, [this](const QString &id) { navigated = id; })
    {
        view.resize(960, 680);
        // Reads chosen at the moment of the click, so a test can fill it after the Screen is
        // built.
        view.choose_files = [this](QWidget *) { return chosen; };
        // Records the requested component and reports success at once without installing anything.
        view.install_component = [this](QWidget *, const QString &id, std::function<void()> on_success) {
            installs << id;
            on_success();
        };
    }
    // False means the run was still busy after 30 seconds; callers assert on it.
    bool idle()
    {
        return test_env::wait_until([this] { return !view.busy(); }, 30000);
    }
};


} // namespace

TEST(BgRemoverView, GuardsModeAndTolerance)
{
    Screen s;
    auto &v = s.view;
    EXPECT_EQ(v.selection_label()->text(), "Nenhuma imagem");
    EXPECT_FALSE(v.logo_mode());
    EXPECT_TRUE(v.tolerance_row()->isHidden());
    EXPECT_EQ(v.mode_hint()->text(), "IA recorta pessoas, produtos e objetos de fotos.");
    v._process();
    EXPECT_EQ(v.status()->text(), "Escolha imagens primeiro.");
    EXPECT_EQ(v.status()->colour(), "orange");

    v.logo_button()->click();
    EXPECT_TRUE(v.logo_mode());
    EXPECT_FALSE(v.tolerance_row()->isHidden());
    EXPECT_TRUE(v.mode_hint()->text().startsWith("Remove a cor lisa do fundo"));
    EXPECT_EQ(v.tolerance_label()->text(), "Tolerância: 30");
    // A slider step stands for 10 + 5 * step: step 0 gives 10, step 1 gives 15 and the last step,
    // 14, gives 80. The initial 30 is therefore step 4.
    const struct {
        int step;
        QString label;
    } steps[] = {{0, "Tolerância: 10"}, {1, "Tolerância: 15"}, {14, "Tolerância: 80"}};
    for (const auto &c : steps) {
        v.tolerance_slider()->setValue(c.step);
        EXPECT_EQ(v.tolerance_label()->text(), c.label);
    }
    EXPECT_EQ(v.tolerance_slider()->maximum(), 14);
    v.photo_button()->click();
    EXPECT_TRUE(v.tolerance_row()->isHidden());
}

TEST(BgRemoverView, DropKeepsOnlyImages)
{
    Screen s;
    auto &v = s.view;
    // The upper-case extension checks that the image filter ignores case.
    const QString a = image_fixtures::logo_png("d/a.png"), b = image_fixtures::logo_png("d/b.PNG");
    Q_EMIT v.drop_zone()->files_dropped({image_fixtures::home_file("d/relatorio.pdf")});
    EXPECT_EQ(v.status()->text(), "Solte arquivos de imagem (PNG, JPG, WEBP...).");
    EXPECT_TRUE(v.files().isEmpty());

    // With at least one image in the drop, the PDF is left out silently and the earlier warning
    // disappears.
    Q_EMIT v.drop_zone()->files_dropped({image_fixtures::home_file("d/relatorio.pdf"), a, b});
    EXPECT_EQ(v.files(), (QStringList{a, b}));
    EXPECT_EQ(v.selection_label()->text(), "2 imagens selecionadas");
    EXPECT_TRUE(v.status()->text().isEmpty());
    // The preview is loaded in the background, so it cannot be checked straight after the drop.
    EXPECT_TRUE(test_env::wait_until([&] { return v.source_preview()->has_image(); }));
}

TEST(BgRemoverView, LogoRunWritesEveryFileAndPreviewsTheFirst)
{
    Screen s;
    auto &v = s.view;
    s.chosen = {image_fixtures::logo_png("lote/um.png", 600), image_fixtures::logo_png("lote/dois.png"), image_fixtures::logo_png("lote/tres.png")};
    Q_EMIT v.drop_zone()->clicked();
    EXPECT_EQ(v.selection_label()->text(), "3 imagens selecionadas");
    ASSERT_TRUE(test_env::wait_until([&] { return v.source_preview()->has_image(); }));
    // The source is 600 pixels wide and the preview holds 300, so it is a reduced copy and its
    // size says nothing about the output.
    EXPECT_EQ(v.source_preview()->image().size(), QSize(300, 300));

    v.logo_button()->click();
    v._process();
    // Checked before any waiting, so the button must be disabled by _process() itself, which keeps
    // a second click from starting another run.
    EXPECT_FALSE(v.process_button()->isEnabled());
    EXPECT_EQ(v.process_button()->text(), "⏳  Processando...");
    ASSERT_TRUE(s.idle());
    EXPECT_EQ(v.status()->text(), "✓ 3 imagem(ns) processada(s)!");
    EXPECT_EQ(v.status()->colour(), "green");
    EXPECT_EQ(v.process_button()->text(), "✂️  Remover fundo");
    EXPECT_TRUE(v.process_button()->isEnabled());
    EXPECT_FALSE(v.open_button()->isHidden());
    // Despite its name, last_output() gives the result of the first file of the batch, matching
    // the preview.
    EXPECT_EQ(v.last_output(), image_fixtures::home_file("lote/um_sem_fundo.png"));
    ASSERT_TRUE(v.result_preview()->has_image());
    // The corner pixel belongs to the background, so an alpha of 0 shows that it was removed.
    EXPECT_EQ(v.result_preview()->image().pixelColor(0, 0).alpha(), 0);
    for (const char *name : {"um", "dois", "tres"})
        EXPECT_TRUE(QFileInfo::exists(image_fixtures::home_file("lote/" + QString(name) + "_sem_fundo.png")));
    EXPECT_EQ(history::get_all().size(), 3);
}

// Photo mode is the default and needs a component that is not installed here. The run ends without
// output, then the installer is called with the component's id. Its success does not restart the
// run: the status asks for another click, and the open button stays hidden.
TEST(BgRemoverView, PhotoWithoutComponentOffersTheDownload)
{
    Screen s;
    auto &v = s.view;
    s.chosen = {image_fixtures::logo_png("foto.png")};
    Q_EMIT v.drop_zone()->clicked();
    v._process();
    ASSERT_TRUE(s.idle());
    // The offer may come after the view has gone idle, so it is awaited separately.
    ASSERT_TRUE(test_env::wait_until([&] { return !s.installs.isEmpty(); }));
    EXPECT_EQ(s.installs, QStringList{"remover-fundo"});
    EXPECT_EQ(v.status()->text(), "✓ Componente instalado! Clique em 'Remover fundo' de novo.");
    EXPECT_TRUE(v.process_button()->isEnabled());
    EXPECT_TRUE(v.open_button()->isHidden());
}

TEST(BgRemoverView, PhotoRunThroughTheInstalledComponent)
{
    install_component_standin("remover-fundo");
    Screen s;
    auto &v = s.view;
    s.chosen = {image_fixtures::logo_png("retrato.png", 64)};
    Q_EMIT v.drop_zone()->clicked();
    v._process();
    ASSERT_TRUE(s.idle());
    EXPECT_EQ(v.status()->text(), "✓ 1 imagem(ns) processada(s)!");
    // The stand-in model clears the left half.
    const QImage out = QImageReader(v.last_output()).read();
    EXPECT_EQ(out.pixelColor(0, 10).alpha(), 0);
    // Column 63 is the right edge of the 64-pixel image. Comparing with an opaque green checks
    // that both colour and alpha survive there.
    EXPECT_EQ(out.pixelColor(63, 10), QColor(0, 255, 0));
    EXPECT_TRUE(s.installs.isEmpty());
}

TEST(BgRemoverView, UnreadableFileShowsTheError)
{
    Screen s;
    auto &v = s.view;
    const QString bad = image_fixtures::home_file("ruim.png");
    // The name ends in .png, so the file passes as an image and the failure only shows when it is
    // decoded.
    test_env::write_file(bad.toStdString(), "não é imagem");
    s.chosen = {bad};
    Q_EMIT v.drop_zone()->clicked();
    // Logo mode needs no component, so the error comes from the file and not from a missing
    // installation.
    v.logo_button()->click();
    v._process();
    ASSERT_TRUE(s.idle());
    EXPECT_TRUE(v.status()->text().startsWith("Erro: ")) << v.status()->text().toStdString();
    EXPECT_EQ(v.status()->colour(), "red");
    EXPECT_TRUE(v.open_button()->isHidden());
}

TEST(BgRemoverView, RendersInBothThemes)
{
    Screen s;
    auto &v = s.view;
    s.chosen = {image_fixtures::logo_png("r/logo.png", 200)};
    Q_EMIT v.drop_zone()->clicked();
    v.logo_button()->click();
    v._process();
    ASSERT_TRUE(s.idle());
    v.show();
    std::vector<QImage> shots;
    for (const QString mode : {"dark", "light"}) {
        SCOPED_TRACE(mode.toStdString());
        theme::apply(mode);
        const QImage shot = test_env::render_png(&v, "bg_remover_" + mode);
        EXPECT_EQ(shot.size(), v.size());
        // The title reads clearly, the gray subtitle at least as large text must.
        const ToolHeader *header = v.findChild<ToolHeader *>();
        // The labels are read through this pointer, so a missing header must end the test here.
        ASSERT_TRUE(header);
        const auto r = test_env::readability(shot, &v, header->title_label());
        EXPECT_GE(r.contrast, 4.5) << r.text.name().toStdString() << " on " << r.background.name().toStdString();
        EXPECT_GE(test_env::readability(shot, &v, header->subtitle_label()).contrast, 3.0);
        shots.push_back(shot);
    }
    // Needs the dark shot first and the light one second, the order in which the loop stored them.
    test_env::expect_theme_pair(shots[0], shots[1]);
    theme::apply("dark");
}
