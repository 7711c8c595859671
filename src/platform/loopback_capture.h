#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <exception>

// Capture of what the computer is playing: the monitor of the default output
// (on Linux through the PulseAudio protocol, which PipeWire's pulse server
// speaks too). Qt's device list hides monitors, so this lives beside it.
namespace platform::loopback {

struct Options {
    int rate = 48000;
    int channels = 1;
    // Frames the server is asked to deliver at a time.
    int fragment_frames = 4800;
    // Connecting to the sound server and opening the stream.
    std::chrono::milliseconds open_timeout{5000};
    // The longest gap without data (the first data of a monitor can come
    // about two seconds after the stream opened).
    std::chrono::milliseconds data_timeout{5000};
    // A monitor source by its server name (tests record their own output);
    // empty: the monitor of the default output.
    std::string source;
    // Polled between waits; when set, capture returns.
    const std::atomic<bool> *cancel = nullptr;
    // Polled between waits too: when it returns false, capture returns (a
    // recording that stops while the monitor has not delivered anything yet).
    std::function<bool()> keep_going;
};

// Why a capture could not run; what() is technical (for the log).
struct Failure {
    enum Kind { NoServer, OpenFailed, Stalled };
};
class Error : public std::exception {
public:
    Error(Failure::Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Failure::Kind kind() const { return kind_; }
    const char *what() const noexcept override { return detail_.c_str(); }

private:
    Failure::Kind kind_;
    std::string detail_;
};

// Signed 16-bit interleaved samples as they arrive; return false to stop.
using Chunk = std::function<bool(const std::int16_t *samples, std::size_t frames)>;

// Captures until `on_chunk` returns false or the cancel flag is set (then it
// returns normally). Throws Error when no server answers, the stream cannot be
// opened or no data came within data_timeout. Every wait is bounded.
void capture(const Options &options, const Chunk &on_chunk);

// Whether a sound server answers within `timeout`.
bool server_available(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

} // namespace platform::loopback
