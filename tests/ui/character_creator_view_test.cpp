/*
 * Drives the character creation screen through its own buttons, with a fake AI server in place of
 * the real service and hooks in place of the file choosers, the confirmation and the folder
 * opener. The first test follows one character from video to reference frames, generated images,
 * saved list, use in the video screen and deletion, so each stage needs what the stage before it
 * left. The second covers the photo limit and two failures. Long work ends some time after the
 * click, so the tests wait for a button or the list before they read results.
 */
#include "ui/character_creator_view.h"

#include "support/fake_ai_server.h"
#include "support/image_fixtures.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "tools/character_creator.h"
#include "tools/character_store.h"
#include "tools/config.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"
#include "ui/theme.h"
#include "ui/video_gen_view.h"
#include "ui/widgets/reference_strip.h"
#include "ui/widgets/status_line.h"
#include "ui/widgets/thumbnail.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// An ASSERT here returns from this helper alone: the calling test goes on with the failure
// recorded. Events are processed after the click so that work it queued has a chance to run before
// the caller looks.
void click(QPushButton *button)
{
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    QApplication::processEvents();
}

// Members are destroyed in reverse order, so the view goes before the fake server it was using.
// The view is also built before SetUp runs, which means the theme and the fake's settings are
// applied when it already exists.
class CharacterCreatorViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        theme::apply("dark");
        fake.use_in_settings();
        v.resize(1000, 1100);
        v.reveal = [this](const QString &path) { revealed << path; };
        // Records the question as title|text and replies with the current value of answer, read at
        // each call, so a test can switch between refusing and accepting.
        v.confirm = [this](QWidget *, const QString &title, const QString &text) {
            asked << title + "|" + text;
            return answer;
        };
    }
    FakeAiServer fake;
    CharacterCreatorView v;
    QStringList revealed;
    QStringList asked;
    bool answer = true;
};

} // namespace

TEST_F(CharacterCreatorViewTest, AVideoBecomesASavedCharacterThatTheVideoScreenCanUseAndDelete)
{
    ASSERT_TRUE(test_env::wait_until([&] { return !v.listing(); }));
    EXPECT_NE(test_env::label_with_text(v.character_list(), "Nenhum personagem ainda — crie o primeiro acima."),
              nullptr);

    // The sharp stretch of the video gives the first reference.
    const fs::path video = test_env::home() / "pessoa.mp4";
    // Twelve seconds at 10 frames a second give 120 frames; the blur is on while t < 6, so only
    // the second half is sharp.
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=480x360:rate=10:d=12", "-vf",
                                        "boxblur=8:enable='lt(t,6)'", "-pix_fmt", "yuv420p"},
                                       video));
    v.choose_video = [&](QWidget *) { return QString::fromStdString(video.string()); };
    click(v.video_button());
    EXPECT_FALSE(v.video_button()->isEnabled());
    ASSERT_TRUE(test_env::wait_until([&] { return v.video_button()->isEnabled(); }, 60000));
    EXPECT_EQ(v.extract_status()->text(), "✓ 6 frames do rosto extraídos. Remova os ruins clicando no ✕.");
    ASSERT_EQ(v.refs().size(), 6);
    ASSERT_TRUE(test_env::wait_until([&] { return v.reference_strip()->settled(); }));
    EXPECT_TRUE(v.reference_strip()->thumbnail(0)->has_picture());
    // Index 5 is the last of the six, so the first frame stays first for the checks further down.
    click(v.reference_strip()->remove_button(5));
    QApplication::processEvents();
    EXPECT_EQ(v.refs().size(), 5);

    // The checks before any request, in order.
    click(v.generate_button());
    EXPECT_EQ(v.generate_status()->text(), "Dê um nome ao personagem.");
    v.name_entry()->setText("Ana");
    click(v.generate_button());
    EXPECT_EQ(v.generate_status()->text(), "Configure a chave Gemini em ⚙️ Configurações.");
    config::set_value(settings::GEMINI_API_KEY, QString(FakeAiServer::GEMINI_KEY));
    for (const auto &pose : character_creator::ANGLES)
        v.pose_box(QString::fromUtf8(pose.label))->setChecked(false);
    for (const auto &pose : character_creator::EXPRESSIONS)
        v.pose_box(QString::fromUtf8(pose.label))->setChecked(false);
    // Name and key are now set, so the empty choice of poses is the one thing left to refuse.
    click(v.generate_button());
    EXPECT_EQ(v.generate_status()->text(), "Escolha pelo menos um ângulo ou expressão.");
    EXPECT_EQ(v.generate_status()->colour(), "orange");
    EXPECT_TRUE(fake.requests("gemini.generate").empty());

    v.pose_box("3/4 esquerda")->setChecked(true);
    v.pose_box("sorrindo")->setChecked(true);
    click(v.generate_button());
    ASSERT_TRUE(test_env::wait_until([&] { return v.generate_button()->isEnabled(); }, 60000));
    EXPECT_EQ(v.generate_status()->text(), "✓ Personagem 'Ana' criado com 2 imagens!");
    // Five references remain, so six parts in the first request leave one besides the pictures.
    EXPECT_EQ(fake.requests("gemini.generate").at(0)["body"]["contents"][0]["parts"].size(), 6u);
    ASSERT_TRUE(test_env::wait_until([&] { return !v.listing() && v.listed() == QStringList{"Ana"}; }));
    ASSERT_TRUE(test_env::wait_until([&] {
        // The test never shows the view, so isVisible would be false; isVisibleTo asks whether the
        // widget would appear if the view did.
        auto *r = v.results()->findChild<widgets::Thumbnail *>("result_1");
        return r && r->has_picture() && r->parentWidget()->isVisibleTo(&v);
    }));
    EXPECT_NE(test_env::label_with_text(v.results(), "3/4 esquerda"), nullptr);
    EXPECT_NE(test_env::label_with_text(v.character_list(), "Ana  ·  2 imagens"), nullptr);

    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(&v, "character_creator_" + mode);
    }
    theme::apply("dark");
    // The small "↻" fits inside its 30 x 26 button.
    QStyleOptionButton option;
    // initFrom copies the widget's general state but not the button's text, which is set by hand
    // before the style is asked for the room left inside the button.
    option.initFrom(v.refresh_button());
    option.text = v.refresh_button()->text();
    const QRect inside = v.refresh_button()->style()->subElementRect(QStyle::SE_PushButtonContents, &option, v.refresh_button());
    EXPECT_LE(v.refresh_button()->fontMetrics().horizontalAdvance("↻"), inside.width());

    // The video screen offers it and takes its front view... which was not
    // drawn, so its first picture: the first reference frame.
    {
        VideoGenView video_view;
        video_view._use_character();
        ASSERT_TRUE(test_env::wait_until([&] { return video_view.character_picker() != nullptr; }));
        for (const QString mode : {"dark", "light"}) {
            theme::apply(mode);
            test_env::render_png(video_view.character_picker(), "video_gen_picker_" + mode);
        }
        theme::apply("dark");
        click(video_view.character_picker()->findChild<QPushButton *>("character_Ana"));
        ASSERT_TRUE(test_env::wait_until([&] { return video_view.ref_images().size() == 1; }));
        EXPECT_TRUE(video_view.ref_images()[0].endsWith("/characters/Ana/ref/ref_1.png"));
    }

    click(v.open_button("Ana"));
    EXPECT_EQ(revealed, QStringList{QString::fromStdString((character_store::characters_dir() / "Ana").string())});
    answer = false;
    click(v.delete_button("Ana"));
    QApplication::processEvents();
    EXPECT_EQ(asked, QStringList{"Excluir personagem|Excluir 'Ana' e todas as imagens dele?"});
    EXPECT_TRUE(character_store::_find_character("Ana").has_value());
    answer = true;
    click(v.delete_button("Ana"));
    ASSERT_TRUE(test_env::wait_until([&] { return !v.listing() && v.listed().isEmpty(); }));
    EXPECT_FALSE(fs::exists(character_store::characters_dir() / "Ana"));
}

// The photos chosen first must survive the failed video, and the last click uses them as
// references. Poses are left as the view sets them, so at least one must be ticked by default for
// that click to reach generation.
TEST_F(CharacterCreatorViewTest, PhotosAndFailures)
{
    QStringList photos;
    for (int i = 1; i <= 8; ++i) {
        photos << image_fixtures::home_file(QString("fotos/f%1.png").arg(i));
        ASSERT_TRUE(image_fixtures::photo(200, 200, i).save(photos.last()));
    }
    v.choose_photos = [&](QWidget *) { return photos; };
    click(v.photos_button());
    // Eight photos are offered and the first six, f1 to f6, are kept in order.
    EXPECT_EQ(v.refs(), photos.mid(0, 6));
    EXPECT_EQ(v.extract_status()->text(), "✓ 6 foto(s) selecionada(s).");

    const fs::path junk = test_env::home() / "ruim.mp4";
    test_env::write_file(junk, "não é vídeo");
    v.extract(QString::fromStdString(junk.string()));
    ASSERT_TRUE(test_env::wait_until([&] { return v.video_button()->isEnabled(); }, 30000));
    EXPECT_TRUE(v.extract_status()->text().startsWith("Erro: ")) << v.extract_status()->text().toStdString();
    EXPECT_EQ(v.extract_status()->colour(), "red");
    EXPECT_EQ(v.refs().size(), 6); // the photos stay

    // This key is set but is not the fake's, so it passes the check for a missing key and the
    // failure shows only after generation has been tried.
    config::set_value(settings::GEMINI_API_KEY, QString("AIzaChaveRecusada-000000000000"));
    v.name_entry()->setText("Beto");
    click(v.generate_button());
    ASSERT_TRUE(test_env::wait_until([&] { return v.generate_button()->isEnabled(); }, 60000));
    EXPECT_EQ(v.generate_status()->text(), "Erro: Nenhuma imagem foi gerada — verifique a chave Gemini/créditos.");
    EXPECT_EQ(v.generate_status()->colour(), "red");
}
