/*
 * Finds, reads, writes and deletes character folders on disk. Typed names pass through safe_name
 * and folder_for to reach the folder to write, while reading pictures and deleting go through
 * _find_character, which matches a name against folders found by listing. Listing, reading and
 * deleting all rely on character_folders, so one test decides what counts as a character. Nothing
 * is cached: each call scans the disk again. write_meta is what makes a folder visible to the
 * rest, since the test requires its metadata file.
 */
#include "tools/character_store.h"

#include "tools/error.h"
#include "tools/paths.h"

#include <algorithm>
#include <cstdio>

namespace character_store {

namespace fs = std::filesystem;
using Json = json_file::Json;

namespace {

QString name_of(const fs::path &path)
{
    return QString::fromStdString(path.filename().string());
}

// Real folders only: a link could lead a delete out of the characters folder.
bool is_character_folder(const fs::directory_entry &entry)
{
    std::error_code ec;
    if (!fs::is_directory(entry.symlink_status(ec)) || ec)
        return false;
    // The work folder is left out even if it happens to hold a character.json.
    if (name_of(entry.path()) == FRAMES_TMP)
        return false;
    // A folder whose pictures are still being generated for the first time has no metadata yet and
    // stays hidden.
    return fs::is_regular_file(_meta_file(entry.path()), ec);
}

std::vector<fs::path> character_folders()
{
    std::vector<fs::path> folders;
    std::error_code ec;
    // The characters folder may not exist before the first use; that counts as having no
    // characters, not as an error.
    fs::directory_iterator it(characters_dir(), ec);
    if (ec)
        return folders;
    for (const auto &entry : it)
        if (is_character_folder(entry))
            folders.push_back(entry.path());
    return folders;
}

QStringList string_array(const Json &value)
{
    // Anything unexpected is skipped instead of throwing: ["a.png", 3, null] gives just "a.png",
    // and a value that is not an array gives an empty list.
    QStringList out;
    if (value.is_array())
        for (const Json &item : value)
            if (item.is_string())
                out << QString::fromStdString(item.get<std::string>());
    return out;
}

} // namespace

fs::path characters_dir()
{
    return paths::config_dir() / "characters";
}

QString safe_name(const QString &name)
{
    QString kept;
    // Goes by whole code points, so letters outside the basic plane are not split into surrogates.
    // Dots and slashes are dropped, which keeps the result a single folder name: "../Ana: 2"
    // becomes "Ana 2".
    for (const char32_t c : name.toUcs4()) {
        if (QChar::isLetterOrNumber(c) || c == U' ' || c == U'_' || c == U'-')
            kept += QString::fromUcs4(&c, 1);
    }
    // Spaces only: the other white space is gone already.
    while (kept.startsWith(' '))
        kept.remove(0, 1);
    while (kept.endsWith(' '))
        kept.chop(1);
    // Compared without case because some file systems treat "_FRAMES_TMP" as the same folder, and
    // extract_best_frames empties that folder.
    if (kept.isEmpty() || kept.compare(QLatin1String(FRAMES_TMP), Qt::CaseInsensitive) == 0)
        return DEFAULT_NAME;
    return kept;
}

// Different typed names can lead to one folder: "Ana!" and "Ana" both give "Ana", so creating the
// second overwrites the first.
fs::path folder_for(const QString &name)
{
    return characters_dir() / safe_name(name).toStdString();
}

fs::path _meta_file(const fs::path &folder)
{
    return folder / META_FILE;
}

QString Character::name() const
{
    // The key is tested before it is read because meta is const here and cannot gain a missing
    // entry; the type test keeps get() from throwing.
    if (meta.is_object() && meta.contains("name") && meta["name"].is_string())
        return QString::fromStdString(meta["name"].get<std::string>());
    return folder;
}

int Character::image_count() const
{
    if (!meta.is_object() || !meta.contains("images") || !meta["images"].is_array())
        return 0;
    return static_cast<int>(meta["images"].size());
}

std::vector<Character> list_characters()
{
    std::vector<fs::path> folders = character_folders();
    std::sort(folders.begin(), folders.end(), [](const fs::path &a, const fs::path &b) {
        const int c = name_of(a).compare(name_of(b), Qt::CaseInsensitive);
        // Names that differ only in case, such as "ana" and "Ana", tie in the first comparison;
        // the exact one gives them a fixed order whatever order the disk lists them in.
        return c != 0 ? c < 0 : name_of(a) < name_of(b);
    });
    std::vector<Character> list;
    for (const fs::path &folder : folders) {
        std::optional<Json> meta = json_file::read(_meta_file(folder));
        if (!meta || !meta->is_object())
            continue;
        list.push_back({name_of(folder), std::move(*meta)});
    }
    return list;
}

std::optional<fs::path> _find_character(const QString &folder_name)
{
    for (const fs::path &folder : character_folders())
        if (name_of(folder) == folder_name)
            return folder;
    return std::nullopt;
}

QStringList character_images(const QString &folder_name)
{
    const auto folder = _find_character(folder_name);
    if (!folder)
        return {};
    const std::optional<Json> meta = json_file::read(_meta_file(*folder));
    if (!meta || !meta->is_object())
        throw KortavoError("Não foi possível ler os dados do personagem " + folder_name + " (character.json).");
    // A missing key yields a null value, which counts as an empty list both here and for the
    // images below.
    QStringList paths = string_array(meta->value("refs", Json()));
    const Json images = meta->value("images", Json());
    if (images.is_array())
        for (const Json &image : images)
            if (image.is_object() && image.contains("path") && image["path"].is_string())
                paths << QString::fromStdString(image["path"].get<std::string>());
    return paths;
}

void delete_character(const QString &folder_name)
{
    // The folder found by listing, never a path built from the name (nor from
    // the name written inside its character.json).
    const auto folder = _find_character(folder_name);
    if (!folder)
        return;
    std::error_code ec;
    // Links inside the folder are removed without touching what they point to. A failure part way
    // can leave some files behind.
    fs::remove_all(*folder, ec);
    if (ec)
        std::fprintf(stderr, "[characters] delete %s: %s\n", folder->string().c_str(), ec.message().c_str());
}

void write_meta(const fs::path &folder, const QString &name, const QDateTime &created, const QStringList &refs,
                const std::vector<std::pair<QString, QString>> &images)
{
    Json meta = Json::object();
    meta["name"] = name.toStdString();
    // The quotes make the T a literal character in the date format.
    meta["created"] = created.toString("yyyy-MM-dd'T'HH:mm:ss").toStdString();
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json ref_list = Json::array();
    for (const QString &ref : refs)
        ref_list.push_back(ref.toStdString());
    meta["refs"] = ref_list;
    Json image_list = Json::array();
    for (const auto &[label, path] : images) {
        Json entry = Json::object();
        entry["label"] = label.toStdString();
        entry["path"] = path.toStdString();
        image_list.push_back(entry);
    }
    meta["images"] = image_list;
    // With ensure_ascii off, accented labels such as "expr_sério" stay readable in the file
    // instead of becoming escapes.
    json_file::write_atomic(_meta_file(folder), meta, 2, /*ensure_ascii=*/false);
}

} // namespace character_store
