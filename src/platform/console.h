#pragma once

// Whether the program has a console to print to. A desktop launcher gives the
// process no standard streams, the null device, or a socket to the session's
// journal; a terminal, a file or a pipe chosen by the user is a real stream.
namespace console {

bool stream_missing(int fd);

} // namespace console
