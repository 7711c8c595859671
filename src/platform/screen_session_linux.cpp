/*
 * Tells the session type from environment variables, read afresh at each call. An unset variable
 * and an empty one are treated alike, because env() returns an empty string for both.
 */
#include "platform/screen_session.h"

#include <cstdlib>

namespace platform::screen_session {

namespace {

std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

} // namespace

Kind kind()
{
    if (env("XDG_SESSION_TYPE") == "wayland" || !env("WAYLAND_DISPLAY").empty())
        return Kind::Wayland;
    if (!env("DISPLAY").empty())
        return Kind::X11;
    return Kind::None;
}

std::string x11_display()
{
    return env("DISPLAY");
}

} // namespace platform::screen_session
