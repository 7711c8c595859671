/*
 * Runs ffprobe as a child process on one file, collects its JSON output and decides whether
 * browsers can play the result. Control falls through a chain of early returns: a failed start, an
 * overrun, a bad exit code or unusable output each fill in the problem text and leave the video
 * flag false. Only after those checks are the codecs sorted into video and audio and matched
 * against the container.
 */
#include "host_probe.h"

#include "platform/child_process.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

namespace host {

ProbeResult probe_video(const std::string &ffprobe, const std::filesystem::path &file, int timeout_ms)
{
    ProbeResult result;
    platform::ChildProcess child;
    try {
        platform::ChildProcess::Launch launch;
        launch.program = ffprobe;
        launch.args = {"-v", "error", "-show_entries", "format=format_name:stream=codec_type,codec_name", "-of", "json",
                       file.string()};
        child.start(launch);
    } catch (const std::exception &e) {
        result.problem = std::string("ffprobe did not start: ") + e.what();
        return result;
    }
    std::string out, err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The deadline is tested between reads, so the limit is kept only to within one read_some
    // call.
    while (child.read_some(out, err, 100)) {
        if (std::chrono::steady_clock::now() > deadline) {
            child.stop(500);
            result.problem = "ffprobe ran over its time limit";
            return result;
        }
    }
    if (const int code = child.wait(); code != 0) {
        result.problem = "ffprobe exit " + std::to_string(code) + ": " + err.substr(0, 300);
        return result;
    }
    // With exceptions turned off, parse returns a discarded value for malformed text, which the
    // next test catches together with valid JSON that is not an object.
    const auto json = nlohmann::json::parse(out, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        result.problem = "ffprobe gave no JSON";
        return result;
    }
    std::vector<std::string> video_codecs, audio_codecs;
    for (const auto &stream : json.value("streams", nlohmann::json::array())) {
        if (!stream.is_object())
            continue;
        const std::string type = stream.value("codec_type", "");
        if (type == "video")
            video_codecs.push_back(stream.value("codec_name", ""));
        else if (type == "audio")
            audio_codecs.push_back(stream.value("codec_name", ""));
    }
    // Set before the container is judged, so the caller can tell a file without video from a video
    // in an unsupported format.
    result.video = !video_codecs.empty();
    const std::string format = json.contains("format") && json["format"].is_object()
                                   ? json["format"].value("format_name", "")
                                   : std::string();
    // An empty list passes, so a silent H.264 MP4 is accepted: its audio list has nothing to
    // reject. The video flag covers the opposite case, an audio-only MP4, which gets an extension
    // here but still ends with a problem text.
    auto all_in = [](const std::vector<std::string> &codecs, std::initializer_list<const char *> allowed) {
        for (const std::string &c : codecs)
            if (std::none_of(allowed.begin(), allowed.end(), [&](const char *a) { return c == a; }))
                return false;
        return true;
    };
    // What the common browsers play: H.264 (or AV1/VP9) in MP4, VP8/VP9/AV1
    // in WebM. Matroska and WebM share a demuxer, so the codecs tell them
    // apart; a still image is a "video" stream too, but not in these containers.
    if (format.find("mp4") != std::string::npos && all_in(video_codecs, {"h264", "av1", "vp9"})
        && all_in(audio_codecs, {"aac", "mp3", "opus"})) {
        result.extension = ".mp4";
        result.mime = "video/mp4";
    } else if (format.find("webm") != std::string::npos && all_in(video_codecs, {"vp8", "vp9", "av1"})
               && all_in(audio_codecs, {"vorbis", "opus"})) {
        result.extension = ".webm";
        result.mime = "video/webm";
    }
    if (!result.video)
        result.problem = "no video stream (format " + format + ")";
    else if (result.extension.empty())
        result.problem = "container " + format + " or its codecs are not what browsers play";
    return result;
}

} // namespace host
