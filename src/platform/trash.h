#pragma once

#include <string>

// The desktop's trash (freedesktop trash on Linux): an undoable removal with
// no confirmation or progress window.
namespace platform {

// Moves a file or folder (a symbolic link itself, never its target) to the
// trash. On failure returns false and sets `error` to a short Portuguese reason.
bool move_to_trash(const std::string &path, std::string *error = nullptr);

} // namespace platform
