/*
 * Exercises the recolouring screen from choosing a picture to saving the result, with the colour
 * and save dialogs replaced by callbacks. Loading, processing and saving each finish after the
 * call that starts them, so the tests call Screen::idle() between steps. The steps depend on each
 * other: saving needs a processed result, and a new input throws the old result away. Failures are
 * checked as carefully as successes, because a failed save must leave neither a file nor a history
 * entry.
 */
#include "ui/image_recolor_view.h"

#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "tools/history.h"
#include "ui/theme.h"
#include "ui/widgets/image_preview.h"
#include "ui/widgets/status_line.h"

#include <QComboBox>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include <gtest/gtest.h>

namespace {

struct Screen {
    ImageRecolorView view;
    QString navigated;
    QString save_to;
    Screen() : view(nullptr, [this](const QString &id) { navigated = id; })
    {
        view.resize(960, 680);
        // save_to is read when the dialog would open, so a test can change the answer between
        // saves. Left empty, it acts as a cancelled dialog.
        view.choose_save_path = [this](QWidget *, const QString &) { return save_to; };
    }
    // Call it after starting a step, because a view that is not busy satisfies it at once.
    bool idle() { return test_env::wait_until([this] { return !view.busy(); }, 20000); }
};

QString icon_file(const QString &name, const QColor &colour = QColor(20, 20, 20))
{
    const QString path = image_fixtures::home_file(name);
    image_fixtures::icon(96, colour).save(path);
    return path;
}

} // namespace

TEST(ImageRecolorView, GuardsWithoutInputOrResult)
{
    Screen s;
    s.view._process();
    EXPECT_EQ(s.view.status()->text(), "Escolha uma imagem primeiro.");
    EXPECT_EQ(s.view.status()->colour(), "orange");
    // No input was chosen either, but saving complains about the missing result, which is what it
    // checks.
    s.view._save_as();
    EXPECT_EQ(s.view.status()->text(), "Processe a imagem primeiro.");
    EXPECT_EQ(s.view.file_label()->text(), "Nenhuma selecionada");
    EXPECT_EQ(s.view.target_code()->text(), "#FFFFFF");
    EXPECT_EQ(s.view.mode_combo()->currentText(), "🎨 Tinta (recolore tudo)");
}

TEST(ImageRecolorView, ReplaceGroupOnlyInReplaceMode)
{
    Screen s;
    auto &v = s.view;
    EXPECT_TRUE(v.replace_group()->isHidden());
    // Modes are picked by position: 1 is the replace mode, while 0 and 2 keep its group hidden.
    v.mode_combo()->setCurrentIndex(1);
    EXPECT_FALSE(v.replace_group()->isHidden());
    EXPECT_EQ(v.tolerance_label()->text(), "10%  (preciso)");
    v.tolerance_slider()->setValue(31);
    EXPECT_EQ(v.tolerance_label()->text(), "31%  (amplo)");
    v.mode_combo()->setCurrentIndex(2);
    EXPECT_TRUE(v.replace_group()->isHidden());
}

TEST(ImageRecolorView, ShortcutsAndColourChooser)
{
    Screen s;
    auto &v = s.view;
    auto *red = v.findChild<QPushButton *>("shortcut_Vermelho");
    ASSERT_NE(red, nullptr);
    red->click();
    EXPECT_EQ(v.target_code()->text(), "#E74C3C");
    QString asked;
    // The chooser must open on the colour in use, here the red just set by the shortcut.
    // QColor::name() writes it in lower case, while the label beside the swatch uses upper case.
    v.choose_color = [&](QWidget *, const QColor &initial, const QString &title) {
        asked = title + " " + initial.name();
        return QColor(31, 111, 235);
    };
    // The destination swatch is the first colour button after the mode box.
    for (auto *b : v.findChildren<QPushButton *>())
        if (b->size() == QSize(40, 32) && b->isVisibleTo(&v)) {
            b->click();
            break;
        }
    EXPECT_EQ(asked, "Escolher cor destino #e74c3c");
    EXPECT_EQ(v.target_code()->text(), "#1F6FEB");
}

// Choose, apply, save as JPEG: previews, history, "Abrir pasta".
TEST(ImageRecolorView, ApplyAndSave)
{
    Screen s;
    auto &v = s.view;
    const QString src = icon_file("ícones/logo.png");
    v._set_input(src);
    ASSERT_TRUE(s.idle());
    EXPECT_EQ(v.file_label()->text(), "logo.png");
    EXPECT_TRUE(v.source_preview()->has_image());
    EXPECT_FALSE(v.result_preview()->has_image());

    v._set_target(QColor(39, 174, 96));
    v._process();
    ASSERT_TRUE(s.idle());
    EXPECT_EQ(v.status()->text(), "✓ Preview gerado. Clique em Salvar como...");
    EXPECT_EQ(v.status()->colour(), "green");
    ASSERT_TRUE(v.result_preview()->has_image());
    // On the 96-pixel icon (48, 48) lies in the drawn shape and (1, 1) in the clear margin.
    // Tinting must give the exact target colour in the first and leave the second transparent.
    EXPECT_EQ(v.result().pixelColor(48, 48), QColor(39, 174, 96));
    EXPECT_EQ(v.result().pixelColor(1, 1).alpha(), 0);

    s.save_to = image_fixtures::home_file("saida/logo_verde.jpg");
    v._save_as();
    ASSERT_TRUE(s.idle());
    EXPECT_EQ(v.status()->text(), "✓ Salvo: logo_verde.jpg");
    EXPECT_FALSE(v.open_button()->isHidden());
    const QImage saved = QImageReader(s.save_to).read();
    EXPECT_GE(saved.pixelColor(1, 1).red(), 250); // transparent → white
    // JPEG is lossy, so the green of 174 may come back anywhere from 168 to 180.
    EXPECT_NEAR(saved.pixelColor(48, 48).green(), 174, 6);
    const auto entries = history::get_all();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].tool, "Recolorir Imagem");
    EXPECT_EQ(entries[0].path, s.save_to);

    for (const char *mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(&v, QString("image_recolor_%1").arg(mode));
    }
    // The loop ended on the light theme, which is why these two pictures are named light.
    v.mode_combo()->setCurrentIndex(1);
    test_env::render_png(&v, "image_recolor_replace_light");
    v.resize(760, 540);
    test_env::render_png(&v, "image_recolor_small_light");
    theme::apply("dark");
}

// A failed save is an error, not a success: no "✓", no history entry.
TEST(ImageRecolorView, FailedSavesAreErrors)
{
    Screen s;
    auto &v = s.view;
    v._set_input(icon_file("a.png"));
    ASSERT_TRUE(s.idle());
    v._process();
    ASSERT_TRUE(s.idle());

    const auto locked = test_env::home() / "trancada";
    std::filesystem::create_directories(locked);
    image_fixtures::ReadOnlyDir lock(locked);
    // Without a lock that really holds, the second save would succeed and the test would prove
    // nothing.
    ASSERT_TRUE(lock.effective());
    // Two different causes of failure: an extension with no image format behind it, and a folder
    // that refuses new files.
    for (const QString &target : {image_fixtures::home_file("a_recolorida.xyz"), QString::fromStdString((locked / "a.png").string())}) {
        SCOPED_TRACE(target.toStdString());
        s.save_to = target;
        v._save_as();
        ASSERT_TRUE(s.idle());
        EXPECT_TRUE(v.status()->text().startsWith("Erro: ")) << v.status()->text().toStdString();
        EXPECT_EQ(v.status()->colour(), "red");
        EXPECT_FALSE(QFileInfo::exists(target));
        EXPECT_TRUE(v.open_button()->isHidden());
    }
    EXPECT_TRUE(history::get_all().isEmpty());
    // Cancelling the dialog does nothing.
    s.save_to.clear();
    v._save_as();
    // The previous error is still on display, which shows that the cancelled save did not touch
    // the status line.
    EXPECT_TRUE(v.status()->text().startsWith("Erro: "));
}

TEST(ImageRecolorView, NewInputDiscardsTheResultAndBadFilesSayWhy)
{
    Screen s;
    auto &v = s.view;
    v._set_input(icon_file("um.png"));
    ASSERT_TRUE(s.idle());
    v._process();
    ASSERT_TRUE(s.idle());
    v._set_input(icon_file("dois.png"));
    ASSERT_TRUE(s.idle());
    EXPECT_FALSE(v.result_preview()->has_image());
    // The earlier result must be gone from the view and not just from the preview, or this would
    // save um.png's colours under the new input.
    v._save_as();
    EXPECT_EQ(v.status()->text(), "Processe a imagem primeiro.");

    const QString bad = image_fixtures::home_file("falsa.png");
    test_env::write_file(bad.toStdString(), "não sou png");
    v._set_input(bad);
    ASSERT_TRUE(s.idle());
    EXPECT_TRUE(v.status()->text().startsWith("Erro abrindo imagem: ")) << v.status()->text().toStdString();
    EXPECT_EQ(v.status()->colour(), "red");
    // The unreadable file stays selected, so processing tries it and reports an error instead of
    // asking for an image.
    v._process();
    ASSERT_TRUE(s.idle());
    EXPECT_TRUE(v.status()->text().startsWith("Erro: ")) << v.status()->text().toStdString();
}
