/*
 * Drives the photo slideshow screen and its script assistant through their widgets, with a fake
 * server answering for the AI providers. The tests put lambdas into the view's hooks
 * (choose_photos, choose_save_path, open_file), click buttons, then read back labels, status text
 * and colour. Thumbnails, AI replies and rendering finish later, so tests poll with wait_until
 * before checking their results. The theme and the status bus log outlive a single test, so the
 * base fixture resets both first. The longest test follows one script from the prompt, through
 * speech, to a finished video file.
 */
#include "ui/slideshow_view.h"

#include "app/app.h"
#include "support/fake_ai_server.h"
#include "support/media_fixtures.h"
#include "support/status_bus_log.h"
#include "support/test_env.h"
#include "tools/config.h"
#include "tools/converter.h"
#include "tools/history.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"
#include "ui/script_assistant.h"
#include "ui/theme.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using media_fixtures::ScopedTmpDir;

using test_env::bus_messages;

namespace {

// fromStdString reads the bytes as UTF-8, which matters here because some test paths have accents,
// such as "Vídeos/aniversário.mp4".
QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// Writes a plain JPEG, creating its folder if needed, and returns the path in the form the view
// takes. The save is checked with EXPECT because gtest's ASSERT macros only work in functions that
// return void.
QString photo(const fs::path &file, const QColor &colour, QSize size = {800, 600})
{
    fs::create_directories(file.parent_path());
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    EXPECT_TRUE(image.save(q(file), "JPEG"));
    return q(file);
}

QStringList combo_items(const QComboBox *combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

// Reduces the view's items to file names in list order. Duplicates are kept, so a comparison
// checks both the order and the repeats.
QStringList names(const SlideshowView &v)
{
    QStringList list;
    for (const QString &p : v.items())
        list << QFileInfo(p).fileName();
    return list;
}

// A null button fails the test but returns only from this helper; the calling test carries on with
// its next line.
void click(QPushButton *button)
{
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    // Row actions are queued, and so is the showing of the rebuilt rows.
    QApplication::processEvents();
    // The first pass runs the queued row action, which rebuilds the rows; the second handles what
    // that rebuild queued. With one pass, a following row_button check could meet rows not shown
    // yet.
    QApplication::processEvents();
}

class SlideshowViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log is shared by the tests in this process, so messages from an earlier one could
        // otherwise satisfy a contains() check.
        bus_messages().clear();
        theme::apply("dark");
    }
    fs::path home = test_env::home();
    // Generated files such as the narration audio go under this folder; the narrated video test
    // compares their path with tmp.work_dir().
    ScopedTmpDir tmp{test_env::home() / "tmp"};
};

TEST_F(SlideshowViewTest, StartsEmptyWithTheDefaultChoices)
{
    SlideshowView v;
    int dialogs = 0;
    // An empty path stands for a cancelled dialog. The counter tells "refused before asking" from
    // "asked and cancelled".
    v.choose_save_path = [&](QWidget *) {
        ++dialogs;
        return QString();
    };
    EXPECT_EQ(v.count_label()->text(), "Nenhuma foto");
    EXPECT_EQ(combo_items(v.size_combo()), (QStringList{"Reels / TikTok / Stories (9:16)", "Quadrado (1:1)",
                                                        "YouTube / TV (16:9)"}));
    EXPECT_EQ(v.size_combo()->currentText(), "Reels / TikTok / Stories (9:16)");
    EXPECT_EQ(v.transition_combo()->count(), 10);
    EXPECT_EQ(v.transition_combo()->currentText(), "Fade (suave)");
    EXPECT_EQ(combo_items(v.per_image_combo()),
              (QStringList{"Rápido (1,5s por foto)", "Normal (2,5s por foto)", "Lento (4s por foto)"}));
    EXPECT_EQ(v.per_image_combo()->currentText(), "Normal (2,5s por foto)");
    EXPECT_TRUE(v.zoom_box()->isChecked());
    EXPECT_EQ(v.music_label()->text(), "Sem música");
    EXPECT_EQ(v.narration_label()->text(), "Sem narração");
    // The view is never shown in this test, so isVisible() would be false whatever the box's own
    // state. isVisibleTo() asks whether it would appear if the view did.
    EXPECT_FALSE(v.fit_box()->isVisibleTo(&v));
    EXPECT_NE(test_env::label_with_text(v.list(), "Clique em “➕ Adicionar fotos” para começar.\n"
                                                  "Você pode escolher várias de uma vez."),
              nullptr);

    // With no photos the click must stop at the warning, before the save dialog: dialogs is still
    // 0 below.
    click(v.generate_button());
    EXPECT_EQ(v.status()->text(), "Adicione pelo menos uma foto.");
    EXPECT_EQ(v.status()->colour(), "orange");
    EXPECT_EQ(dialogs, 0);

    // A cancelled save dialog starts nothing.
    v.add_items({photo(home / "a.jpg", Qt::red)});
    click(v.generate_button());
    EXPECT_EQ(dialogs, 1);
    EXPECT_FALSE(v.busy());
    EXPECT_EQ(v.generate_button()->text(), "🎬  Gerar vídeo");
}

// The list: duplicates allowed, ▲ ▼ ✕ per row, thumbnails made off the
// interface thread ("Limpar tudo" keeps the music and the narration).
TEST_F(SlideshowViewTest, TheOrderOfThePhotos)
{
    SlideshowView v;
    v.resize(1000, 700);
    // The row button checks below use isVisible(), which is true only for widgets inside a shown
    // window.
    v.show();
    const QString a = photo(home / "Fotos/praia.jpg", Qt::blue, {1200, 600});
    const QString b = photo(home / "Fotos/bolo.jpg", Qt::yellow);
    ASSERT_TRUE(media_fixtures::silent_video(home / "Fotos/clipe.mp4", 1));
    // The same photo is picked twice and a video is mixed in, so the list has to work by position
    // and cope with an item that has no picture.
    v.choose_photos = [&](QWidget *) { return QStringList{a, b, a, q(home / "Fotos/clipe.mp4")}; };
    click(v.add_button());
    EXPECT_EQ(names(v), (QStringList{"praia.jpg", "bolo.jpg", "praia.jpg", "clipe.mp4"}));
    EXPECT_EQ(v.count_label()->text(), "4 fotos");
    // Waits for "known" and not for a picture: the video's thumbnail stays null, so waiting for a
    // non-null one would time out.
    ASSERT_TRUE(test_env::wait_until([&] {
        return v.thumbnail_known(a) && v.thumbnail_known(b) && v.thumbnail_known(q(home / "Fotos/clipe.mp4"));
    }));
    // Thumbnails keep their proportions at 64 pixels wide: 1200x600 becomes 64x32, and 800x600
    // becomes 64x48.
    EXPECT_EQ(v.thumbnail(a).size(), QSize(64, 32));
    EXPECT_EQ(v.thumbnail(b).size(), QSize(64, 48));
    EXPECT_TRUE(v.thumbnail(q(home / "Fotos/clipe.mp4")).isNull()) << "a video has no thumbnail";

    // row_button takes the row, then the button: 0 is ▲, 1 is ▼ and 2 is ✕.
    EXPECT_FALSE(v.row_button(0, 0)->isVisible()) << "no ▲ on the first row";
    EXPECT_FALSE(v.row_button(3, 1)->isVisible()) << "no ▼ on the last row";
    click(v.row_button(1, 0));
    EXPECT_EQ(names(v), (QStringList{"bolo.jpg", "praia.jpg", "praia.jpg", "clipe.mp4"}));
    // Row 2 is the second praia.jpg. Moving it down swaps it with the clip; a lookup by path would
    // find the first copy in row 1 and leave the names as they were.
    click(v.row_button(2, 1));
    EXPECT_EQ(names(v), (QStringList{"bolo.jpg", "praia.jpg", "clipe.mp4", "praia.jpg"}));
    click(v.row_button(0, 2));
    EXPECT_EQ(names(v), (QStringList{"praia.jpg", "clipe.mp4", "praia.jpg"}));
    EXPECT_EQ(v.count_label()->text(), "3 fotos");
    // This test creates neither the music file nor the narration file: attaching them only has to
    // store the path and show the file name.
    v.set_music(q(home / "trilha.mp3"));
    EXPECT_EQ(v.music_label()->text(), "🎵 trilha.mp3");
    v.attach_narration(q(home / "tmp/narracao/tts_Kore_20250314_101500.wav"));
    EXPECT_EQ(v.narration_label()->text(), "🔊 tts_Kore_20250314_101500.wav");
    EXPECT_TRUE(v.fit_box()->isVisibleTo(&v));
    EXPECT_TRUE(v.fit_box()->isChecked());
    // Attaching the narration has just revealed the fit box, so pending layout events must run
    // before the pictures are taken and positions measured.
    QApplication::processEvents();
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(&v, "slideshow_list_" + mode);
    }
    // The columns line up from row to row, with or without a thumbnail and
    // whichever arrows a row has.
    const auto x_of = [&v](QWidget *w) { return w->mapTo(&v, QPoint(0, 0)).x(); };
    // Three rows are left, with the clip in the middle: row 0 hides ▲, row 2 hides ▼ and row 1 has
    // no thumbnail. Hidden arrows must still hold their place for the columns to match.
    for (int b = 0; b < 3; ++b)
        for (int row = 1; row < 3; ++row)
            EXPECT_EQ(x_of(v.row_button(row, b)), x_of(v.row_button(0, b))) << "row " << row << ", button " << b;
    theme::apply("dark");

    click(v.clear_button());
    EXPECT_TRUE(v.items().isEmpty());
    EXPECT_EQ(v.count_label()->text(), "Nenhuma foto");
    EXPECT_EQ(v.music(), q(home / "trilha.mp3"));
    EXPECT_FALSE(v.narration().isEmpty());
    click(v.music_clear_button());
    EXPECT_EQ(v.music_label()->text(), "Sem música");
    EXPECT_TRUE(v.music().isEmpty());
    v.choose_photos = [&](QWidget *) { return QStringList{b}; };
    click(v.add_button());
    EXPECT_EQ(v.count_label()->text(), "1 foto");
}

class SlideshowAssistantTest : public SlideshowViewTest {
protected:
    void SetUp() override
    {
        // This override replaces the base SetUp, so the base has to be called here or the log and
        // theme would not be reset.
        SlideshowViewTest::SetUp();
        fake.use_in_settings();
    }
    FakeAiServer fake;
};

// The checks made before anything is sent, in the assistant's own status.
TEST_F(SlideshowAssistantTest, MissingKeysAndTextsAreCaughtBeforeSending)
{
    SlideshowView v;
    v.open_assistant();
    ScriptAssistant *a = v.assistant();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->windowTitle(), "Assistente de Roteiro com IA");
    EXPECT_EQ(test_env::unnamed_controls(a), "");
    EXPECT_EQ(a->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(combo_items(a->kind_combo()).first(), "Homenagem / história de vida");
    EXPECT_EQ(combo_items(a->thinker_combo()), (QStringList{"Gemini (grátis)", "ChatGPT (OpenAI)", "Claude (Anthropic)"}));
    EXPECT_EQ(a->scenes_combo()->currentText(), "8");
    EXPECT_EQ(a->voice_combo()->currentText(), "Zephyr  —  Brilhante");
    // With the Claude key set, the second case gets past the key check and reaches the blank name.
    // The ChatGPT and Gemini keys are still unset for the cases that expect them missing.
    config::set_value(settings::ANTHROPIC_API_KEY, QString(FakeAiServer::ANTHROPIC_KEY));

    const struct {
        std::function<void()> act;
        const char *message;
    } cases[] = {
        {[&] { a->thinker_combo()->setCurrentIndex(1); click(a->write_button()); },
         "Configure a chave de ChatGPT (OpenAI) em ⚙️ Configurações."},
        {[&] { a->thinker_combo()->setCurrentIndex(2); a->about_edit()->setText("   "); click(a->write_button()); },
         "Conte ao menos sobre quem é o vídeo."},
        {[&] { a->script_edit()->setPlainText("  \n "); click(a->narrate_button()); },
         "Gere ou escreva o roteiro primeiro."},
        // A script written with Claude still needs the Gemini key for the voice.
        {[&] { a->script_edit()->setPlainText("Era uma vez."); click(a->narrate_button()); },
         "A narração em voz usa o Gemini — configure a chave do Gemini em ⚙️ Configurações."},
        {[&] {
             // With the Gemini key now set, only the script can be refused. It holds just a scene
             // heading and photo hints, which are not spoken, so nothing is left to narrate.
             config::set_value(settings::GEMINI_API_KEY, QString(FakeAiServer::GEMINI_KEY));
             a->script_edit()->setPlainText("[CENA 1 — Abertura] (foto sugerida: bebê)\n(foto sugerida: praia)");
             click(a->narrate_button());
         },
         "Não achei texto de narração no roteiro."},
    };
    // The cases run in order on one window and build on each other: provider, keys and texts carry
    // over, so reordering them changes which check fires first.
    for (const auto &c : cases) {
        // Clears the last message, so a case that reports nothing cannot pass on old text.
        a->status()->show_status(QString());
        c.act();
        EXPECT_EQ(a->status()->text(), c.message);
        EXPECT_EQ(a->status()->colour(), "orange");
    }
    EXPECT_EQ(fake.requests().size(), 0u);
    EXPECT_TRUE(v.narration().isEmpty());

    // A refusal of the provider shows its message as it came.
    a->thinker_combo()->setCurrentIndex(2);
    a->about_edit()->setText("Zuzi");
    // Queues a single overloaded reply. The blank name was replaced just above, so this request
    // does go out and comes back as a 529.
    fake.enqueue("anthropic.messages", {{"preset", "anthropic_overloaded"}});
    click(a->write_button());
    ASSERT_TRUE(test_env::wait_until([&] { return !a->writing(); }));
    EXPECT_EQ(a->status()->text(), "Erro: Claude recusou (529). Verifique a chave/créditos da Anthropic.");
    EXPECT_EQ(a->status()->colour(), "red");

    // "Só usar o texto" keeps the text and closes the window, with no narration.
    a->script_edit()->setPlainText("Roteiro que eu mesmo escrevi.");
    click(a->text_only_button());
    EXPECT_FALSE(a->isVisible());
    EXPECT_EQ(v.script(), "Roteiro que eu mesmo escrevi.");
    EXPECT_EQ(v.status()->text(), "Roteiro salvo. Organize as fotos seguindo as cenas sugeridas.");
    EXPECT_EQ(v.status()->colour(), "green");
    EXPECT_TRUE(v.narration().isEmpty());
    EXPECT_FALSE(v.fit_box()->isVisibleTo(&v));
}

// A new user builds a vertical slideshow with transitions, music and an
// AI-written, AI-spoken narration, the photos stretched over it.
TEST_F(SlideshowAssistantTest, FromScriptToNarratedVideo)
{
    // Two keys are needed: ChatGPT writes the script in this test, while the voice comes from
    // Gemini.
    config::set_value(settings::GEMINI_API_KEY, QString(FakeAiServer::GEMINI_KEY));
    config::set_value(settings::OPENAI_API_KEY, QString(FakeAiServer::OPENAI_KEY));
    // The reply mixes spoken lines with headings, a voice direction and photo hints, to check
    // below that only the spoken words reach the speech request. The fake speech lasts 6 seconds,
    // which sets the video length checked at the end.
    fake.set({{"reply_text", "[CENA 1 — Abertura] (foto sugerida: bolo)\n(voz suave) Hoje é dia de festa!\n"
                             "[CENA 2 — Família]\nObrigado por tudo, Zuzi. (foto sugerida: abraço)"},
              {"tts_seconds", 6.0}});
    App app;
    app.resize(1180, 720);
    app.show();
    app.navigate("slideshow");
    auto *v = qobject_cast<SlideshowView *>(app.view("slideshow"));
    ASSERT_NE(v, nullptr);
    QStringList opened;
    // Records the path instead of opening the finished video in another program.
    v->open_file = [&](const QString &path) { opened << path; };
    const fs::path out = home / "Vídeos/aniversário.mp4";
    fs::create_directories(out.parent_path());
    QStringList asked;
    v->choose_save_path = [&](QWidget *) {
        asked << "Salvar vídeo";
        return q(out);
    };
    v->add_items({photo(home / "Fotos/1.jpg", Qt::darkGray), photo(home / "Fotos/2.jpg", Qt::gray),
                  photo(home / "Fotos/3.jpg", Qt::lightGray)});
    ASSERT_TRUE(media_fixtures::tone(home / "Música/trilha.wav", 30));
    v->set_music(q(home / "Música/trilha.wav"));

    click(v->assistant_button());
    ScriptAssistant *a = v->assistant();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->isVisible());
    a->kind_combo()->setCurrentText("Aniversário");
    a->tone_combo()->setCurrentText("Alegre e leve");
    a->about_edit()->setText("  Zuzilene (Zuzi)  ");
    a->facts_edit()->setPlainText("60 anos, 3 netos");
    a->thinker_combo()->setCurrentIndex(1);
    a->scenes_combo()->setCurrentText("5");
    // No events processed before the check: the fake answers at once.
    QTest::mouseClick(a->write_button(), Qt::LeftButton);
    EXPECT_TRUE(a->script_edit()->toPlainText().isEmpty());
    ASSERT_TRUE(test_env::wait_until([&] { return !a->writing(); }));
    EXPECT_EQ(a->status()->text(), "✓ Roteiro pronto! Edite à vontade e depois gere a narração.");
    EXPECT_TRUE(a->script_edit()->toPlainText().startsWith("[CENA 1 — Abertura]"));
    const auto chat = fake.requests("openai.chat");
    ASSERT_EQ(chat.size(), 1u);
    // The name was typed with spaces around it and must arrive trimmed; the scene count chosen as
    // the text "5" must arrive as the number 5.
    EXPECT_EQ(chat[0]["body"]["messages"][0]["content"],
              roteiro::_prompt("Aniversário", "Zuzilene (Zuzi)", "60 anos, 3 netos", "Alegre e leve", 5).toStdString());
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(a, "slideshow_assistant_" + mode);
    }
    theme::apply("dark");

    a->voice_combo()->setCurrentText("Puck  —  Animada");
    // No events processed before the checks: the fake's quick reply could
    // otherwise end the request first.
    QTest::mouseClick(a->narrate_button(), Qt::LeftButton);
    EXPECT_FALSE(a->narrate_button()->isEnabled());
    EXPECT_EQ(a->narrate_button()->text(), "⏳  Gerando voz...");
    ASSERT_TRUE(test_env::wait_until([&] { return !a->speaking(); }));
    EXPECT_EQ(a->status()->text(), "✓ Narração pronta e adicionada ao vídeo! Pode fechar esta janela.");
    EXPECT_TRUE(a->isVisible()) << "the window stays open";
    EXPECT_EQ(a->narrate_button()->text(), "🔊  Gerar narração em voz e usar no vídeo");
    const auto speech = fake.requests("gemini.generate");
    ASSERT_EQ(speech.size(), 1u);
    // Of the four script lines, both "[CENA ...]" headings disappear, as do "(voz suave)" and the
    // photo hints, leaving two lines of speech.
    EXPECT_EQ(speech[0]["body"]["contents"][0]["parts"][0]["text"], "Hoje é dia de festa!\nObrigado por tudo, Zuzi.");
    // Only the part of "Puck  —  Animada" before the dash is sent as the voice name.
    EXPECT_EQ(speech[0]["body"]["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"],
              "Puck");
    const QString narration = v->narration();
    EXPECT_TRUE(narration.startsWith(q(tmp.work_dir() / "narracao/tts_Puck_"))) << narration.toStdString();
    EXPECT_EQ(v->narration_label()->text(), "🔊 " + QFileInfo(narration).fileName());
    EXPECT_TRUE(v->fit_box()->isVisibleTo(v));
    a->close();

    click(v->generate_button());
    EXPECT_EQ(asked, QStringList{"Salvar vídeo"});
    EXPECT_FALSE(v->generate_button()->isEnabled());
    EXPECT_EQ(v->generate_button()->text(), "⏳  Gerando...");
    click(v->generate_button()); // does nothing while rendering
    EXPECT_EQ(asked.size(), 1);
    // A real render runs here, so the limit is raised to 240000 ms, four minutes.
    ASSERT_TRUE(test_env::wait_until([&] { return !v->busy(); }, 240000));
    EXPECT_EQ(v->status()->text(), "✓ Vídeo pronto: aniversário.mp4");
    EXPECT_EQ(v->status()->colour(), "green");
    EXPECT_EQ(v->generate_button()->text(), "🎬  Gerar vídeo");
    EXPECT_EQ(opened, QStringList{q(out)});
    const auto entries = history::get_all();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].tool, "Vídeo de fotos");
    EXPECT_EQ(entries[0].path, q(out));
    EXPECT_TRUE(bus_messages().contains("gray|Fotos → Vídeo: Preparando...")) << bus_messages().join("\n").toStdString();
    EXPECT_TRUE(bus_messages().filter(QRegularExpression("^gray\\|Fotos → Vídeo: Gerando vídeo\\.\\.\\. \\d+%$")).size()
                > 0);

    // Three photos fitted to 6 s of speech: (6.5 + 2 × 0.7) / 3 s each, a
    // 6.5-second vertical picture, with the narration over the music.
    const QString report = media_fixtures::report(out);
    EXPECT_TRUE(report.contains("1080x1920")) << report.toStdString();
    EXPECT_TRUE(report.contains("Audio: aac")) << report.toStdString();
    // Each photo lasts 7.9 / 3, about 2.63 s, and two 0.7 s overlaps bring 7.9 s down to 6.5 s.
    // The unfitted 2.5 s per photo would give 7.5 - 1.4 = 6.1 s, outside the 0.1 tolerance. An
    // unreadable duration counts as 0 and fails too.
    EXPECT_NEAR(converter::_parse_duration(report).value_or(0), 6.5, 0.1);
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(v, "slideshow_done_" + mode);
    }
    theme::apply("dark");
}

TEST_F(SlideshowViewTest, RenderingFailuresAreTranslated)
{
    SlideshowView v;
    // The folder sem_pasta is never created, so the job starts and then fails. The error must name
    // the folder, not the file, and leave no history entry.
    v.choose_save_path = [&](QWidget *) { return q(home / "sem_pasta/x.mp4"); };
    v.add_items({photo(home / "a.jpg", Qt::red)});
    click(v.generate_button());
    ASSERT_TRUE(test_env::wait_until([&] { return !v.busy(); }));
    EXPECT_EQ(v.status()->text(), "A pasta de destino não existe: " + q(home / "sem_pasta"));
    EXPECT_EQ(v.status()->colour(), "red");
    EXPECT_TRUE(history::get_all().isEmpty());
}

// Draws the same empty view in both themes and compares the pair, switching the theme while the
// view is already on screen.
TEST_F(SlideshowViewTest, ThemesRenderEmptyScreen)
{
    SlideshowView v;
    v.resize(1000, 700);
    v.show();
    theme::apply("dark");
    const QImage dark = test_env::render_png(&v, "slideshow_empty_dark");
    theme::apply("light");
    const QImage light = test_env::render_png(&v, "slideshow_empty_light");
    theme::apply("dark");
    test_env::expect_theme_pair(dark, light);
}

} // namespace
