/*
 * Judges a stream by what its descriptor refers to: closed, a socket or the null device counts as
 * missing, while a terminal, file or pipe counts as present.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace console {

bool stream_missing(int fd)
{
    if (::fcntl(fd, F_GETFD) < 0)
        return true; // closed
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return true;
    if (S_ISSOCK(st.st_mode))
        return true;
    if (S_ISCHR(st.st_mode)) {
        struct stat null_st {};
        if (::stat("/dev/null", &null_st) == 0 && st.st_rdev == null_st.st_rdev)
            return true;
    }
    return false;
}

} // namespace console
