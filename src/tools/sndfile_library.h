#pragma once
// libsndfile, opened the first time a recording streams sound to a file, not
// at every start of the window and of each command. Throws
// std::runtime_error (a Portuguese message) when the library is missing.
#include <sndfile.h>

namespace sndfile_library {

struct Functions {
    decltype(&::sf_open) open = nullptr;
    decltype(&::sf_write_short) write_short = nullptr;
    decltype(&::sf_write_sync) write_sync = nullptr;
    decltype(&::sf_close) close = nullptr;
    decltype(&::sf_strerror) strerror = nullptr;
};

const Functions &sndfile();

} // namespace sndfile_library
