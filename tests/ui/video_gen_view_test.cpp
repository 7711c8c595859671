/*
 * Drives the AI video screen from an idea to one joined film, plus the window that turns a written
 * script into clips. FakeAiServer answers for Gemini and Kling and keeps each request, so a case
 * can check both what the user reads and what was sent. The scene cards carry the work from step
 * to step: the storyboard fills them, the stills need their prompts, the clips need their stills
 * and the join needs the clips. Each step is a click, a wait until the view is no longer busy,
 * then a look at statuses, files and history. A last case checks that the screens can be opened by
 * id.
 */
#include "ui/video_gen_view.h"

#include "app/view_factories.h"

#include "support/fake_ai_server.h"
#include "support/image_fixtures.h"
#include "support/media_fixtures.h"
#include "support/status_bus_log.h"
#include "support/test_env.h"
#include "tools/character_store.h"
#include "tools/config.h"
#include "tools/converter.h"
#include "tools/history.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"
#include "ui/theme.h"
#include "ui/video_gen_script_window.h"
#include "ui/widgets/reference_strip.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/status_line.h"
#include "ui/widgets/thumbnail.h"

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// Folder in which the stills and the script's clips are expected, compared as full paths below.
QString out_dir()
{
    return q(test_env::home() / "Documents" / "Kortavo" / "Vídeos IA");
}

// The storyboard in the form the text model returns it: one object per scene with a title, a
// prompt for the still and a prompt for the movement.
const char *const TWO_SCENES = R"({"scenes": [
  {"titulo": "Tênis na largada", "image_prompt": "a sneaker at dawn", "motion_prompt": "slow push in"},
  {"titulo": "Corrida", "image_prompt": "a runner in the city", "motion_prompt": "tracking shot"}]})";

// The relative path is resolved under the test's home folder. Saving is checked with EXPECT
// because GoogleTest's ASSERT macros return without a value and do not compile in a function that
// returns one.
QString photo(const QString &relative, int width = 640, int height = 360, unsigned seed = 1)
{
    const QString path = image_fixtures::home_file(relative);
    EXPECT_TRUE(image_fixtures::photo(width, height, seed).save(path));
    return path;
}

// A Gemini reply carrying one PNG, as the image models answer.
json image_reply()
{
    // The buffer writes straight into png, so the bytes can be encoded as soon as save() returns.
    // JSON cannot hold raw bytes, hence the base64.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image_fixtures::photo(1024, 576, 7).save(&buffer, "PNG");
    json part = {{"inlineData", {{"mimeType", "image/png"}, {"data", png.toBase64().toStdString()}}}};
    // json::array is written out because a one-element brace list in nlohmann::json can, depending
    // on the compiler, become the element itself instead of an array holding it.
    return {{"status", 200},
            {"body",
             {{"candidates",
               json::array({{{"content", {{"parts", json::array({part})}, {"role", "model"}}},
                             {"finishReason", "STOP"},
                             {"index", 0}}})},
              {"modelVersion", "gemini-3.1-flash-image"}}}};
}

// Requires an enabled button, since a click on a disabled one does nothing and the case would then
// fail somewhere less telling. A failed ASSERT here leaves this helper, not the case that called
// it. The events are run afterwards so that work posted by the click is delivered before the
// caller looks.
void click(QPushButton *button)
{
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    QApplication::processEvents();
}

// Gives the run up to a minute and returns false if it is still going. A click that started
// nothing also counts as idle, which is why callers check the status text as well.
bool idle(const VideoGenView &v)
{
    return test_env::wait_until([&] { return !v.busy(); }, 60000);
}

// Joins text and colour, as in "✓ imagem pronta|green", so one list comparison covers both for
// every card.
QStringList card_statuses(const VideoGenView &v)
{
    QStringList out;
    for (const auto &card : v.cards())
        out << card.status->text() + "|" + card.status->colour();
    return out;
}

// A saved character whose first pose is its front view.
void save_character(const QString &name)
{
    // photo() wants paths relative to the test home, while the store gives absolute ones, so the
    // home part is taken off first. Both pictures are on disk before write_meta records them.
    const fs::path folder = character_store::folder_for(name);
    const QString ref = photo(QString::fromStdString((folder / "ref" / "ref_1.png").lexically_relative(test_env::home()).string()));
    const QString front = photo(QString::fromStdString((folder / "angulo_frente.png").lexically_relative(test_env::home()).string()), 400, 400, 3);
    character_store::write_meta(folder, name, QDateTime::currentDateTime(), {ref}, {{"angulo_frente", front}});
}

// Shared setup: a server that lets every step succeed, and a view whose waits and file reveals are
// replaced. A case that wants a failure queues a reply or changes a setting on top of this.
class VideoGenViewTest : public ::testing::Test {
protected:
    // The view is a member and so already exists when this runs. The settings written here, and
    // the ones the cases change later, take effect because the view picks them up when a step
    // starts.
    void SetUp() override
    {
        theme::apply("dark");
        // The message log outlives a single case, so it is emptied to keep earlier lines out of
        // this one.
        test_env::bus_messages().clear();
        fake.use_in_settings();
        config::set_value(settings::GEMINI_API_KEY, QString(FakeAiServer::GEMINI_KEY));
        fake.set({{"reply_text", TWO_SCENES}});
        const fs::path clip = test_env::home() / "servidor" / "clipe.mp4";
        ASSERT_TRUE(media_fixtures::silent_video(clip, 1.0, 320, 240));
        // Every Kling job succeeds at its first status query and delivers this one-second clip.
        // The lengths expected of the joined films follow from that: one second per clip.
        fake.set({{"kling_video_file", clip.string()}, {"kling_statuses", json::array({"succeed"})}});
        // Polling goes on without its pauses, so the cases do not wait out real intervals.
        v.poll_sleeper = [](int) {};
        // Records the path in place of showing the file, which also lets a case count how often
        // that happened.
        v.reveal = [this](const QString &path) { revealed << path; };
        v.resize(1100, 900);
    }
    // Declared before the view, so it is destroyed after it and the server is still there while
    // the view shuts down.
    FakeAiServer fake;
    VideoGenView v;
    QStringList revealed;
};

} // namespace

TEST_F(VideoGenViewTest, IdeaBecomesStoryboardStillsClipsAndOneVideoWithACharacterAsReference)
{
    save_character("Alfa");
    // The saved character: its front view becomes the first reference.
    v._use_character();
    ASSERT_TRUE(test_env::wait_until([&] { return v.character_picker() != nullptr; }));
    // The picker names each button "character_" plus the saved name, which finds it without
    // depending on the label's wording.
    auto *choice = v.character_picker()->findChild<QPushButton *>("character_Alfa");
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(choice->text(), "🧑  Alfa  (1 imgs)");
    click(choice);
    ASSERT_TRUE(test_env::wait_until([&] { return v.ref_images().size() == 1; }));
    EXPECT_TRUE(v.ref_images()[0].endsWith("/characters/Alfa/angulo_frente.png"));
    EXPECT_EQ(v.status()->text(), "Personagem 'Alfa' adicionado como referência.");
    const QString product = photo("fotos/produto.png", 500, 500, 2);
    // The same file twice counts once: one reference from the character plus one product photo
    // makes two.
    v.add_references({product, product});
    ASSERT_EQ(v.ref_images().size(), 2);
    // The thumbnails are filled in after the references are added, so their pictures are looked at
    // only once the strip has settled.
    ASSERT_TRUE(test_env::wait_until([&] { return v.reference_strip()->settled(); }));
    EXPECT_TRUE(v.reference_strip()->thumbnail(0)->has_picture());
    EXPECT_EQ(v.reference_strip()->thumbnail(0)->pixmap().size(), QSize(44, 44));

    // The storyboard, from the example idea as it stands.
    v.scene_count()->set_value("2");
    click(v.storyboard_button());
    ASSERT_TRUE(idle(v));
    ASSERT_EQ(v.cards().size(), 2u);
    EXPECT_EQ(v.status()->text(), "Roteiro pronto: 2 cena(s). Edite os prompts se quiser e gere as imagens.");
    EXPECT_EQ(v.cards()[1].prompt->toPlainText(), "a runner in the city");
    EXPECT_EQ(test_env::unnamed_controls(&v), "") << "the scene cards";
    // Request 0 is the storyboard call, as nothing was asked of Gemini before it. Its text has to
    // carry the chosen number of scenes and end with the idea.
    const QString sent = QString::fromStdString(
        fake.requests("gemini.generate").at(0)["body"]["contents"][0]["parts"][0]["text"].get<std::string>());
    EXPECT_TRUE(sent.contains("crie um roteiro de 2 cena(s)"));
    EXPECT_TRUE(sent.endsWith(QString("Ideia do usuário: ") + VideoGenView::EXAMPLE_IDEA)) << sent.toStdString();

    // A run whose scene 1 is done and scene 2 still drawing when a new
    // storyboard replaces the cards: nothing of it may reach the new cards.
    fake.enqueue("gemini.generate", image_reply(), video_gen::IMAGE_MODELS[0]);
    // The second still hangs for 30 seconds, which keeps the run open while the cards are swapped
    // and still fits in the minute that idle() allows.
    fake.enqueue("gemini.generate", {{"behaviour", "hang"}, {"seconds", 30}}, video_gen::IMAGE_MODELS[0]);
    click(v.images_button());
    // Scene 2's request arrives only after scene 1's result was posted; the
    // interface thread does not run it before the cards are replaced.
    for (int i = 0; i < 600 && fake.requests("gemini.generate").size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One storyboard call and two stills make three. The loop above gives up after 600 × 50 ms,
    // about 30 seconds, and sleeps without running Qt events, so scene 1's result is still waiting
    // in the queue at this point.
    ASSERT_EQ(fake.requests("gemini.generate").size(), 3u);
    // Replaces the cards directly, with no further request. Three scenes instead of two make a
    // mix-up visible, and the empty movement prompt of the second is used again for the clips.
    v._render_scenes({{"Nova abertura", "a red sneaker", "spin"},
                      {"Nova corrida", "a runner", ""},
                      {"Final", "a logo", "zoom out"}});
    // Waiting for the old run to end also runs the queued events, so its late results have had
    // their chance to touch the new cards before these are checked.
    ASSERT_TRUE(idle(v));
    ASSERT_EQ(v.cards().size(), 3u);
    for (const auto &card : v.cards()) {
        EXPECT_TRUE(card.image.isEmpty());
        EXPECT_FALSE(card.thumb->has_picture());
        EXPECT_EQ(card.thumb->text(), "sem\nimagem");
        EXPECT_TRUE(card.status->text().isEmpty()) << card.status->text().toStdString();
    }
    // The line still belongs to the new storyboard; a summary of the abandoned run would have
    // overwritten it.
    EXPECT_EQ(v.status()->text(), "Roteiro pronto: 3 cena(s). Edite os prompts se quiser e gere as imagens.");

    // The new storyboard's stills, scene 2 from its edited prompt, all with the references.
    const size_t before = fake.requests("gemini.generate").size();
    v.cards()[1].prompt->setPlainText("  a runner at night  ");
    click(v.images_button());
    ASSERT_TRUE(idle(v));
    EXPECT_EQ(v.status()->text(), "3/3 imagens geradas.");
    EXPECT_EQ(v.status()->colour(), "green");
    EXPECT_EQ(card_statuses(v), QStringList(3, "✓ imagem pronta|green"));
    const json requests = fake.requests("gemini.generate");
    ASSERT_EQ(requests.size(), before + 3);
    const json parts = requests[before + 1]["body"]["contents"][0]["parts"];
    ASSERT_EQ(parts.size(), 3u); // the prompt and the two references
    // The prompt is sent trimmed, and a blank line separates it from the text added after it.
    EXPECT_TRUE(QString::fromStdString(parts[0]["text"].get<std::string>()).startsWith("a runner at night\n\n"))
        << parts[0]["text"];
    // File names count scenes from 1, cards from 0.
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(v.cards()[n - 1].image, out_dir() + QString("/cena_%1.png").arg(n));
    ASSERT_TRUE(test_env::wait_until([&] { return v.cards()[2].thumb->has_picture(); }));

    // Clips need the Kling keys, saved from their rows.
    click(v.videos_button());
    EXPECT_EQ(v.status()->text(), "Cole e salve as chaves do Kling (Access + Secret) primeiro.");
    EXPECT_EQ(v.status()->colour(), "orange");
    // The spaces stand for a sloppy paste; the stored key is compared without them.
    v.key_entry(settings::KLING_ACCESS_KEY)->setText(QString(" ") + FakeAiServer::KLING_ACCESS_KEY + " ");
    click(v.key_save_button(settings::KLING_ACCESS_KEY));
    EXPECT_EQ(v.status()->text(), "✓ Chave salva.");
    EXPECT_EQ(config::get(settings::KLING_ACCESS_KEY), FakeAiServer::KLING_ACCESS_KEY);
    v.key_entry(settings::KLING_SECRET_KEY)->setText(FakeAiServer::KLING_SECRET_KEY);
    click(v.key_save_button(settings::KLING_SECRET_KEY));
    EXPECT_EQ(v.key_entry(settings::KLING_SECRET_KEY)->echoMode(), QLineEdit::Password);

    click(v.videos_button());
    ASSERT_TRUE(idle(v));
    EXPECT_EQ(v.status()->text(), "3 clipe(s) gerado(s). Use 'Juntar clipes' pra montar o vídeo final.");
    EXPECT_EQ(card_statuses(v), QStringList(3, "✓ vídeo pronto|green"));
    const json created = fake.requests("kling.create");
    ASSERT_EQ(created.size(), 3u);
    EXPECT_EQ(created[0]["body"]["prompt"], "spin");
    // Scene 2 has no movement prompt, so the general one is sent in its place.
    EXPECT_EQ(created[1]["body"]["prompt"], "smooth cinematic motion");

    click(v.join_button());
    ASSERT_TRUE(idle(v));
    ASSERT_EQ(revealed.size(), 1);
    EXPECT_TRUE(QRegularExpression("/video_final_\\d{8}_\\d{6}\\.mp4$").match(revealed[0]).hasMatch());
    EXPECT_EQ(v.status()->text(), "✓ Vídeo final pronto: " + QFileInfo(revealed[0]).fileName());
    // Read back from the finished file: three clips of one second give 3.0, with 0.3 left for
    // rounding to frames and in the container.
    const auto duration = converter::_parse_duration(media_fixtures::report(revealed[0].toStdString()));
    ASSERT_TRUE(duration.has_value());
    EXPECT_NEAR(*duration, 3.0, 0.3);
    EXPECT_TRUE(test_env::bus_messages().contains("green|Vídeo IA pronto"));
    // The history entry may arrive after the view has stopped being busy, so it is polled.
    ASSERT_TRUE(test_env::wait_until([] { return !history::get_all().isEmpty(); }));
    EXPECT_EQ(history::get_all()[0].tool, "Gerar Vídeo IA");
    EXPECT_EQ(history::get_all()[0].label, "Vídeo gerado com IA");

    v.resize(1100, 1500); // every box in the picture
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(&v, "video_gen_flow_" + mode);
    }
    theme::apply("dark");
    // The script button above the boxes ends where they end.
    const auto right_edge = [this](QWidget *w) { return w->mapTo(&v, QPoint(w->width(), 0)).x(); };
    EXPECT_EQ(right_edge(v.script_button()), right_edge(v.media_box()));
}

TEST_F(VideoGenViewTest, WarningsAndANoImageRunInRed)
{
    EXPECT_FALSE(v.media_box()->isVisibleTo(&v));
    v.idea_box()->setPlainText("   ");
    click(v.storyboard_button());
    EXPECT_EQ(v.status()->text(), "Escreva sua ideia primeiro.");
    EXPECT_EQ(v.status()->colour(), "orange");
    // The box was hidden at the start; even a click refused for lack of an idea brings it out.
    EXPECT_TRUE(v.media_box()->isVisibleTo(&v));

    v._use_character();
    // The warning before this one was orange too, so the opening word is part of the condition;
    // colour alone would be satisfied by the old line.
    ASSERT_TRUE(test_env::wait_until([&] { return v.status()->colour() == "orange" && v.status()->text().startsWith("Nenhum"); }));
    EXPECT_EQ(v.status()->text(), "Nenhum personagem salvo. Crie um no 'Criador de Personagem'.");

    // Six references keep the first four, a repeat once; "✕" removes one.
    QStringList files;
    for (int i = 1; i <= 6; ++i)
        files << photo(QString("refs/r%1.png").arg(i), 300, 200, i);
    // Traced through: the first call leaves r1 and r2. The second skips those two, adds r3 and r4
    // and stops at four. Removing index 1 then drops r2, leaving r1, r3 and r4.
    v.add_references({files[0], files[0], files[1]});
    v.add_references(files);
    EXPECT_EQ(v.ref_images(), files.mid(0, 4));
    click(v.reference_strip()->remove_button(1));
    QApplication::processEvents();
    EXPECT_EQ(v.ref_images(), (QStringList{files[0], files[2], files[3]}));

    click(v.join_button());
    EXPECT_EQ(v.status()->text(), "Nenhum clipe pra juntar — gere os vídeos primeiro.");
    // Any non-empty keys will do here: they get the click past the missing-keys warning to the
    // check for missing images.
    config::set_value(settings::KLING_ACCESS_KEY, QString("a"));
    config::set_value(settings::KLING_SECRET_KEY, QString("b"));
    v._render_scenes({{"Um", "cat", ""}, {"Dois", "dog", ""}});
    click(v.videos_button());
    EXPECT_EQ(v.status()->text(), "Gere as imagens antes de animar.");
    EXPECT_EQ(v.status()->colour(), "orange");

    // A Gemini key the service refuses: no still at all, said in red.
    config::set_value(settings::GEMINI_API_KEY, QString("AIzaChaveRecusada-000000000000"));
    click(v.images_button());
    ASSERT_TRUE(idle(v));
    EXPECT_EQ(v.status()->text(), "0/2 imagens geradas.");
    EXPECT_EQ(v.status()->colour(), "red");
    // Every card shows its own error, so the refusal of scene 1 did not stop scene 2 from being
    // tried.
    for (const auto &card : v.cards()) {
        EXPECT_TRUE(card.status->text().startsWith("Erro: ")) << card.status->text().toStdString();
        EXPECT_EQ(card.status->colour(), "red");
    }
    v.resize(1100, 1400);
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(&v, "video_gen_errors_" + mode);
    }
    theme::apply("dark");
}

TEST_F(VideoGenViewTest, ReadyScriptMakesAClipPerSceneAndJoinsThoseThatWorked)
{
    v._open_script_mode();
    ScriptModeWindow *w = v.script_window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle(), "Roteiro pronto → vídeo (Kling)");
    EXPECT_EQ(test_env::unnamed_controls(w), "");
    // The window checks its needs one at a time: keys, then image, then scenes. Each click here is
    // refused for the next missing one, so the order of these steps follows the order of the
    // checks.
    click(w->run_button());
    EXPECT_EQ(w->status()->text(), "Configure as chaves do Kling em ⚙️ Configurações.");
    config::set_value(settings::KLING_ACCESS_KEY, QString(FakeAiServer::KLING_ACCESS_KEY));
    config::set_value(settings::KLING_SECRET_KEY, QString(FakeAiServer::KLING_SECRET_KEY));
    click(w->run_button());
    EXPECT_EQ(w->status()->text(), "Escolha a imagem da cena.");
    const QString scene = photo("cena.png");
    // The window picks its image through the view's hook, so replacing it here keeps a file dialog
    // from opening.
    v.choose_scene_image = [&](QWidget *) { return scene; };
    w->_choose_image();
    EXPECT_EQ(w->image_label()->text(), "cena.png");
    click(w->run_button());
    EXPECT_EQ(w->status()->text(), "Não encontrei cenas no roteiro.");

    // Scene 1 is refused; 2 and 3 become the joined video.
    fake.enqueue("kling.create", {{"preset", "kling_1102"}});
    // The three headings end in a dash, a colon and nothing, and each has to open a scene. The
    // heading is not part of the prompt: the third request carries just "fade out".
    w->script_box()->setPlainText("CENA 1 - Abertura\nzoom in\n\nCENA 2: Meio\npan left\n\nCENA 3\nfade out");
    w->duration()->set_value("10");
    click(w->run_button());
    ASSERT_TRUE(test_env::wait_until([&] { return w->run_button()->isEnabled(); }, 60000));
    // Three scenes were asked for and one was refused, so the count is of the clips that worked.
    EXPECT_EQ(w->status()->text(), "✓ Pronto! 2 cena(s) geradas e juntadas.");
    ASSERT_EQ(revealed.size(), 1);
    EXPECT_TRUE(QRegularExpression("/roteiro_final_\\d{8}_\\d{6}\\.mp4$").match(revealed[0]).hasMatch());
    const auto duration = converter::_parse_duration(media_fixtures::report(revealed[0].toStdString()));
    ASSERT_TRUE(duration.has_value());
    // Two clips of one second each. The length of 10 requested above shows in the request, not in
    // the film, because the server hands out the same short clip.
    EXPECT_NEAR(*duration, 2.0, 0.3);
    const json created = fake.requests("kling.create");
    // Three requests for three scenes, so the refused one was not sent a second time.
    ASSERT_EQ(created.size(), 3u);
    EXPECT_EQ(created[2]["body"]["duration"], "10");
    EXPECT_EQ(created[2]["body"]["prompt"], "fade out");
    // value(0) gives an empty entry when the list is empty, so a missing record fails the
    // comparison instead of crashing.
    EXPECT_EQ(history::get_all().value(0).label, "Roteiro pronto");
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(w, "video_gen_script_" + mode);
    }
    theme::apply("dark");

    // One scene: its clip is the result, nothing joined.
    revealed.clear();
    // Text without any heading is taken as one scene, whereas the blank script earlier had none.
    w->script_box()->setPlainText("um carro passando");
    click(w->run_button());
    ASSERT_TRUE(test_env::wait_until([&] { return w->run_button()->isEnabled(); }, 60000));
    EXPECT_EQ(w->status()->text(), "✓ Pronto! 1 cena(s) geradas e juntadas.");
    EXPECT_EQ(revealed, QStringList{out_dir() + "/roteiro_cena_1.mp4"});
}

TEST(ViewTable, BothGenerativeScreensAreRegistered)
{
    // The sidebar and the home cards open these ids.
    EXPECT_TRUE(VIEW_FACTORIES().contains("video_gen"));
    EXPECT_TRUE(VIEW_FACTORIES().contains("character"));
}
