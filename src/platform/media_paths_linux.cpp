/*
 * Answers that paths can go to FFmpeg unchanged on this platform.
 */
#include "platform/media_paths.h"

namespace platform {

bool ffmpeg_needs_ascii_paths()
{
    return false;
}

} // namespace platform
