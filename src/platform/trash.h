#pragma once

#include <string>

// The desktop's trash (freedesktop trash on Linux): an undoable removal with
// no confirmation or progress window.
namespace platform {

// Moves a file or folder (a symbolic link itself, never its target) to the
// trash. On failure returns false and sets `error` to a short Portuguese reason.
bool move_to_trash(const std::string &path, std::string *error = nullptr);

// The same for the entry `name` of the open folder `dir_fd`. The move starts
// from that descriptor and looks no path up again, so a caller that checked
// the folder (and opened it without following links) moves exactly the item
// it checked, even when a folder on the path is swapped for a link meanwhile.
bool move_to_trash_at(int dir_fd, const std::string &name, std::string *error = nullptr);

} // namespace platform
