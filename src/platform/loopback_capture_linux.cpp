/*
 * Records sound as 16-bit samples from a PulseAudio source, calling libpulse through function
 * pointers looked up at run time. A capture builds a Connection, connects it, opens a record
 * stream, then alternates between draining the fragments that have arrived into the callback and
 * running the main loop once. The stream needs a ready context, so connect must come before
 * open_record. All of it runs on the calling thread, so the callback does too, and no events are
 * processed while it works.
 */
#include "platform/loopback_capture.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include "platform/shared_library.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::loopback {

namespace {

using Clock = std::chrono::steady_clock;

// libpulse is opened on the first capture, not when the program starts.
#define KORTAVO_PULSE_FUNCTIONS(X) \
    X(context_connect) \
    X(context_disconnect) \
    X(context_errno) \
    X(context_get_state) \
    X(context_new) \
    X(context_unref) \
    X(mainloop_dispatch) \
    X(mainloop_free) \
    X(mainloop_get_api) \
    X(mainloop_new) \
    X(mainloop_poll) \
    X(mainloop_prepare) \
    X(stream_connect_record) \
    X(stream_disconnect) \
    X(stream_drop) \
    X(stream_get_state) \
    X(stream_new) \
    X(stream_peek) \
    X(stream_readable_size) \
    X(stream_unref) \
    X(strerror)

// One pointer per listed function, typed from the libpulse header by decltype, so a call through
// it is checked like a direct call. A new function only has to be added to the list above.
struct Pulse {
#define KORTAVO_PULSE_MEMBER(name) decltype(&::pa_##name) name = nullptr;
    KORTAVO_PULSE_FUNCTIONS(KORTAVO_PULSE_MEMBER)
#undef KORTAVO_PULSE_MEMBER
};

// Both statics are set up once, even with several threads calling. If a lookup throws, the table
// stays uninitialised and the next call tries the lookups again, though SharedLibrary does not
// retry opening a file that failed.
const Pulse &pa()
{
    static SharedLibrary library({"libpulse.so.0"}, "libpulse");
    static const Pulse functions = [] {
        Pulse f;
#define KORTAVO_PULSE_LOAD(name) f.name = library.function<decltype(f.name)>("pa_" #name);
        KORTAVO_PULSE_FUNCTIONS(KORTAVO_PULSE_LOAD)
#undef KORTAVO_PULSE_LOAD
        return f;
    }();
    return functions;
}


// Each poll waits at most this long, so a cancel or a deadline is noticed soon.
constexpr std::chrono::milliseconds POLL{20};

// One connection to the sound server on a private main loop that the calling
// thread drives itself: nothing here waits without a bound.
class Connection {
public:
    // If this throws, the destructor does not run; that leaks nothing, because pa() is the step
    // that throws and it comes before anything is created.
    Connection()
    {
        try {
            pa();
        } catch (const std::runtime_error &e) {
            // Without the client library there is no server to talk to.
            throw Error(Failure::NoServer, e.what());
        }
        loop_ = pa().mainloop_new();
        context_ = pa().context_new(pa().mainloop_get_api(loop_), "Kortavo");
    }
    ~Connection()
    {
        // Torn down in reverse order of creation: the stream belongs to the context, and the
        // context uses the loop's API, so the loop must be freed last.
        if (stream_) {
            pa().stream_disconnect(stream_);
            pa().stream_unref(stream_);
        }
        if (context_) {
            pa().context_disconnect(context_);
            pa().context_unref(context_);
        }
        if (loop_)
            pa().mainloop_free(loop_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Runs the loop once, sleeping at most POLL for events.
    void iterate()
    {
        // The timeout is in microseconds: 20 ms becomes 20000. Prepare, poll and dispatch must run
        // in this order, and state changes and incoming data show up only after a dispatch.
        if (pa().mainloop_prepare(loop_, static_cast<int>(std::chrono::microseconds(POLL).count())) < 0)
            return;
        pa().mainloop_poll(loop_);
        pa().mainloop_dispatch(loop_);
    }

    // Connects without ever starting a server of its own: with none running
    // this fails at once instead of launching one behind the user's back.
    void connect(Clock::time_point deadline, const std::atomic<bool> *cancel)
    {
        if (!context_ || pa().context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            throw Error(Failure::NoServer, std::string("pa_context_connect: ") + pa().strerror(pa().context_errno(context_)));
        // The connection advances only inside iterate(), so the state is read again after each
        // pass. Ready is tested before the deadline, so a connection completed in the last pass
        // still counts.
        for (;;) {
            const pa_context_state_t state = pa().context_get_state(context_);
            if (state == PA_CONTEXT_READY)
                return;
            if (!PA_CONTEXT_IS_GOOD(state))
                throw Error(Failure::NoServer, std::string("pulse context: ") + pa().strerror(pa().context_errno(context_)));
            if (Clock::now() >= deadline || (cancel && cancel->load()))
                throw Error(Failure::NoServer, "pulse context: no answer in time");
            iterate();
        }
    }

    void open_record(const char *source, const Options &o, Clock::time_point deadline)
    {
        pa_sample_spec format{PA_SAMPLE_S16LE, static_cast<uint32_t>(o.rate), static_cast<uint8_t>(o.channels)};
        stream_ = pa().stream_new(context_, "Som do computador", &format, nullptr);
        if (!stream_)
            throw Error(Failure::OpenFailed, std::string("pa_stream_new: ") + pa().strerror(pa().context_errno(context_)));
        pa_buffer_attr attr;
        // The value -1 leaves the choice to the server. Of these fields, tlength, prebuf and
        // minreq matter only for playback.
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        // In bytes, at 2 per sample: the default 4800 frames of one channel give 9600 bytes, which
        // is 100 ms at 48000 Hz.
        attr.fragsize = static_cast<uint32_t>(o.fragment_frames * o.channels * 2);
        if (pa().stream_connect_record(stream_, source, &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            throw Error(Failure::OpenFailed, std::string("pa_stream_connect_record: ") + pa().strerror(pa().context_errno(context_)));
        // Same pattern as in connect(), but failures are reported as OpenFailed, since a server
        // has already answered.
        for (;;) {
            const pa_stream_state_t state = pa().stream_get_state(stream_);
            if (state == PA_STREAM_READY)
                return;
            if (!PA_STREAM_IS_GOOD(state))
                throw Error(Failure::OpenFailed, std::string("pulse stream: ") + pa().strerror(pa().context_errno(context_)));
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
    // The stream gets a fresh allowance instead of what connecting left over, so with the default
    // of 5 s the two steps may take about 10 s together.
    c.open_record(source, o, Clock::now() + o.open_timeout);

    const std::size_t frame_bytes = static_cast<std::size_t>(o.channels) * 2;
    // The stall clock starts once the stream is ready, so time spent opening it does not count
    // against data_timeout.
    Clock::time_point last_data = Clock::now();
    std::vector<std::int16_t> silence;
    for (;;) {
        // Checked once per pass, before draining; while fragments are being drained, only the
        // callback's result can stop the capture.
        if ((o.cancel && o.cancel->load()) || (o.keep_going && !o.keep_going()))
            return;
        if (!PA_STREAM_IS_GOOD(pa().stream_get_state(c.stream())))
            throw Error(Failure::OpenFailed, std::string("pulse stream lost: ") + pa().strerror(pa().context_errno(c.context())));
        bool got = false;
        // Drains everything already buffered before waiting again, so a slow callback does not
        // leave fragments piling up by one per pass.
        while (pa().stream_readable_size(c.stream()) > 0) {
            const void *data = nullptr;
            std::size_t bytes = 0;
            if (pa().stream_peek(c.stream(), &data, &bytes) < 0)
                throw Error(Failure::OpenFailed, std::string("pa_stream_peek: ") + pa().strerror(pa().context_errno(c.context())));
            // Zero bytes means the buffer is empty, and there is then no fragment to drop.
            if (bytes == 0)
                break;
            got = true;
            bool more = true;
            if (data) {
                // The samples belong to libpulse and stay valid only until the drop below, so a
                // callback that wants to keep them must copy them.
                more = on_chunk(static_cast<const std::int16_t *>(data), bytes / frame_bytes);
            } else {
                // A hole: the server lost this stretch. Silence of its length
                // keeps what follows at its true time.
                silence.assign(bytes / 2, 0);
                // For 9600 lost bytes in stereo, this passes 4800 zero samples as 2400 frames.
                more = on_chunk(silence.data(), bytes / frame_bytes);
                std::fprintf(stderr, "loopback: %zu bytes lost by the server\n", bytes);
            }
            // Needed for holes as well: without it the next peek would return the same fragment.
            // It comes before the stop test, so the fragment is released on that path too.
            pa().stream_drop(c.stream());
            if (!more)
                return;
        }
        // A hole also counts as data, because it shows the stream is still moving.
        if (got)
            last_data = Clock::now();
        else if (Clock::now() - last_data >= o.data_timeout)
            throw Error(Failure::Stalled, "no data from the default monitor in time");
        c.iterate();
    }
}

// Goes as far as a ready context and opens no stream, so true says nothing about whether a monitor
// can be recorded. A missing libpulse gives false, since the constructor turns that into an Error.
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
