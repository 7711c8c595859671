#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>

namespace paths {

// The user's home folder, read from HOME at every call so that a test (or a
// user who changes HOME) always gets the folder of the moment.
std::filesystem::path home_dir();

// The per-user data folder ".velunor_tools" under the home folder.
std::filesystem::path config_dir();

// The user's Documents, Downloads and Videos folders (XDG user folders, which
// default to those names under the home folder).
std::filesystem::path documents_dir();
std::filesystem::path downloads_dir();
std::filesystem::path videos_dir();

// One output path per source of a batch, beside the source: its name without
// extension + `suffix` + the extension that `extension_of(source)` gives (with
// the dot). Where two outputs of the batch, or an output and a source of the
// batch, would share a name, "_2", "_3"... follow the suffix, so no result of
// a batch replaces another or one of its sources. Files outside the batch are
// replaced.
QStringList batch_output_paths(const QStringList &sources, const QString &suffix,
                               const std::function<QString(const QString &source)> &extension_of);

} // namespace paths
