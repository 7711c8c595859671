#include "platform/loopback_capture.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <cstdio>
#include <string>
#include <vector>

namespace platform::loopback {

namespace {

using Clock = std::chrono::steady_clock;

// Each poll waits at most this long, so a cancel or a deadline is noticed soon.
constexpr std::chrono::milliseconds POLL{20};

// One connection to the sound server on a private main loop that the calling
// thread drives itself: nothing here waits without a bound.
class Connection {
public:
    Connection()
    {
        loop_ = pa_mainloop_new();
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "Kortavo");
    }
    ~Connection()
    {
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_)
            pa_mainloop_free(loop_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Runs the loop once, sleeping at most POLL for events.
    void iterate()
    {
        if (pa_mainloop_prepare(loop_, static_cast<int>(std::chrono::microseconds(POLL).count())) < 0)
            return;
        pa_mainloop_poll(loop_);
        pa_mainloop_dispatch(loop_);
    }

    // Connects without ever starting a server of its own: with none running
    // this fails at once instead of launching one behind the user's back.
    void connect(Clock::time_point deadline, const std::atomic<bool> *cancel)
    {
        if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            throw Error(Failure::NoServer, std::string("pa_context_connect: ") + pa_strerror(pa_context_errno(context_)));
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY)
                return;
            if (!PA_CONTEXT_IS_GOOD(state))
                throw Error(Failure::NoServer, std::string("pulse context: ") + pa_strerror(pa_context_errno(context_)));
            if (Clock::now() >= deadline || (cancel && cancel->load()))
                throw Error(Failure::NoServer, "pulse context: no answer in time");
            iterate();
        }
    }

    void open_record(const char *source, const Options &o, Clock::time_point deadline)
    {
        pa_sample_spec format{PA_SAMPLE_S16LE, static_cast<uint32_t>(o.rate), static_cast<uint8_t>(o.channels)};
        stream_ = pa_stream_new(context_, "Som do computador", &format, nullptr);
        if (!stream_)
            throw Error(Failure::OpenFailed, std::string("pa_stream_new: ") + pa_strerror(pa_context_errno(context_)));
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(o.fragment_frames * o.channels * 2);
        if (pa_stream_connect_record(stream_, source, &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            throw Error(Failure::OpenFailed, std::string("pa_stream_connect_record: ") + pa_strerror(pa_context_errno(context_)));
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY)
                return;
            if (!PA_STREAM_IS_GOOD(state))
                throw Error(Failure::OpenFailed, std::string("pulse stream: ") + pa_strerror(pa_context_errno(context_)));
            if (Clock::now() >= deadline || (o.cancel && o.cancel->load()))
                throw Error(Failure::OpenFailed, "pulse stream: not ready in time");
            iterate();
        }
    }

    pa_context *context() const { return context_; }
    pa_stream *stream() const { return stream_; }

private:
    pa_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    pa_stream *stream_ = nullptr;
};

} // namespace

void capture(const Options &o, const Chunk &on_chunk)
{
    Connection c;
    c.connect(Clock::now() + o.open_timeout, o.cancel);
    // The server resolves this name to the monitor of whatever output is the
    // default at the moment the stream opens.
    const char *source = o.source.empty() ? "@DEFAULT_MONITOR@" : o.source.c_str();
    c.open_record(source, o, Clock::now() + o.open_timeout);

    const std::size_t frame_bytes = static_cast<std::size_t>(o.channels) * 2;
    Clock::time_point last_data = Clock::now();
    std::vector<std::int16_t> silence;
    for (;;) {
        if (o.cancel && o.cancel->load())
            return;
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(c.stream())))
            throw Error(Failure::OpenFailed, std::string("pulse stream lost: ") + pa_strerror(pa_context_errno(c.context())));
        bool got = false;
        while (pa_stream_readable_size(c.stream()) > 0) {
            const void *data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(c.stream(), &data, &bytes) < 0)
                throw Error(Failure::OpenFailed, std::string("pa_stream_peek: ") + pa_strerror(pa_context_errno(c.context())));
            if (bytes == 0)
                break;
            got = true;
            bool more = true;
            if (data) {
                more = on_chunk(static_cast<const std::int16_t *>(data), bytes / frame_bytes);
            } else {
                // A hole: the server lost this stretch. Silence of its length
                // keeps what follows at its true time.
                silence.assign(bytes / 2, 0);
                more = on_chunk(silence.data(), bytes / frame_bytes);
                std::fprintf(stderr, "loopback: %zu bytes lost by the server\n", bytes);
            }
            pa_stream_drop(c.stream());
            if (!more)
                return;
        }
        if (got)
            last_data = Clock::now();
        else if (Clock::now() - last_data >= o.data_timeout)
            throw Error(Failure::Stalled, "no data from the default monitor in time");
        c.iterate();
    }
}

bool server_available(std::chrono::milliseconds timeout)
{
    try {
        Connection c;
        c.connect(Clock::now() + timeout, nullptr);
        return true;
    } catch (const Error &) {
        return false;
    }
}

} // namespace platform::loopback
