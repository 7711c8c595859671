#pragma once

// Whether FFmpeg can be handed a file path as it is.
namespace platform {

// True when FFmpeg may mishandle a path with characters outside ASCII, so that
// such a path must reach it as an ASCII-named copy in the work folder (and an
// output be written there and moved into place).
//
// Linux: false. The command line and the file system both carry UTF-8 bytes
// unchanged, so FFmpeg opens "Vídeos/aula.mp4" as given; a copy would only cost
// the file's size in the temporary folder, which is often memory-backed.
//
// Windows: true. A child's command line arrives in UTF-16 and the FFmpeg
// builds users install (and the C runtimes they link) read it, and open files,
// through the ANSI code page, where characters outside that page ("ç" on a
// non-Western system, any emoji) are replaced before FFmpeg sees them.
bool ffmpeg_needs_ascii_paths();

} // namespace platform
