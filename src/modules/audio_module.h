#pragma once

#include "tools/audio_io.h"

#include <algorithm>
#include <chrono>
#include <functional>

// The sound-device half of audio_io that needs Qt Multimedia, built as a
// module of its own and opened the first time a screen or command touches a
// sound device. The module links nothing of ours: the job's cancel state
// reaches it through this interface.
namespace audio_module {

struct Job {
    std::function<bool()> cancelled;
    std::function<void(std::chrono::milliseconds)> wait_for;
};

struct Functions {
    // The inventory without its `error`, which the caller decides.
    audio_io::Inventory (*list_devices)();
    std::optional<audio_io::Device> (*find_speaker)(const QString &id_or_name);
    std::optional<audio_io::Device> (*find_microphone)(const QString &id_or_name);
    void (*capture_microphone)(const audio_io::CaptureOptions &options, const audio_io::BlockFn &on_block, const Job &job);
    void (*play)(const QString &speaker, const std::vector<float> &samples, int rate, int channels, const Job &job);
};

inline constexpr const char *FILE_NAME = "libkortavo_audio.so";
inline constexpr const char *ENTRY = "kortavo_audio_functions";

} // namespace audio_module

// Cuts what arrives into blocks of a fixed size; shared by the microphone
// (in the module) and the computer's sound (in the program).
namespace audio_io {

class Blocker {
public:
    Blocker(const CaptureOptions &o, const BlockFn &on_block)
        : size_(static_cast<std::size_t>(o.block_frames) * o.channels), on_block_(on_block)
    {
        pending_.reserve(size_);
    }
    // False when the receiver asked to stop.
    bool add(const std::int16_t *samples, std::size_t count)
    {
        while (count > 0) {
            const std::size_t take = std::min(count, size_ - pending_.size());
            pending_.insert(pending_.end(), samples, samples + take);
            samples += take;
            count -= take;
            if (pending_.size() == size_) {
                Block full;
                full.reserve(size_);
                full.swap(pending_);
                if (!on_block_(std::move(full)))
                    return false;
            }
        }
        return true;
    }
    void flush()
    {
        if (!pending_.empty()) {
            Block rest;
            rest.swap(pending_);
            on_block_(std::move(rest));
        }
    }

private:
    std::size_t size_;
    const BlockFn &on_block_;
    Block pending_;
};

} // namespace audio_io
