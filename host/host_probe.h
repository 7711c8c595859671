#pragma once

#include <filesystem>
#include <string>

namespace host {

// What FFmpeg's probe says about an uploaded file.
struct ProbeResult {
    bool video = false;      // a container with at least one video stream
    std::string extension;   // ".mp4" or ".webm" when browsers play it; empty otherwise
    std::string mime;        // "video/mp4" / "video/webm"
    std::string problem;     // why it was refused, for the log
};

// Runs `ffprobe` (an argument list, no shell) on the file with a time limit;
// a probe that runs over it is killed and the file refused.
ProbeResult probe_video(const std::string &ffprobe, const std::filesystem::path &file, int timeout_ms = 30000);

} // namespace host
