/*
 * Exercises the on-disk character store: how a typed name becomes a folder name, which folders are
 * listed, which pictures belong to a character, how character.json is laid out and which names the
 * lookup and delete calls must ignore. save_character builds a folder through the store's own
 * folder_for, safe_name and write_meta, while damaged or foreign folders are written by hand. The
 * tests compare whole listings, so they rely on starting with a characters folder that holds
 * nothing from another test.
 */
#include "tools/character_store.h"

#include "tools/error.h"

#include "support/test_env.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace cs = character_store;

namespace {

// A character saved the way the creator saves one: reference copies, pose
// pictures (a pose key with "/" lands in a sub-folder) and character.json.
fs::path save_character(const QString &typed_name, int refs, const QStringList &poses)
{
    // The returned path is the folder really used, which can differ from typed_name once unsafe
    // characters are dropped.
    const fs::path folder = cs::folder_for(typed_name);
    QStringList ref_paths;
    for (int i = 1; i <= refs; ++i) {
        const fs::path ref = folder / "ref" / ("ref_" + std::to_string(i) + ".png");
        test_env::write_file(ref, "ref");
        ref_paths << QString::fromStdString(ref.string());
    }
    std::vector<std::pair<QString, QString>> images;
    for (const QString &pose : poses) {
        // The pose is joined as a path, so "angulo_3/4 esquerda" becomes the file "4 esquerda.png"
        // in the folder angulo_3, while its label stays the whole key.
        const fs::path picture = folder / (pose + ".png").toStdString();
        test_env::write_file(picture, "pose");
        images.emplace_back(pose, QString::fromStdString(picture.string()));
    }
    // Hour, minute and second have one digit each, so the layout test also sees the zero padding:
    // 09:05:07.
    cs::write_meta(folder, cs::safe_name(typed_name), QDateTime(QDate(2026, 12, 14), QTime(9, 5, 7)), ref_paths,
                   images);
    return folder;
}

// Keeps the order list_characters returns, so comparing the result checks the order as well as the
// members.
QStringList listed_folders()
{
    QStringList names;
    for (const auto &c : cs::list_characters())
        names << c.folder;
    return names;
}

} // namespace

TEST(CharacterStore, SafeNames)
{
    // Unsafe characters are dropped, not replaced ("a\\b:c*d" gives "abcd"), inner spaces and
    // non-Latin letters stay, and a name with nothing left becomes "personagem". The work folder's
    // name is refused in lower and upper case, but only as a whole name, so "_frames_tmp2" stays.
    const std::pair<const char *, const char *> cases[] = {
        {"Ana Clara", "Ana Clara"},
        {"  Zé/Maria!  ", "ZéMaria"},
        {"R2-D2_v2", "R2-D2_v2"},
        {"Тигр 日本", "Тигр 日本"},
        {"!!!", "personagem"},
        {"", "personagem"},
        {"..", "personagem"},
        {"../../etc", "etc"},
        {"a\\b:c*d", "abcd"},
        {"_frames_tmp", "personagem"},
        {"_FRAMES_TMP", "personagem"},
        {"_frames_tmp2", "_frames_tmp2"},
        {"tab\there\nnova", "tabherenova"},
    };
    for (const auto &[typed, safe] : cases)
        EXPECT_EQ(cs::safe_name(QString::fromUtf8(typed)), QString::fromUtf8(safe)) << typed;
    EXPECT_EQ(cs::folder_for("../x"), cs::characters_dir() / "x");
}

TEST(CharacterStore, ListsOnlyCharactersInFolderOrderIgnoringCase)
{
    EXPECT_TRUE(cs::list_characters().empty()); // no characters folder yet
    // Saved out of alphabetical order, so the expected list cannot simply be the order of
    // creation.
    save_character("zeta", 0, {"angulo_frente"});
    save_character("Alfa", 1, {});
    save_character("beta", 0, {});
    // Listing must skip both of these without an error: a folder with no character.json and one
    // whose file does not parse.
    fs::create_directories(cs::characters_dir() / "sem metadados");
    test_env::write_file(cs::characters_dir() / "quebrado" / "character.json", "{ não é json");
    // The creator's work folder is never a character, even with a file in it.
    test_env::write_file(cs::characters_dir() / "_frames_tmp" / "character.json", R"({"name": "_frames_tmp"})");
    EXPECT_EQ(listed_folders(), (QStringList{"Alfa", "beta", "zeta"}));
    const auto list = cs::list_characters();
    EXPECT_EQ(list[2].name(), "zeta");
    EXPECT_EQ(list[2].image_count(), 1);
}

TEST(CharacterStore, ImagesAreTheReferencesThenThePoses)
{
    const fs::path folder =
        save_character("Alfa", 2, {"angulo_frente", "angulo_3/4 esquerda", "angulo_3/4 direita"});
    const QStringList images = cs::character_images("Alfa");
    // Two references and three poses make five. The references come first, so index 3 is the
    // second pose, the one stored in a sub-folder.
    ASSERT_EQ(images.size(), 5);
    EXPECT_TRUE(images[0].endsWith("/Alfa/ref/ref_1.png")) << images[0].toStdString();
    EXPECT_TRUE(images[1].endsWith("/Alfa/ref/ref_2.png"));
    EXPECT_EQ(images[3], QString::fromStdString((folder / "angulo_3" / "4 esquerda.png").string()));
    for (const QString &path : images)
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_TRUE(cs::character_images("Beta").isEmpty());
    EXPECT_TRUE(cs::character_images("alfa").isEmpty()); // the exact folder name

    // Listing passes over a broken character.json, but asking for that character by name must
    // throw; an empty result would look the same as a character that does not exist.
    test_env::write_file(cs::characters_dir() / "quebrado" / "character.json", "{ não é json");
    EXPECT_THROW(cs::character_images("quebrado"), KortavoError);
}

TEST(CharacterStore, MetadataFileLayout)
{
    const fs::path folder = save_character("Zé", 1, {"angulo_frente"});
    const std::string text = test_env::read_file(folder / "character.json");
    // Fixes the key order, the two-space indent and "é" written as itself rather than as an
    // escape. The prefix stops at the first reference's opening quote because the path after it
    // depends on the test's folder.
    const QString expected_prefix =
        "{\n  \"name\": \"Zé\",\n  \"created\": \"2026-12-14T09:05:07\",\n  \"refs\": [\n    \"";
    EXPECT_TRUE(QString::fromStdString(text).startsWith(expected_prefix)) << text;
    const auto images_at = text.find("\"images\"");
    ASSERT_NE(images_at, std::string::npos);
    EXPECT_GT(images_at, text.find("\"refs\""));
    EXPECT_NE(text.find("\"label\": \"angulo_frente\",\n      \"path\": \""), std::string::npos) << text;
}

TEST(CharacterStore, NamesNeverReachOutsideTheCharactersFolder)
{
    const fs::path alfa = save_character("Alfa", 1, {"angulo_frente"});
    const fs::path beta = save_character("beta", 0, {});
    // Something precious beside the characters folder, shaped like a character.
    const fs::path outside = cs::characters_dir().parent_path() / "outside";
    test_env::write_file(outside / "character.json", R"({"name": "outside"})");
    fs::create_directories(cs::characters_dir() / "_frames_tmp");
    test_env::write_file(cs::characters_dir() / "_frames_tmp" / "character.json", "{}");

    // "Alfa/../beta" would resolve to a real character if it were joined as a path, and "alfa"
    // differs from a saved folder only in case. For each name the lookup must give nothing and the
    // delete must leave all four metadata files in place.
    for (const char *name : {"", ".", "..", "../outside", "/", "Alfa/..", "Alfa/../beta", "_frames_tmp",
                             "characters/../outside", "alfa"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(cs::character_images(name).isEmpty());
        cs::delete_character(name);
        EXPECT_TRUE(fs::exists(alfa / "character.json"));
        EXPECT_TRUE(fs::exists(beta / "character.json"));
        EXPECT_TRUE(fs::exists(outside / "character.json"));
        EXPECT_TRUE(fs::exists(cs::characters_dir() / "_frames_tmp" / "character.json"));
    }

    // A link to a folder elsewhere is no character: neither listed nor followed.
    fs::create_directory_symlink(outside, cs::characters_dir() / "atalho");
    EXPECT_EQ(listed_folders(), (QStringList{"Alfa", "beta"}));
    cs::delete_character("atalho");
    EXPECT_TRUE(fs::exists(outside / "character.json"));

    // A character.json whose "name" points elsewhere: deleting goes by the
    // folder it was found in.
    cs::write_meta(beta, "../outside", QDateTime::currentDateTime(), {}, {});
    const auto listed = cs::list_characters();
    ASSERT_EQ(listed.size(), 2u);
    // In plain character order the name "../outside" would come before "Alfa"; finding it at index
    // 1 shows that the list is ordered by folder.
    EXPECT_EQ(listed[1].name(), "../outside");
    cs::delete_character(listed[1].folder);
    EXPECT_FALSE(fs::exists(beta));
    EXPECT_TRUE(fs::exists(outside / "character.json"));
    EXPECT_TRUE(fs::exists(alfa / "character.json"));

    cs::delete_character("Alfa");
    EXPECT_FALSE(fs::exists(alfa));
    cs::delete_character("Alfa"); // already gone: nothing happens
    EXPECT_EQ(listed_folders(), QStringList{});
}
