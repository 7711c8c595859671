/*
 * Resolves the libsndfile entry points on the first call and returns the same table afterwards; a
 * load that throws leaves it unbuilt, so the next call tries again.
 */
#include "tools/sndfile_library.h"

#include "platform/shared_library.h"

namespace sndfile_library {

const Functions &sndfile()
{
    static const Functions functions = [] {
        // Static, so the handle outlives this lambda while the table's pointers are in use.
        static SharedLibrary library({"libsndfile.so.1"}, "libsndfile");
        Functions f;
        f.open = library.function<decltype(f.open)>("sf_open");
        f.write_short = library.function<decltype(f.write_short)>("sf_write_short");
        f.write_sync = library.function<decltype(f.write_sync)>("sf_write_sync");
        f.close = library.function<decltype(f.close)>("sf_close");
        f.strerror = library.function<decltype(f.strerror)>("sf_strerror");
        return f;
    }();
    return functions;
}

} // namespace sndfile_library
