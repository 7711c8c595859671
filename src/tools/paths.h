#pragma once

#include <filesystem>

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

} // namespace paths
