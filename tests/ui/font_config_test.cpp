/*
 * Compares a configuration built by font_config::load_active with the one fontconfig loads by
 * itself, then checks the starts for which load_active must return nothing. The helpers turn a
 * configuration into plain strings, sets and counts, so two of them can be compared with ordinary
 * equality. The helpers only borrow the FcConfig; a Config owns it and releases it at the end of
 * its scope.
 */
#include "ui/font_config.h"

#include "support/test_env.h"

#include <QTemporaryDir>

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// unique_ptr does not call this for null, which matters because load_active may return null.
struct ConfigDeleter {
    void operator()(FcConfig *config) const { FcConfigDestroy(config); }
};
using Config = std::unique_ptr<FcConfig, ConfigDeleter>;

// What fontconfig picks for a pattern under a configuration, as text.
std::string match(FcConfig *config, const char *pattern_text)
{
    FcPattern *pattern = FcNameParse(reinterpret_cast<const FcChar8 *>(pattern_text));
    // Both substitutions must come before FcFontMatch: first the configuration's rules, then
    // defaults for what is still unset.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern *found = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    if (!found)
        return "(nenhuma)";
    FcChar8 *text = FcNameUnparse(found);
    std::string out = reinterpret_cast<const char *>(text);
    FcStrFree(text);
    FcPatternDestroy(found);
    return out;
}

std::set<std::string> font_files(FcConfig *config)
{
    std::set<std::string> files;
    // An empty pattern matches every font, and the object set asks for the file name alone. Going
    // into a set merges several faces of one file and makes the listing order irrelevant.
    FcPattern *all = FcPatternCreate();
    FcObjectSet *objects = FcObjectSetBuild(FC_FILE, nullptr);
    if (FcFontSet *set = FcFontList(config, all, objects)) {
        for (int i = 0; i < set->nfont; ++i) {
            // The string belongs to the pattern, so it is copied into the set and not freed here.
            FcChar8 *file = nullptr;
            if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
                files.insert(reinterpret_cast<const char *>(file));
        }
        FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(objects);
    FcPatternDestroy(all);
    return files;
}

// A vector keeps the order in which the files are listed, so comparing two results compares the
// order too.
std::vector<std::string> config_files(FcConfig *config)
{
    std::vector<std::string> files;
    FcStrList *list = FcConfigGetConfigFiles(config);
    while (FcChar8 *file = FcStrListNext(list))
        files.emplace_back(reinterpret_cast<const char *>(file));
    FcStrListDone(list);
    return files;
}

// The files a configuration knows of, as fc-conflist lists them: the count,
// and how many of them take effect.
std::pair<int, int> listed_files(FcConfig *config)
{
    int all = 0, enabled = 0;
    FcConfigFileInfoIter it;
    FcConfigFileInfoIterInit(config, &it);
    // Init already stands on the first entry, so that entry is read before the first Next. Name
    // and description are the caller's to free.
    do {
        FcChar8 *name = nullptr, *description = nullptr;
        FcBool on = FcFalse;
        if (FcConfigFileInfoIterGet(config, &it, &name, &description, &on)) {
            ++all;
            enabled += on ? 1 : 0;
            FcStrFree(name);
            FcStrFree(description);
        }
    } while (FcConfigFileInfoIterNext(config, &it));
    return {all, enabled};
}

// The configuration loaded without the template step picks the same fonts,
// lists the same fonts and files, and knows only of the files that take
// effect, where fontconfig's own start-up also knows of every disabled
// template.
TEST(FontConfig, MatchesFontconfigsOwnStartUpWithoutTheTemplates)
{
    Config ours(font_config::load_active());
    Config theirs(FcInitLoadConfigAndFonts());
    ASSERT_TRUE(ours);
    ASSERT_TRUE(theirs);

    // The list mixes generic families with names that may not be installed, so the substitution
    // rules are compared as well as exact hits.
    for (const char *pattern : {"Sans Serif", "Sans Serif:pixelsize=12", "Sans Serif:bold:pixelsize=17",
                                "Sans Serif:italic:pixelsize=26", "Serif", "Monospace:pixelsize=11", "Noto Color Emoji",
                                "Arial", "Helvetica:bold", "Times New Roman", "Courier New", "sans-serif:lang=pt-br"})
        EXPECT_EQ(match(ours.get(), pattern), match(theirs.get(), pattern)) << pattern;

    const std::set<std::string> fonts = font_files(ours.get());
    EXPECT_FALSE(fonts.empty());
    EXPECT_EQ(fonts, font_files(theirs.get()));
    EXPECT_FALSE(config_files(ours.get()).empty());
    EXPECT_EQ(config_files(ours.get()), config_files(theirs.get()));

    const auto [our_all, our_enabled] = listed_files(ours.get());
    const auto [their_all, their_enabled] = listed_files(theirs.get());
    EXPECT_GT(our_all, 0);
    EXPECT_EQ(our_all, our_enabled);
    EXPECT_EQ(our_enabled, their_enabled);
    // Not strictly greater, since a system may have no disabled templates.
    EXPECT_GE(their_all, our_all);
}

// Starts that fontconfig handles in its own way are left to it: debug output,
// a configuration without a cache folder (fontconfig adds its fallback one) or
// one it cannot read. A small valid configuration loads.
TEST(FontConfig, LeavesUnusualStartsToFontconfig)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string folder = dir.path().toStdString();
    auto write = [&](const std::string &name, const std::string &text) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // its path is returned.
        std::ofstream(folder + "/" + name) << text;
        return folder + "/" + name;
    };
    const std::string fonts = "<dir>/usr/share/fonts</dir>";
    const std::string with_cache =
        write("com-cache.conf", "<?xml version=\"1.0\"?><fontconfig>" + fonts + "<cachedir>" + folder
                                    + "/cache</cachedir></fontconfig>");
    const std::string without_cache =
        write("sem-cache.conf", "<?xml version=\"1.0\"?><fontconfig>" + fonts + "</fontconfig>");
    const std::string broken = write("quebrado.conf", "<?xml version=\"1.0\"?><fontconfig><dir>");

    struct Case {
        const char *what;
        const char *fc_debug;
        std::string file;
        bool loads;
    };
    // The first and last cases use the same file and differ only in the debug value, so that value
    // alone explains the refusal.
    const std::vector<Case> cases = {
        {"depuração pedida", "1", with_cache, false},
        {"sem pasta de cache", nullptr, without_cache, false},
        {"arquivo ilegível", nullptr, broken, false},
        {"configuração pequena e válida", nullptr, with_cache, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test_env::ScopedEnv debug("FC_DEBUG", c.fc_debug);
        test_env::ScopedEnv file("FONTCONFIG_FILE", c.file.c_str());
        // Loaded once both variables are in place and, being declared last, destroyed before they
        // go out of scope.
        Config config(font_config::load_active());
        EXPECT_EQ(bool(config), c.loads);
        if (config) {
            EXPECT_FALSE(font_files(config.get()).empty());
        }
    }
}

} // namespace
