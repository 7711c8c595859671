#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "tools/json_file.h"

// The saved characters of the character creator, offered as reference
// pictures by the AI video tool. One folder per character under
// ~/.velunor_tools/characters, named by its safe name, holding ref/ref_<i>.png
// (the reference pictures), one picture per pose and character.json:
//   {"name", "created" (local time, 2026-12-14T16:05:09), "refs": [paths],
//    "images": [{"label": pose key, "path"}]}
// A folder is a character only when it holds character.json. A name given to
// these functions only ever addresses a folder found directly inside the
// characters folder: never "..", a path, nor the creator's work folder.
namespace character_store {

inline constexpr const char *META_FILE = "character.json";
// The character creator's temporary frames, beside the characters.
inline constexpr const char *FRAMES_TMP = "_frames_tmp";
inline constexpr const char *DEFAULT_NAME = "personagem";

// ~/.velunor_tools/characters (it may not exist yet).
std::filesystem::path characters_dir();

// The folder name of a typed name: letters and digits of any alphabet,
// spaces, "_" and "-", trimmed; "personagem" when nothing is left or when
// it would be the creator's work folder.
QString safe_name(const QString &name);

// Where a new character of that (typed) name is stored.
std::filesystem::path folder_for(const QString &name);

std::filesystem::path _meta_file(const std::filesystem::path &folder);

// A saved character as listed: the folder it was found in (its safe name,
// which is what character_images and delete_character take) and its
// character.json as read.
struct Character {
    QString folder;
    json_file::Json meta;

    // The "name" of the file (the folder name when the file has none).
    QString name() const;
    // How many generated pictures ("images") it has.
    int image_count() const;
};

// Every saved character, by folder name compared without regard to case.
// A character.json that cannot be read or parsed hides its character.
std::vector<Character> list_characters();

// Every picture of a character: its "refs", then the "path" of each of its
// "images". Empty when no such character exists; KortavoError when its
// character.json cannot be read.
QStringList character_images(const QString &folder_name);

// Removes the character's folder and everything in it. Nothing happens when
// there is no such character; failures to remove are ignored.
void delete_character(const QString &folder_name);

// Writes character.json in the folder (atomically, UTF-8, indented by 2).
void write_meta(const std::filesystem::path &folder, const QString &name, const QDateTime &created,
                const QStringList &refs, const std::vector<std::pair<QString, QString>> &images);

// The folder of an existing character: a folder directly inside
// characters_dir() whose name is exactly `folder_name` and that holds
// character.json; nothing otherwise.
std::optional<std::filesystem::path> _find_character(const QString &folder_name);

} // namespace character_store
