/*
 * Checks the storyboard, still image and clip joining functions of video_gen against a scripted
 * fake AI server and, for the joins, real FFmpeg runs. Most tests queue or set a reply, call one
 * function, then look at three things: the value or file it produced, the error text it threw, and
 * the request the fake recorded. Replies have to be arranged before the call that uses them, and
 * request counts are read after it. The prompt, JSON, script and concat list helpers are pure text
 * functions, tested without the fake.
 */
#include "tools/video_gen.h"

#include "tools/converter.h"
#include "tools/error.h"

#include "support/fake_ai_server.h"
#include "support/image_fixtures.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"

#include <QCryptographicHash>
#include <QImage>

#include <gtest/gtest.h>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Keys the fake accepts, for tests that must get past the key checks. Tests of a missing, blank or
// refused key build a map of their own.
const video_gen::Keys KEYS = {
    {"gemini", FakeAiServer::GEMINI_KEY},
    {"openai", FakeAiServer::OPENAI_KEY},
    {"anthropic", FakeAiServer::ANTHROPIC_KEY},
};

// One message with a line break inside. Two tests compare the whole text, so the break counts as
// much as the words.
const char *const GEMINI_CREDITS_TEXT =
    "Seus créditos do Gemini acabaram.\n"
    "Recarregue em https://aistudio.google.com/projects (billing) ou use o Whisper local (grátis).";

// A storyboard reply as models write it: fenced, with prose around.
std::string storyboard_reply(int scenes)
{
    // Scenes are numbered from 1, so the scene at index 4 is titled "Cena número 5" and asks for
    // "shot 5".
    json list = json::array();
    for (int i = 1; i <= scenes; ++i)
        list.push_back({{"titulo", "Cena número " + std::to_string(i)},
                        {"image_prompt", "a red sneaker, shot " + std::to_string(i)},
                        {"motion_prompt", "slow dolly in"}});
    // The indent of 2 spreads the JSON over many lines, and the greeting and farewell stand
    // outside the fence. The extractor therefore has to cut the object out rather than parse the
    // reply as a whole.
    return "Claro! Aqui está o roteiro:\n```json\n" + json{{"scenes", list}}.dump(2) + "\n```\nBom vídeo!";
}

// A Gemini answer with text only (a model that declined to draw).
json text_only_reply()
{
    // The status is 200 and the reply is well formed, but its only part is text. A caller can tell
    // that no picture came only by looking through the parts, not from the HTTP status.
    return {{"status", 200},
            {"body",
             {{"candidates",
               json::array({{{"content", {{"role", "model"}, {"parts", json::array({{{"text", "Não consigo."}}})}}},
                             {"finishReason", "STOP"},
                             {"index", 0}}})}}}};
}

// Despite its name it writes whatever `format` says, so callers that pass a .jpg name also pass
// "JPEG" to keep the name and the content in agreement.
QString png_file(const QString &relative, int width = 400, int height = 300, const char *format = "PNG")
{
    const QString path = image_fixtures::home_file(relative);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this one returns the path.
    EXPECT_TRUE(image_fixtures::photo(width, height).save(path, format));
    return path;
}

// Gives the digest as lower-case hex, the form in which the fake reports the hash of each uploaded
// file, so an upload can be compared without sending its bytes back.
std::string sha256_of(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

QStringList dir_entries(const QString &dir)
{
    // Hidden files are listed too, so that a temporary file left under a dotted name would show up
    // in the comparison. Folders are left out.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

// GoogleTest builds a new fixture for each test, so recorded progress and the fake's queues do not
// carry over between tests. Within one test they do, which is why loops over cases clear or reset
// them by hand.
class VideoGenTest : public ::testing::Test {
protected:
    // Has to come before the test body, since the calls there find the fake through the settings.
    void SetUp() override { fake.use_in_settings(); }

    // Runs `work`, returning its error text (empty when it succeeded).
    QString error_of(const std::function<void()> &work)
    {
        // Only KortavoError is turned into text. Another exception type passes through and fails
        // the test, so an unexpected kind of failure cannot pass for an expected message. An error
        // whose text is empty would look like success here.
        try {
            work();
        } catch (const KortavoError &e) {
            return e.text();
        }
        return {};
    }

    video_gen::Progress recorder()
    {
        // The callback keeps a pointer to the fixture and appends without a lock. That works
        // because video_gen calls it during the call under test, on the same thread.
        return [this](const QString &line) { progress << line; };
    }

    FakeAiServer fake;
    QStringList progress;
};

} // namespace

TEST_F(VideoGenTest, StoryboardFromEachProviderKeepsTheModelsScenes)
{
    // Set once and used by all the cases: the same five scenes come back whichever provider's
    // route is asked.
    fake.set({{"reply_text", storyboard_reply(5)}});
    struct Case {
        const char *provider;
        const char *route;
        const char *progress;
    };
    // "Claude" with a capital shows that letter case does not matter, and "mistral", a name with
    // no route of its own, shows that an unknown provider falls back to Gemini.
    const Case cases[] = {
        {"openai", "openai.chat", "Criando roteiro com ChatGPT..."},
        {"Claude", "anthropic.messages", "Criando roteiro com Claude..."},
        {"gemini", "gemini.generate", "Processando com Gemini 2.5-flash..."},
        {"mistral", "gemini.generate", "Processando com Gemini 2.5-flash..."},
    };
    // Built by the same function the code under test uses, so this test only proves that the
    // prompt reaches each provider unchanged. Its wording is checked in the prompt test below.
    const QString prompt = video_gen::_storyboard_prompt("um tênis correndo na cidade", 3, "anime");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.provider);
        // The list belongs to the fixture, so without this the first entry would still be the
        // previous case's line.
        progress.clear();
        // Requests pile up per route across the loop, and the last two cases share the Gemini
        // route: `before` is 0 for "gemini" and 1 for "mistral". Comparing with before + 1 proves
        // one request for each case.
        const size_t before = fake.requests(c.route).size();
        const auto scenes =
            video_gen::storyboard("um tênis correndo na cidade", 3, "anime", c.provider, KEYS, recorder());
        // Three were asked for; the model's five are kept as written.
        ASSERT_EQ(scenes.size(), 5u);
        EXPECT_EQ(scenes[4].titulo, "Cena número 5");
        EXPECT_EQ(scenes[0].image_prompt, "a red sneaker, shot 1");
        EXPECT_EQ(scenes[0].motion_prompt, "slow dolly in");
        // value(0) gives an empty string for an empty list, so a missing progress line fails the
        // comparison instead of reading out of range.
        EXPECT_EQ(progress.value(0), c.progress);
        const json seen = fake.requests(c.route);
        ASSERT_EQ(seen.size(), before + 1);
        const json &body = seen.back()["body"];
        // Gemini carries its text in contents and parts, not in messages, so the checks after this
        // branch do not apply to it.
        if (std::string(c.route) == "gemini.generate") {
            EXPECT_EQ(body["contents"][0]["parts"][0]["text"], prompt.toStdString());
            continue;
        }
        ASSERT_EQ(body["messages"].size(), 1u);
        EXPECT_EQ(body["messages"][0]["role"], "user");
        EXPECT_EQ(body["messages"][0]["content"], prompt.toStdString());
        if (std::string(c.route) == "openai.chat") {
            EXPECT_EQ(body["model"], "gpt-4o");
            EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.8);
            EXPECT_FALSE(body.contains("max_tokens"));
        } else {
            // The two chat routes take different parameters: Anthropic's API requires max_tokens,
            // while the OpenAI request leaves it out and sets a temperature instead.
            EXPECT_EQ(body["model"], "claude-sonnet-4-6");
            EXPECT_EQ(body["max_tokens"], 2000);
            EXPECT_EQ(seen.back()["headers"]["anthropic-version"], "2023-06-01");
        }
    }
}

TEST(VideoGenPrompt, TemplateHasElevenLinesWithTheStyleLineOnlyWhenGiven)
{
    // Splitting at line breaks makes every line addressable, including the empty ones: 11 lines
    // are indices 0 to 10, with the reply format at 8 and the idea at 10.
    const QStringList plain = video_gen::_storyboard_prompt("Ideia {n} x", 2, "").split('\n');
    ASSERT_EQ(plain.size(), 11);
    // Without a style the first line still ends in a space, the place where the style sentence
    // goes when there is one.
    EXPECT_EQ(plain[0], "Você é um diretor de vídeo. A partir da ideia do usuário, crie um roteiro de 2 cena(s) "
                        "para um vídeo curto. ");
    EXPECT_EQ(plain[1], "");
    // These key names are the contract with _scenes_of: a model that follows this line produces
    // the keys the reader looks for.
    EXPECT_EQ(plain[8], R"({"scenes": [{"titulo": "...", "image_prompt": "...", "motion_prompt": "..."}]})");
    // The idea goes in as typed, even when it looks like a placeholder.
    EXPECT_EQ(plain[10], "Ideia do usuário: Ideia {n} x");
    const QStringList styled = video_gen::_storyboard_prompt("x", 4, "cinematográfico").split('\n');
    // The style sentence joins the first line instead of adding one, so the indices of the other
    // lines do not move.
    EXPECT_TRUE(styled[0].endsWith("curto. Estilo visual desejado: cinematográfico.")) << styled[0].toStdString();
}

TEST(VideoGenJson, ExtractJsonFromWhatModelsReply)
{
    // Exactly one of scene_title and error is set in each case, and the null one tells the loop
    // which outcome would be wrong.
    struct Case {
        const char *reply;
        const char *scene_title; // nullptr: the error below
        const char *error;
    };
    // Covers a fence with and without a language tag, bare JSON inside prose, and surrounding
    // spaces. "pan {left}" puts braces inside a string, which must not end the object early. The
    // two failures differ: a reply without an object gets the plain message, while one with braces
    // that do not parse gets the message about an error in the JSON.
    const Case cases[] = {
        {"```json\n{\"scenes\": [{\"titulo\": \"A\"}]}\n```", "A", nullptr},
        {"```\n{\"scenes\": [{\"titulo\": \"B\"}]}\n```", "B", nullptr},
        {"Aqui vai:\n{\"scenes\": [{\"titulo\": \"C\",\n \"motion_prompt\": \"pan {left}\"}]}\nEspero que ajude.", "C",
         nullptr},
        {"  {\"scenes\": [{\"titulo\": \"D\"}]}  ", "D", nullptr},
        {"Não consigo ajudar com isso.", nullptr, "Resposta da IA não veio em formato válido."},
        {"Veja: {\"scenes\": [ quebrado }", nullptr, "Resposta da IA não veio em formato válido (JSON com erro)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        try {
            // Runs both steps in a row as one unit, since either may throw. The assertion after it
            // catches a reply that parses although an error was expected.
            const auto scenes = video_gen::_scenes_of(video_gen::_extract_json(c.reply));
            ASSERT_NE(c.scene_title, nullptr) << "should have failed";
            ASSERT_EQ(scenes.size(), 1u);
            EXPECT_EQ(scenes[0].titulo, c.scene_title);
        } catch (const KortavoError &e) {
            // Reached with a null `error` only when a good reply was turned down; what() then
            // shows why.
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_EQ(e.text(), c.error);
        }
    }
    // A scene without a field, or with a number in it, reads with defaults.
    const auto odd = video_gen::_scenes_of(json::parse(R"({"scenes": [{"titulo": 7}, "texto solto"]})"));
    // The loose string still counts as a scene, so positions in the model's list are kept: its
    // fields are empty instead of the entry being dropped.
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0].titulo, "7");
    EXPECT_TRUE(odd[1].image_prompt.isEmpty());
}

TEST_F(VideoGenTest, StoryboardFailuresSpeakPortuguese)
{
    // `arrange` prepares the fake just before the call. Cases that fail on a missing key have
    // nothing to arrange, because no reply matters to them.
    struct Case {
        const char *provider;
        video_gen::Keys keys;
        std::function<void()> arrange;
        QString error;
    };
    // An empty scene list and a wrong top-level key ("cenas") give the same advice, as neither
    // yields a scene. A key made only of spaces counts as missing. The refused key has a
    // recognisable value, and comparing the whole message proves that it is not repeated to the
    // user. The overloaded reply must show its own status, 529.
    const Case cases[] = {
        {"gemini", KEYS, [&] { fake.set({{"reply_text", R"({"scenes": []})"}}); },
         "Não consegui montar o roteiro. Tente reescrever a ideia."},
        {"openai", KEYS, [&] { fake.set({{"reply_text", R"({"cenas": [{"titulo": "x"}]})"}}); },
         "Não consegui montar o roteiro. Tente reescrever a ideia."},
        {"openai", {{"openai", "  "}}, [] {}, "Configure a chave da OpenAI (ChatGPT) nas Configurações."},
        {"claude", {}, [] {}, "Configure a chave da Anthropic (Claude) nas Configurações."},
        {"gemini", {}, [] {}, "[APIKEY:gemini] API key do Gemini não configurada."},
        {"openai", {{"openai", "sk-errada-0123456789-nao-deve-vazar"}}, [] {},
         "ChatGPT recusou (401). Verifique a chave/créditos da OpenAI."},
        {"claude", KEYS, [&] { fake.enqueue("anthropic.messages", {{"preset", "anthropic_overloaded"}}); },
         "Claude recusou (529). Verifique a chave/créditos da Anthropic."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        c.arrange();
        // No progress callback is passed, so this also covers calls that leave it out.
        EXPECT_EQ(error_of([&] { video_gen::storyboard("ideia", 3, "", c.provider, c.keys); }), c.error);
    }
}

TEST(ParseScript, ScenesFromHeadersOrBlankLines)
{
    struct Case {
        const char *script;
        std::vector<std::pair<QString, QString>> scenes; // title, motion prompt
    };
    // With headers, a title comes from the text after the dash or colon, or else from the number
    // as typed: "CENA 01 -" becomes "Cena 01". Text before the first header is dropped, and so is
    // a header without a body, such as "CENA 2 :". Without headers, blocks parted by blank lines
    // are scenes numbered by position, and a run of blank or space-only lines parts them once.
    // Blank input gives no scenes.
    const Case cases[] = {
        {"CENA 1 - Abertura\nO tênis aparece.\n\ncena 2: Final\nO logo surge.",
         {{"Abertura", "O tênis aparece."}, {"Final", "O logo surge."}}},
        {"CENA 3\nCâmera sobe.\nLuz acende.", {{"Cena 3", "Câmera sobe.\nLuz acende."}}},
        {"Prólogo ignorado\n  Cena 1 — Rua\nCarro passa.\nCENA 2 :\nCENA 4 —— Fim\nTudo para.",
         {{"Rua", "Carro passa."}, {"Fim", "Tudo para."}}},
        {"Primeiro bloco\ncom duas linhas\n\n   \n\nSegundo bloco\n\n\n", {{"Cena 1", "Primeiro bloco\ncom duas linhas"},
                                                                           {"Cena 2", "Segundo bloco"}}},
        {"CENA 01 -\n texto", {{"Cena 01", "texto"}}},
        {"  \n\t\n ", {}},
        {"", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        const auto scenes = video_gen::parse_script(QString::fromUtf8(c.script));
        // Fatal, because the loop below indexes both lists with the same i.
        ASSERT_EQ(scenes.size(), c.scenes.size());
        for (size_t i = 0; i < scenes.size(); ++i) {
            EXPECT_EQ(scenes[i].titulo, c.scenes[i].first);
            EXPECT_EQ(scenes[i].motion_prompt, c.scenes[i].second);
            // A script describes motion only, so the image prompt stays empty.
            EXPECT_TRUE(scenes[i].image_prompt.isEmpty());
        }
    }
}

TEST_F(VideoGenTest, GeminiImageSendsReferencesAndWritesTheReturnedPicture)
{
    const QString ref1 = png_file("refs/ana.png");
    const QString ref2 = png_file("refs/tenis.jpg", 300, 300, "JPEG");
    const QString output = QString::fromStdString((video_gen::output_dir() / "cena_1.png").string());
    // The reference list mixes an empty entry and a path that does not exist with two real files.
    // The first two must be skipped without an error.
    const QString result = video_gen::generate_image(
        "A sneaker on wet asphalt", output, "gemini", KEYS,
        {"", ref1, image_fixtures::home_file("refs/nao_existe.png"), ref2}, recorder());
    EXPECT_EQ(result, output);
    // The references are 400 and 300 pixels wide, so a width of 1024 shows that the file holds the
    // server's picture and not a copy of an upload.
    EXPECT_EQ(QImage(output).width(), 1024);
    EXPECT_EQ(progress, QStringList{"Gerando imagem (gemini-3.1-flash-image)..."});

    const json seen = fake.requests("gemini.generate");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["model"], "gemini-3.1-flash-image");
    const json parts = seen[0]["body"]["contents"][0]["parts"];
    ASSERT_EQ(parts.size(), 3u); // the text and the two files that exist
    // The sentence about the references follows the prompt after a blank line, and only when at
    // least one reference was usable; the second call below proves the other half.
    EXPECT_EQ(parts[0]["text"], "A sneaker on wet asphalt\n\nInclude the character(s)/subject(s) from the reference "
                                "image(s) in this scene, keeping their appearance consistent.");
    EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/png");
    EXPECT_EQ(parts[2]["inlineData"]["mimeType"], "image/jpeg");
    QFile jpeg(ref2);
    ASSERT_TRUE(jpeg.open(QIODevice::ReadOnly));
    // Decoding the part and comparing it with the file shows that references go out byte for byte,
    // without being scaled or encoded again.
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(parts[2]["inlineData"]["data"])), jpeg.readAll());

    // Without usable references the prompt goes alone.
    video_gen::generate_image("Only text", output, "", KEYS, {"", image_fixtures::home_file("x.png")});
    // That call named no provider, and its request still arrived on the Gemini route: an empty
    // name means Gemini. Both of its references were unusable, so a single text part is left.
    const json alone = fake.requests("gemini.generate").back()["body"]["contents"][0]["parts"];
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0]["text"], "Only text");
}

TEST_F(VideoGenTest, GeminiImageModelFallback)
{
    // `requests` is the total over both models, so 2 means that the fallback was tried and 1 that
    // the first answer was final.
    struct Case {
        const char *name;
        std::vector<json> first, second; // scripted replies per model (empty: the fake's image)
        QString error;                   // empty: success
        size_t requests;
    };
    const json quota = {{"preset", "gemini_quota"}};
    const json depleted = {{"preset", "gemini_depleted"}};
    const json rejected = {{"preset", "gemini_invalid_argument"}};
    // A missing picture, a quota error and a rejected request all move on to the second model.
    // Used-up credits do not, since they end the call after one request. When the second model
    // brings no picture either, an earlier quota error is reported in place of the vaguer "no
    // image" message.
    const Case cases[] = {
        {"no image from the first, image from the second", {text_only_reply()}, {}, {}, 2},
        {"quota then no image", {quota}, {text_only_reply()},
         "Falha ao gerar imagem: Cota do Gemini esgotada. Espere alguns minutos ou use o Whisper local (grátis).", 2},
        {"credits used up stop at once", {depleted}, {}, GEMINI_CREDITS_TEXT, 1},
        {"a rejected request moves on", {rejected}, {}, {}, 2},
        {"no model draws", {text_only_reply()}, {text_only_reply()}, "O modelo não retornou imagem.", 2},
    };
    const QString output = image_fixtures::home_file("saida/cena.png");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the queued replies and the request log of the previous case; otherwise the count
        // checked below would grow from case to case.
        fake.command({{"cmd", "reset"}});
        // Two cases succeed and leave a picture here, which would make a later failure look as if
        // it had written one.
        QFile::remove(output);
        for (const json &r : c.first)
            fake.enqueue("gemini.generate", r, video_gen::IMAGE_MODELS[0]);
        for (const json &r : c.second)
            fake.enqueue("gemini.generate", r, video_gen::IMAGE_MODELS[1]);
        const QString error = error_of([&] { video_gen::generate_image("gato", output, "gemini", KEYS); });
        EXPECT_EQ(error, c.error);
        // The output exists exactly when no error is expected, so a failed call must not leave
        // even an empty file.
        EXPECT_EQ(QFileInfo::exists(output), c.error.isEmpty());
        const json seen = fake.requests("gemini.generate");
        ASSERT_EQ(seen.size(), c.requests);
        EXPECT_EQ(seen[0]["model"], video_gen::IMAGE_MODELS[0]);
    }
    // Without a key the call ends with a tagged message of its own, worded differently from the
    // one the storyboard gives for the same provider.
    EXPECT_EQ(error_of([&] { video_gen::generate_image("gato", output, "gemini", {}); }),
              "[APIKEY:gemini] Configure a chave Gemini.");
}

TEST_F(VideoGenTest, FailedImageLeavesTheEarlierStillUntouched)
{
    // section with 0 and -2 drops the last path component: ".../stills/x" becomes ".../stills",
    // the folder itself.
    const QString folder = image_fixtures::home_file("stills/x").section('/', 0, -2);
    const QString output = folder + "/cena_1.png";
    test_env::write_file(output.toStdString(), "imagem anterior");
    // Used-up credits end the call on the first model, so no reply has to be queued for the
    // second.
    fake.enqueue("gemini.generate", {{"preset", "gemini_depleted"}}, video_gen::IMAGE_MODELS[0]);
    EXPECT_EQ(error_of([&] { video_gen::generate_image("gato", output, "gemini", KEYS); }), GEMINI_CREDITS_TEXT);
    // '#' is not in the base64 alphabet, so the reply has the right shape and status but its
    // picture cannot be decoded.
    const json corrupt = {{"created", 1}, {"data", json::array({{{"b64_json", "###"}}})}};
    fake.enqueue("openai.images_generate", {{"status", 200}, {"body", corrupt}});
    EXPECT_EQ(error_of([&] { video_gen::generate_image("gato", output, "openai", KEYS); }),
              "A imagem enviada pela OpenAI veio corrompida.");
    // Checked after both failures, one from a refused request and one from bad picture data.
    // Neither may touch the earlier file.
    EXPECT_EQ(test_env::read_file(output.toStdString()), "imagem anterior");
    EXPECT_EQ(dir_entries(folder), QStringList{"cena_1.png"}); // no temporary file left behind
}

TEST_F(VideoGenTest, OpenAiGenerationWithoutReferences)
{
    const QString output = image_fixtures::home_file("out/cena_2.png");
    // 3,999 letters and an emoji (two UTF-16 units) make 4,000 characters.
    const QString prompt = QString(3999, 'a') + "🎬" + QString(500, 'b');
    // The provider is written "OpenAI" here and "openai" elsewhere; both must reach the same
    // service.
    video_gen::generate_image(prompt, output, "OpenAI", KEYS, {}, recorder());
    EXPECT_EQ(progress, QStringList{"Gerando imagem (ChatGPT / DALL·E)..."});
    const QImage image(output);
    EXPECT_EQ(image.size(), QSize(1536, 1024));
    const json seen = fake.requests("openai.images_generate");
    ASSERT_EQ(seen.size(), 1u);
    const json &body = seen[0]["body"];
    // Exactly model, prompt and size are sent, so an added parameter has to be a deliberate change
    // here as well.
    EXPECT_EQ(body.size(), 3u);
    EXPECT_EQ(body["model"], "gpt-image-1");
    EXPECT_EQ(body["size"], "1536x1024");
    // The cut counts whole characters and lands just after the emoji. Counting 4,000 UTF-16 units
    // would end between its two halves and send a broken character. The 500 letters after it are
    // dropped.
    EXPECT_EQ(QString::fromStdString(body["prompt"].get<std::string>()), QString(3999, 'a') + "🎬");
    EXPECT_EQ(seen[0]["headers"]["authorization"], std::string("Bearer ") + FakeAiServer::OPENAI_KEY);
}

TEST_F(VideoGenTest, OpenAiEditsUploadTheFirstFourReferencesAsMultipart)
{
    // Six references for a limit of four, with names that test the form header: double quotes, a
    // line break and a letter outside ASCII.
    const QStringList refs = {
        png_file("refs/um.png"),
        png_file("refs/dois \"aspas\".png"),
        png_file("refs/tres\nlinha.jpg", 320, 320, "JPEG"),
        png_file("refs/quatro ç.png"),
        png_file("refs/cinco.png"),
        png_file("refs/seis.png"),
    };
    const QString output = image_fixtures::home_file("out/cena_3.png");
    video_gen::generate_image("A hero in the rain", output, "openai", KEYS, refs);
    EXPECT_EQ(QImage(output).size(), QSize(1536, 1024));

    const json seen = fake.requests("openai.images_edit");
    ASSERT_EQ(seen.size(), 1u);
    const json &form = seen[0]["body"];
    ASSERT_TRUE(form["parse_error"].is_null()) << form["parse_error"];
    // The sentence added for references is shorter than the one Gemini gets and follows the prompt
    // after a space, not a blank line.
    EXPECT_EQ(form["fields"], json({{"model", "gpt-image-1"},
                                    {"prompt", "A hero in the rain Include the character(s) from the reference "
                                               "image(s), keeping their appearance consistent."},
                                    {"size", "1536x1024"}}));
    const std::string type = form["content_type"];
    // The 9 is the length of "boundary=", so what is left is the bare boundary that parts the
    // form's sections.
    const std::string boundary = type.substr(type.find("boundary=") + 9);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(QString::fromStdString(boundary)).hasMatch()) << type;
    // A raw quote or line break would end the file name or the header line early. The quote is
    // therefore sent as %22 and the line break removed, while the ç goes through as it is.
    const char *names[] = {"um.png", "dois %22aspas%22.png", "treslinha.jpg", "quatro ç.png"};
    ASSERT_EQ(form["files"].size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const json &f = form["files"][i];
        EXPECT_EQ(f["name"], "image[]");
        EXPECT_EQ(f["filename"], names[i]);
        EXPECT_EQ(f["content_type"], "image/png"); // the JPEG too
        // Matching hashes at matching positions prove both that the bytes are unchanged and that
        // the first four references were taken in order.
        EXPECT_EQ(f["sha256"], sha256_of(refs[i]));
    }
}

TEST_F(VideoGenTest, OpenAiImageAddressesAreFetchedOnlyOverHttps)
{
    const QString output = image_fixtures::home_file("out/cena_4.png");
    // The same reply shape as a normal one, but carrying an address where the picture data would
    // be, so the code has to make a second request.
    auto reply_with_url = [](const std::string &url) {
        return json{{"status", 200}, {"body", {{"created", 1}, {"data", json::array({{{"url", url}}})}}}};
    };
    // A loopback address is allowed: the bytes land in the output as they are.
    fake.enqueue("openai.images_generate", reply_with_url(fake.base_url() + "/download/5000"));
    video_gen::generate_image("gato", output, "openai", KEYS);
    const std::string bytes = test_env::read_file(output.toStdString());
    // Fatal, because the next line reads byte 300.
    ASSERT_EQ(bytes.size(), 5000u);
    // The expected byte at position i is i % 251, here 49. The cast keeps the comparison free of
    // char's sign.
    EXPECT_EQ(static_cast<unsigned char>(bytes[300]), 300 % 251);

    // Plain http to anywhere else is refused before any connection is made.
    fake.enqueue("openai.images_generate", reply_with_url("http://example.com/imagem.png"));
    EXPECT_EQ(error_of([&] { video_gen::generate_image("gato", output, "openai", KEYS); }),
              "Conexão sem criptografia (http://) recusada para example.com. Use um endereço https://.");
    // The refused address must leave the file from the first download as it was.
    EXPECT_EQ(test_env::read_file(output.toStdString()), bytes);

    // An item with neither picture data nor an address: the list is not empty, yet there is
    // nothing to save.
    const json empty = {{"created", 1}, {"data", json::array({json::object()})}};
    fake.enqueue("openai.images_generate", {{"status", 200}, {"body", empty}});
    EXPECT_EQ(error_of([&] { video_gen::generate_image("gato", output, "openai", KEYS); }),
              "OpenAI não retornou a imagem.");
}

TEST_F(VideoGenTest, OpenAiRefusalsAndMissingKey)
{
    const QString output = image_fixtures::home_file("out/cena_5.png");
    const QString ref = png_file("refs/ref.png");
    fake.enqueue("openai.images_generate", {{"preset", "openai_image_rejected"}});
    EXPECT_EQ(error_of([&] { video_gen::generate_image("gato", output, "openai", KEYS); }),
              "ChatGPT/DALL·E recusou (400). Verifique a chave/créditos da OpenAI.");
    const video_gen::Keys wrong = {{"openai", "sk-errada-0123456789"}};
    // With a reference the call takes the edit route instead of the generation route, so this also
    // shows that both report a refusal in the same words.
    EXPECT_EQ(error_of([&] { video_gen::generate_image("gato", output, "openai", wrong, {ref}); }),
              "ChatGPT/DALL·E recusou (401). Verifique a chave/créditos da OpenAI.");
    EXPECT_EQ(error_of([&] { video_gen::generate_image("gato", output, "openai", {}); }),
              "Configure a chave da OpenAI (ChatGPT) nas Configurações.");
    // Checked once at the end for all three failures, which share this output path.
    EXPECT_FALSE(QFileInfo::exists(output));
}

TEST(VideoGenConcat, ListQuotesEveryPath)
{
    // In FFmpeg's list format a single quote cannot be escaped inside quotes. Each one closes the
    // string, adds an escaped quote and opens the string again, so it's becomes 'it'\''s'. Each
    // entry, including the last, ends in a line break.
    EXPECT_EQ(video_gen::_concat_list({"/v/cena_1.mp4", "/v/it's d'água.mp4"}),
              "file '/v/cena_1.mp4'\nfile '/v/it'\\''s d'\\''água.mp4'\n");
}

TEST(VideoGenConcat, JoinsThreeClipsWhoseNamesHoldQuotes)
{
    // The apostrophe in the folder name puts a quote in all three paths; the second clip has
    // another in its own name.
    const fs::path folder = test_env::home() / "clipes d'água";
    QStringList clips;
    const char *colours[] = {"red", "green", "blue"};
    for (int i = 0; i < 3; ++i) {
        const fs::path clip = folder / ("cena " + std::to_string(i + 1) + (i == 1 ? " it's.mp4" : ".mp4"));
        // Each clip lasts 1 second. All share codec, size, frame rate and pixel format, as
        // FFmpeg's concat demuxer expects of its inputs.
        ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", QString("color=c=%1:s=160x90:r=25:d=1").arg(colours[i]),
                                            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
                                           clip));
        clips << QString::fromStdString(clip.string());
    }
    const QString output = QString::fromStdString((video_gen::output_dir() / "video_final.mp4").string());
    EXPECT_EQ(video_gen::concat(clips, output), output);
    const auto duration = converter::_parse_duration(media_fixtures::report(output.toStdString()));
    ASSERT_TRUE(duration.has_value());
    // Three clips of 1 second. The tolerance is a little under four frames of 0.04 s, so a lost or
    // doubled clip cannot pass.
    EXPECT_NEAR(*duration, 3.0, 0.15);
    // The temporary list file lives in the output folder during the join and must be gone once it
    // succeeds.
    EXPECT_EQ(dir_entries(QString::fromStdString(video_gen::output_dir().string())), QStringList{"video_final.mp4"});

    // A clip that is not there fails the join, and the list file still goes.
    QString error;
    // There is no fixture here, so the error text is caught by hand. It stays empty, and fails the
    // comparison below, if nothing is thrown.
    try {
        video_gen::concat({clips[0] + ".falta", clips[1]}, output + ".2.mp4");
    } catch (const KortavoError &e) {
        error = e.text();
    }
    EXPECT_EQ(error, "Falha ao juntar os clipes.");
    // Looks only for list files by their prefix and makes no claim about what a failed join leaves
    // under the output's name.
    for (const QString &name : dir_entries(QString::fromStdString(video_gen::output_dir().string())))
        EXPECT_FALSE(name.startsWith("_concat_")) << name.toStdString();
}
