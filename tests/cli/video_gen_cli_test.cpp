/*
 * Tests two commands that share a fake AI server: video-gen, which turns an idea into a
 * storyboard, one image per scene and optionally clips joined into a video, and characters, which
 * lists, creates and deletes saved characters. The VideoGenCli fixture stores the service keys and
 * a ready storyboard reply before each test; a test then adjusts the fake or the settings and runs
 * the command. Finished files appear as paths on standard output, in the order they are made, and
 * messages go to the error stream. Afterwards the recorded requests show which text reached which
 * service.
 */
#include "tools/character_store.h"
#include "tools/config.h"
#include "tools/converter.h"
#include "tools/settings_keys.h"

#include "support/cli_run.h"
#include "support/fake_ai_server.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"

#include <QImage>

#include <gtest/gtest.h>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using test_env::CliRun;

CliRun cli(const QStringList &args)
{
    return test_env::run_cli(args);
}

// Where the command saves when no output folder is given; the expected paths in the tests below
// are built from it.
QString out_dir()
{
    return QString::fromStdString((test_env::home() / "Documents" / "Kortavo" / "Vídeos IA").string());
}

// The storyboard the fake returns. The "titulo" values show up in the progress text,
// "image_prompt" goes to the image service and "motion_prompt" to Kling, so the three texts differ
// to show which one was used where.
const char *const TWO_SCENES = R"({"scenes": [
  {"titulo": "Tênis na largada", "image_prompt": "a sneaker at dawn", "motion_prompt": "slow push in"},
  {"titulo": "Corrida", "image_prompt": "a runner in the city", "motion_prompt": "tracking shot"}]})";

// Stores keys for the three text and image services but none for Kling. The test that renders
// clips adds those itself, and the failure test relies on their absence.
class VideoGenCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.use_in_settings();
        config::set_value(settings::GEMINI_API_KEY, QString(FakeAiServer::GEMINI_KEY));
        config::set_value(settings::OPENAI_API_KEY, QString(FakeAiServer::OPENAI_KEY));
        config::set_value(settings::ANTHROPIC_API_KEY, QString(FakeAiServer::ANTHROPIC_KEY));
        // The JSON is wrapped in a Markdown code fence, as chat models often do, so the tests also
        // cover taking the fence off before parsing.
        fake.set({{"reply_text", std::string("```json\n") + TWO_SCENES + "\n```"}});
    }
    // GoogleTest builds a new fixture object for each test, so the recorded requests start empty
    // and the indexes used below hold.
    FakeAiServer fake;
};

} // namespace

TEST_F(VideoGenCli, IdeaBecomesStoryboardImagesAndOneJoinedVideo)
{
    config::set_value(settings::KLING_ACCESS_KEY, QString(FakeAiServer::KLING_ACCESS_KEY));
    // The secret is stored with a space at each end, and the run still has to succeed.
    config::set_value(settings::KLING_SECRET_KEY, QString(" ") + FakeAiServer::KLING_SECRET_KEY + " ");
    const fs::path clip = test_env::home() / "servidor" / "clipe.mp4";
    // Kling's finished clip is this one-second file for both scenes, which sets the length
    // expected of the joined video.
    ASSERT_TRUE(media_fixtures::silent_video(clip, 1.0, 320, 240));
    // Finished at the first poll, so each scene costs one 6-second wait.
    fake.set({{"kling_video_file", clip.string()}, {"kling_statuses", json::array({"succeed"})}});

    const CliRun r = cli({"video-gen", "um", "comercial", "de", "tênis", "--scenes", "2", "--kling"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    // Two images, two clips and the joined video make five paths. Stopping on another count keeps
    // the indexes below in range.
    ASSERT_EQ(lines.size(), 5) << r.out.toStdString();
    EXPECT_EQ(lines[0], out_dir() + "/cena_1.png");
    EXPECT_EQ(lines[1], out_dir() + "/cena_2.png");
    EXPECT_EQ(lines[2], out_dir() + "/cena_1.mp4");
    EXPECT_EQ(lines[3], out_dir() + "/cena_2.mp4");
    // The name of the joined video holds the date and time of the run, so it can be matched only
    // by its shape.
    EXPECT_TRUE(QRegularExpression("/video_final_\\d{8}_\\d{6}\\.mp4$").match(lines[4]).hasMatch())
        << lines[4].toStdString();
    EXPECT_EQ(QImage(lines[0]).width(), 1024);
    const auto duration = converter::_parse_duration(media_fixtures::report(lines[4].toStdString()));
    ASSERT_TRUE(duration.has_value());
    // Two clips of 1 second each, joined end to end.
    EXPECT_NEAR(*duration, 2.0, 0.2);
    EXPECT_TRUE(r.err.contains("Roteiro pronto: 2 cena(s).\n  Cena 1: Tênis na largada\n  Cena 2: Corrida\n"))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("Cena 2: Kling renderizando... (0s)\n")) << r.err.toStdString();

    // The storyboard asked for two scenes; each still went to Kling with its motion.
    const json story = fake.requests("gemini.generate").at(0)["body"]["contents"][0]["parts"][0]["text"];
    // Image requests are recorded under gemini.generate too, so the storyboard is the one at index
    // 0. The loose words of the command line must arrive joined as a single idea at the end of the
    // prompt.
    EXPECT_TRUE(QString::fromStdString(story.get<std::string>()).contains("crie um roteiro de 2 cena(s)"));
    EXPECT_TRUE(QString::fromStdString(story.get<std::string>()).endsWith("Ideia do usuário: um comercial de tênis"));
    const json created = fake.requests("kling.create");
    ASSERT_EQ(created.size(), 2u);
    // The motion text is sent for each clip, in scene order, and not the image prompt.
    EXPECT_EQ(created[0]["body"]["prompt"], "slow push in");
    EXPECT_EQ(created[1]["body"]["prompt"], "tracking shot");
    // The access key travels inside the signed token as its issuer claim.
    EXPECT_EQ(created[0]["jwt"]["claims"]["iss"], FakeAiServer::KLING_ACCESS_KEY);
}

TEST_F(VideoGenCli, ImagesOnlyWithOpenAi)
{
    // Provider names are accepted in either case: "OpenAI" for the storyboard and "openai" for the
    // images.
    const CliRun r = cli({"video-gen", "um gato astronauta", "--provider", "OpenAI", "--images", "openai",
                          "--style", "anime"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // No scene count is given; the two images come from the two scenes in the fake's reply.
    EXPECT_EQ(r.out, out_dir() + "/cena_1.png\n" + out_dir() + "/cena_2.png\n");
    EXPECT_EQ(QImage(out_dir() + "/cena_2.png").size(), QSize(1536, 1024));
    EXPECT_TRUE(r.err.contains("Criando roteiro com ChatGPT...")) << r.err.toStdString();
    // The comparison is exact, so the style must not be appended to the scene's own image prompt.
    EXPECT_EQ(fake.requests("openai.images_generate").at(1)["body"]["prompt"], "a runner in the city");
    EXPECT_TRUE(fake.requests("kling.create").empty());
}

TEST_F(VideoGenCli, FailuresExitOneWithPortugueseText)
{
    // The arrange step prepares the settings or the fake for one row, and runs just before its
    // command.
    struct Case {
        QStringList args;
        std::function<void()> arrange;
        QString err;
    };
    // Changes made by a row stay in force for those after it. The unusable reply and the removed
    // Gemini key therefore come last; placed earlier, the missing key could hide the error another
    // row is after.
    const Case cases[] = {
        {{"video-gen"}, [] {}, "Erro: escreva a ideia do vídeo."},
        {{"video-gen", "x", "--provider", "mistral"}, [] {}, "Erro: IA do roteiro desconhecida: mistral"},
        {{"video-gen", "x", "--images", "midjourney"}, [] {}, "Erro: IA das imagens desconhecida: midjourney"},
        {{"video-gen", "x", "--scenes", "0"}, [] {}, "Erro: --scenes precisa de um número de 1 a 10."},
        {{"video-gen", "x", "--kling"}, [] {},
         "Erro: Configure as chaves do Kling (Access + Secret) nas Configurações."},
        {{"video-gen", "x", "--cenas", "2"}, [] {}, "Erro: opção não reconhecida: --cenas"},
        {{"video-gen", "x"}, [&] { fake.set({{"reply_text", "Desculpe, não sei."}}); },
         "Erro: Resposta da IA não veio em formato válido."},
        {{"video-gen", "x"}, [] { config::set_value(settings::GEMINI_API_KEY, QString()); },
         "Erro: API key do Gemini não configurada.\nSalve a chave no aplicativo, em ⚙️ Configurações."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        c.arrange();
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.err.contains(c.err)) << r.err.toStdString();
        // "[APIKEY" begins an internal marker that must not reach the user.
        EXPECT_FALSE(r.err.contains("[APIKEY")) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
}

TEST_F(VideoGenCli, ASceneThatFailsIsReportedAndTheOthersAreKept)
{
    // The first image model refuses scene 1 outright, then draws scene 2.
    fake.enqueue("gemini.generate", {{"preset", "gemini_invalid_argument"}}, "gemini-3.1-flash-image");
    // The second model gets one refusal as well, so falling back to it cannot rescue scene 1.
    fake.enqueue("gemini.generate", {{"preset", "gemini_invalid_argument"}}, "gemini-2.5-flash-image");
    const CliRun r = cli({"video-gen", "x", "--scenes", "2"});
    EXPECT_EQ(r.code, 1);
    // A partial failure still exits with 1, yet the image that worked is printed under its own
    // scene number: cena_2, not renumbered to cena_1.
    EXPECT_EQ(r.out, out_dir() + "/cena_2.png\n");
    EXPECT_TRUE(r.err.contains("Cena 1: Erro: Falha ao gerar imagem: 400 INVALID_ARGUMENT.")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("1/2 imagens geradas.")) << r.err.toStdString();
}

TEST(CharactersCli, ListsSavedCharactersAndTheirImages)
{
    // Having no characters is not an error: the exit code is 0, standard output stays empty and
    // the hint goes to the error stream.
    CliRun r = cli({"characters"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_EQ(r.err, "Nenhum personagem salvo. Crie um no 'Criador de Personagem'.\n");

    // "beta" is saved before "Alfa", so the sorted listing below cannot come from the order of
    // creation.
    for (const QString &name : {QString("beta"), QString("Alfa")}) {
        const fs::path folder = character_store::folder_for(name);
        test_env::write_file(folder / "ref" / "ref_1.png", "x");
        // The two pose images are named in the metadata but not written to disk, so the listing
        // has to take them from the metadata.
        character_store::write_meta(folder, name, QDateTime::currentDateTime(),
                                    {QString::fromStdString((folder / "ref" / "ref_1.png").string())},
                                    {{"angulo_frente", QString::fromStdString((folder / "angulo_frente.png").string())},
                                     {"sorrindo", QString::fromStdString((folder / "sorrindo.png").string())}});
    }
    r = cli({"characters"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    // The count covers the two poses and leaves out the reference image.
    EXPECT_EQ(r.out, "Alfa\t2 imagens\nbeta\t2 imagens\n");

    r = cli({"characters", "Alfa"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    const QString base = QString::fromStdString(character_store::folder_for("Alfa").string());
    // The reference image comes first, followed by the poses.
    EXPECT_EQ(r.out, base + "/ref/ref_1.png\n" + base + "/angulo_frente.png\n" + base + "/sorrindo.png\n");

    // "Alfa" exists, but a name with a path in it must neither be followed nor trimmed down to it.
    // The message repeats the name as typed.
    r = cli({"characters", "../Alfa"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Erro: personagem não encontrado: ../Alfa\n");
}

TEST(CharactersCli, CreatesACharacterFromAVideoAndDeletesIt)
{
    FakeAiServer fake;
    fake.use_in_settings();
    const fs::path video = test_env::home() / "pessoa.mp4";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:d=6", "-pix_fmt",
                                        "yuv420p"},
                                       video));
    const QString path = QString::fromStdString(video.string());

    // The video and the angle are valid, so the missing key is the one thing wrong.
    CliRun r = cli({"characters", "create", "Ana", "--video", path, "--angles", "frente"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Erro: Configure a chave Gemini em ⚙️ Configurações.\n"
                     "Salve a chave no aplicativo, em ⚙️ Configurações.\n");
    config::set_value(settings::GEMINI_API_KEY, QString(FakeAiServer::GEMINI_KEY));
    // With the key stored, the unknown angle decides. "frente" before it is valid, so one bad
    // entry is enough to refuse the whole list.
    r = cli({"characters", "create", "Ana", "--video", path, "--angles", "frente,lado"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Erro: ângulo desconhecido: lado\n");

    // Extracts frames without creating a character; they land in a working folder inside the
    // characters folder.
    r = cli({"characters", "frames", path, "--count", "2"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QString frames = QString::fromStdString((character_store::characters_dir() / "_frames_tmp").string());
    EXPECT_EQ(r.out, frames + "/frame_1.png\n" + frames + "/frame_2.png\n");

    // An empty --expressions asks for none, so the single angle is the only image to generate,
    // hence "(1/1)" in the progress text.
    r = cli({"characters", "create", "Ana", "--video", path, "--angles", "frente", "--expressions", ""});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QString base = QString::fromStdString(character_store::folder_for("Ana").string());
    EXPECT_EQ(r.out, base + "/angulo_frente.png\n");
    EXPECT_TRUE(r.err.contains("✓ 6 frames do rosto extraídos.\nGerando angulo frente (1/1)...\n"))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith("✓ Personagem 'Ana' criado com 1 imagens!\n")) << r.err.toStdString();
    // The working folder left by the frames command must not be listed as a character, and the six
    // reference frames are not counted.
    EXPECT_EQ(cli({"characters"}).out, "Ana\t1 imagens\n");
    EXPECT_EQ(cli({"characters", "Ana"}).out.count('\n'), 7); // six reference frames and the pose

    r = cli({"characters", "delete", "Ana"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_FALSE(fs::exists(character_store::folder_for("Ana")));
    // A second delete finds nothing and is an error, not a silent success.
    r = cli({"characters", "delete", "Ana"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Erro: personagem não encontrado: Ana\n");
}
