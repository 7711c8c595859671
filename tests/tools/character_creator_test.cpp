/*
 * The tests follow the making of a character: scoring frames by sharpness, picking the best ones
 * from a video, and turning reference photos into posed images. The scoring and choosing steps are
 * checked on small computed inputs, and extraction on a video made with ffmpeg. Creation runs
 * against a fake AI server that the fixture puts into the settings before each test. Those tests
 * then compare the returned metadata, the character's folder on disk and, in one case, the
 * requests the server received.
 */
#include "tools/character_creator.h"

#include "tools/character_store.h"
#include "tools/error.h"

#include "support/fake_ai_server.h"
#include "support/image_fixtures.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"

#include <QPainter>

#include <gtest/gtest.h>

using nlohmann::json;
namespace fs = std::filesystem;
namespace cc = character_creator;

namespace {

// Draws black and white squares of the given cell size, starting with black at the top left. With
// cell 2, row 0 has x = 0 and 1 black, then 2 and 3 white; the colours swap from row 2 on.
QImage checkerboard(int side, int cell)
{
    QImage image(side, side, QImage::Format_RGB32);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            image.setPixel(x, y, ((x / cell + y / cell) % 2) ? 0xFFFFFFFF : 0xFF000000);
    return image;
}

// Keeps the order of the frames, so comparing the times also checks the order in which they were
// chosen.
std::vector<double> times_of(const std::vector<cc::ScoredFrame> &frames)
{
    std::vector<double> times;
    for (const auto &f : frames)
        times.push_back(f.time);
    return times;
}

QString str(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

} // namespace

TEST(CharacterCreator, SharpnessRanksDetailAboveBlurAndFlat)
{
    const QImage sharp = checkerboard(64, 2);
    // At 16 pixels each pixel stands for a 4x4 block, which holds as many black as white pixels
    // and so averages to about grey. Scaling back to 64 restores the size but not the detail,
    // which leaves two images of equal size to compare.
    const QImage soft = sharp.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage flat(64, 64, QImage::Format_RGB32);
    flat.fill(QColor(120, 40, 200));
    EXPECT_GT(cc::_sharpness(sharp), 4 * cc::_sharpness(soft));
    // A single colour has no differences between neighbours, so their variance is exactly zero.
    EXPECT_DOUBLE_EQ(cc::_sharpness(flat), 0.0);
    // Horizontal stripes change only vertically: the score is the variance of
    // the vertical differences (0 and ±255 alternating rows → 255² × 2/3 of the rows).
    QImage stripes(4, 4, QImage::Format_Grayscale8);
    // Grayscale8 holds one byte per pixel, so the rows can be written directly: even rows black,
    // odd rows white.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            stripes.scanLine(y)[x] = y % 2 ? 255 : 0;
    // Vertical differences: rows 0→1 +255, 1→2 −255, 2→3 +255 (mean 85):
    // variance = (2·255² + 255²)/3 − 85² = 65025 − 7225.
    EXPECT_NEAR(cc::_sharpness(stripes), 65025.0 - 7225.0, 1e-6);
}

TEST(CharacterCreator, ChoosesTheSharpestFramesThatAreWellApart)
{
    // The expected times are in order of falling score, not of time. In the second case 10 is
    // taken first, 11 is dropped for being only 1 away, 12.5 passes at 2.5 away, and 30 comes last
    // with the lowest score. The gap is measured against frames already chosen, so 12.5 is not
    // held back by the rejected 11.
    const struct {
        const char *name;
        std::vector<std::pair<double, double>> frames; // (score, time)
        int count;
        double gap;
        std::vector<double> expected_times;
    } cases[] = {
        {"sharpest first", {{1, 0}, {5, 10}, {3, 20}}, 6, 2, {10, 20, 0}},
        {"too close to a better one", {{9, 10}, {8, 11}, {7, 12.5}, {1, 30}}, 6, 2, {10, 12.5, 30}},
        {"exactly the gap apart is too close", {{9, 10}, {8, 12}}, 6, 2, {10}},
        {"stops at count", {{1, 0}, {2, 10}, {3, 20}, {4, 30}}, 2, 2, {30, 20}},
        {"no frames", {}, 6, 2, {}},
    };
    for (const auto &c : cases) {
        std::vector<cc::ScoredFrame> frames;
        // The image stays empty because only score and time matter to these cases.
        for (const auto &[score, time] : c.frames)
            frames.push_back({score, time, QImage()});
        EXPECT_EQ(times_of(cc::_choose_frames(frames, c.count, c.gap)), c.expected_times) << c.name;
    }
}

TEST(CharacterCreator, PosesFollowTheTablesInTheOrderGiven)
{
    const auto keys = [](const std::vector<cc::PoseKey> &poses) {
        QStringList out;
        for (const auto &p : poses)
            out << p.key;
        return out;
    };
    // A name that is not in the tables, such as "nenhum", is skipped without an error.
    EXPECT_EQ(keys(cc::_poses(QStringList{"sorrindo"}, QStringList{"sorrindo", "nenhum"})), QStringList{"expr_sorrindo"});
    // Angles come before expressions, and within the angles the caller's order is kept. The prefix
    // tells the two kinds apart.
    EXPECT_EQ(keys(cc::_poses(QStringList{"perfil", "3/4 esquerda"}, QStringList{"sorrindo"})),
              (QStringList{"angulo_perfil", "angulo_3/4 esquerda", "expr_sorrindo"}));
    // A missing list and an empty one mean different things: nullopt for both selects the default
    // eight poses, while two empty lists select none.
    EXPECT_EQ(cc::_poses(std::nullopt, std::nullopt).size(), 8u);
    EXPECT_TRUE(cc::_poses(QStringList{}, QStringList{}).empty());
}

TEST(CharacterCreator, ExtractionKeepsOneFrameOfAShortSharpStretchAndRefillsItsFolder)
{
    // 12 s, blurred except from 6 s to 8 s. Twelve samples at 0.5 s, 1.5 s, …;
    // only 6.5 s and 7.5 s are sharp, and with three frames wanted they must be
    // more than 2 s apart: one sharp frame, then the best of the blurred ones.
    const fs::path video = test_env::home() / "pessoa.mp4";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:d=12", "-vf",
                                        "boxblur=8:enable='not(between(t,6,8))'", "-pix_fmt", "yuv420p"},
                                       video));
    // Number 9 is beyond the three frames asked for, so writing the new files over old ones would
    // not remove it; the folder has to be cleared.
    const fs::path stale = fs::path(cc::frames_dir().toStdString()) / "frame_9.png";
    test_env::write_file(stale, "antigo");

    QStringList progress;
    const QStringList frames = cc::extract_best_frames(str(video), 3, 12, [&](const QString &l) { progress << l; });
    ASSERT_EQ(frames.size(), 3);
    // One message for each sample examined, not for each frame kept.
    EXPECT_EQ(progress.size(), 12);
    EXPECT_EQ(progress.first(), "Analisando frames... 1/12");
    EXPECT_EQ(progress.last(), "Analisando frames... 12/12");
    EXPECT_FALSE(fs::exists(stale));
    std::vector<double> scores;
    for (int k = 0; k < 3; ++k) {
        // The files are numbered from 1 by rank, so frame_1 is the sharpest and not the earliest.
        EXPECT_EQ(frames[k], cc::frames_dir() + QString("/frame_%1.png").arg(k + 1));
        const QImage image(frames[k]);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(320, 240));
        scores.push_back(cc::_sharpness(image));
    }
    // The wide margin shows that only the first frame is from the sharp stretch. Had both 6.5 s
    // and 7.5 s been kept, the first two scores would be close to each other.
    EXPECT_GT(scores[0], 3 * scores[1]) << scores[0] << " " << scores[1];
    EXPECT_GE(scores[1], scores[2]);
}

TEST(CharacterCreator, ExtractionOfAnUnreadableVideoFails)
{
    const fs::path junk = test_env::home() / "ruim.mp4";
    test_env::write_file(junk, "isto não é um vídeo");
    // The failure has to surface as a KortavoError, not as an empty list of frames.
    EXPECT_THROW(cc::extract_best_frames(str(junk)), KortavoError);
}

// Gives each test a fresh fake server and two reference photos. The server goes into the settings
// first, so that it answers the calls create_character makes. A failed ASSERT in SetUp keeps the
// test body from running.
class CharacterCreatorAi : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.use_in_settings();
        for (int i = 1; i <= 2; ++i) {
            const QString photo = image_fixtures::home_file(QString("fotos/foto_%1.jpg").arg(i));
            // The arguments change with i so that the two photos differ, which the test that swaps
            // the references depends on.
            ASSERT_TRUE(image_fixtures::photo(200 + 40 * i, 160, i).save(photo));
            photos << photo;
        }
    }
    FakeAiServer fake;
    QStringList photos;
};

TEST_F(CharacterCreatorAi, CreatesPosesFromTheReferencesAndSavesTheCharacter)
{
    QStringList progress;
    const json meta = cc::create_character(FakeAiServer::GEMINI_KEY, "Ana / Maria!", photos,
                                           QStringList{"frente", "3/4 esquerda"}, QStringList{"sorrindo"},
                                           [&](const QString &l) { progress << l; });
    EXPECT_EQ(progress, (QStringList{"Gerando angulo frente (1/3)...", "Gerando angulo 3/4 esquerda (2/3)...",
                                     "Gerando expr sorrindo (3/3)..."}));
    // The slash and the exclamation mark are dropped from the name, while the spaces on both sides
    // of the slash stay; hence the two spaces in "Ana  Maria".
    const fs::path folder = character_store::characters_dir() / "Ana  Maria";
    EXPECT_EQ(meta["name"], "Ana  Maria");
    ASSERT_EQ(meta["images"].size(), 3u);
    EXPECT_EQ(meta["images"][1]["label"], "angulo_3/4 esquerda");
    EXPECT_EQ(meta["images"][1]["path"], (folder / "angulo_3/4 esquerda.png").string());
    // The slash in the label acts as a path separator, so this image lies in a subfolder
    // "angulo_3" under the name "4 esquerda.png".
    EXPECT_TRUE(fs::is_regular_file(folder / "angulo_3" / "4 esquerda.png"));
    // References are copied byte for byte and numbered from 1, so photos[1] becomes ref_2.png.
    EXPECT_EQ(test_env::read_file(folder / "ref" / "ref_2.png"), test_env::read_file(photos[1].toStdString()));

    // Every pose went to the image model with the face references and its description.
    const json requests = fake.requests("gemini.generate");
    // One request for each pose: two angles and one expression.
    ASSERT_EQ(requests.size(), 3u);
    const json parts = requests[2]["body"]["contents"][0]["parts"];
    // The prompt text comes first, followed by the two reference photos. Request 2 is the last
    // pose, the smile.
    ASSERT_EQ(parts.size(), 3u);
    const QString prompt = QString::fromStdString(parts[0]["text"].get<std::string>());
    EXPECT_TRUE(prompt.startsWith("Professional character reference sheet photo of the SAME person"));
    // An expression pose is asked for in front view, with the description of the expression after
    // it.
    EXPECT_TRUE(prompt.contains("head and shoulders. front view, smiling happily, friendly.")) << prompt.toStdString();

    const auto listed = character_store::list_characters();
    ASSERT_EQ(listed.size(), 1u);
    // image_count() covers the three generated poses, while character_images() also returns the
    // two references, which makes five.
    EXPECT_EQ(listed[0].image_count(), 3);
    EXPECT_EQ(character_store::character_images("Ana  Maria").size(), 5);
}

TEST_F(CharacterCreatorAi, RecreatingFromItsOwnReferencesReadsThemAllFirst)
{
    cc::create_character(FakeAiServer::GEMINI_KEY, "Alfa", photos, QStringList{"frente"}, QStringList{});
    const fs::path ref = character_store::characters_dir() / "Alfa" / "ref";
    const std::string first = test_env::read_file(ref / "ref_1.png");
    const std::string second = test_env::read_file(ref / "ref_2.png");
    // With equal references the swap below could not be seen, so the test stops here if they
    // match.
    ASSERT_NE(first, second);
    // Its saved references, in the other order: ref_1 must become the old
    // ref_2 and ref_2 the old ref_1, not a second copy of the new ref_1.
    cc::create_character(FakeAiServer::GEMINI_KEY, "Alfa", {str(ref / "ref_2.png"), str(ref / "ref_1.png")},
                         QStringList{"frente"}, QStringList{});
    EXPECT_EQ(test_env::read_file(ref / "ref_1.png"), second);
    EXPECT_EQ(test_env::read_file(ref / "ref_2.png"), first);
}

TEST_F(CharacterCreatorAi, AFailedPoseIsReportedAndNoPoseAtAllFails)
{
    // The first pose fails on both image models; the second is drawn.
    const json refused = {{"status", 400},
                          {"body", {{"error", {{"code", 400}, {"message", "Request contains an invalid argument."},
                                               {"status", "INVALID_ARGUMENT"}}}}}};
    // Two refusals are queued, one for each model tried on the first pose. The queue is then
    // empty, and the second pose gets the server's ordinary answer.
    fake.enqueue("gemini.generate", refused);
    fake.enqueue("gemini.generate", refused);
    QStringList progress;
    const json meta = cc::create_character(FakeAiServer::GEMINI_KEY, "Beto", photos, QStringList{"frente", "perfil"},
                                           QStringList{}, [&](const QString &l) { progress << l; });
    // The metadata lists only images that were made, so the surviving second pose sits at index 0.
    ASSERT_EQ(meta["images"].size(), 1u);
    EXPECT_EQ(meta["images"][0]["label"], "angulo_perfil");
    // The three messages are the start of "frente", its failure, and the start of "perfil"; the
    // failure is therefore at index 1.
    ASSERT_EQ(progress.size(), 3);
    EXPECT_TRUE(progress[1].startsWith("Falhou angulo_frente: ")) << progress[1].toStdString();

    // A key the service refuses: no pose, no character listed, references kept.
    try {
        // A try block is used instead of EXPECT_THROW because the message is checked too. Reaching
        // the next line means that nothing was thrown.
        cc::create_character("AIzaChaveErrada-0000000000000", "Caio", photos, QStringList{"frente"}, QStringList{});
        ADD_FAILURE() << "no error";
    } catch (const KortavoError &e) {
        EXPECT_STREQ(e.what(), "Nenhuma imagem foi gerada — verifique a chave Gemini/créditos.");
    }
    // The references are on disk even though no pose succeeded, but a folder holding only
    // references is not found as a character.
    EXPECT_TRUE(fs::exists(character_store::characters_dir() / "Caio" / "ref" / "ref_1.png"));
    EXPECT_FALSE(character_store::_find_character("Caio").has_value());
}
