#pragma once

#include <string>

// Which kind of graphical session the program runs in, for screen capture.
// FFmpeg's X11 grabber sees the whole desktop of an X11 session; under
// Wayland it would only see the windows of X11 programs (XWayland) and black
// elsewhere, so recording there is refused rather than producing such files.
namespace platform::screen_session {

enum class Kind { X11, Wayland, None };

// From XDG_SESSION_TYPE and WAYLAND_DISPLAY (Wayland wins, since XWayland
// sets DISPLAY too), then DISPLAY; read at every call.
Kind kind();

// The X display to grab (the value of DISPLAY, e.g. ":0"); empty without one.
std::string x11_display();

} // namespace platform::screen_session
