#pragma once

#include <QString>

#include <filesystem>

// The private PulseAudio daemon of the test run.
//
// scripts/run-tests.sh (and so `make test` and .ci/run) starts one daemon for
// the whole run in a private XDG_RUNTIME_DIR, exports PULSE_SERVER pointing
// at its socket, loads a null sink `kortavo_test` (the default output, whose
// monitor is the default loopback source) and a pipe source `kortavo_mic`
// (the default microphone) fed through the FIFO named by
// KORTAVO_TEST_MIC_FIFO. To run an audio test directly with ctest, start a
// daemon the same way and export the same variables:
//   export XDG_RUNTIME_DIR=$(mktemp -d); export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
//   HOME=$XDG_RUNTIME_DIR pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit
//   pactl load-module module-null-sink sink_name=kortavo_test
// A test that needs the daemon skips (with the reason) when none answers.
//
// ctest runs the two audio test programs and the rest in parallel, so a test
// that feeds a microphone or plays into an output uses a private one of its
// own (PipeMic, NullSink below); only the loopback test plays into the
// default output, and only the command-line test of the default microphone
// feeds kortavo_mic.
namespace sound_server {

// Whether the daemon answers.
bool available();

// Runs pactl with the arguments; its stdout (empty on failure).
QString pactl(const QStringList &args);

// Source-outputs (capture streams) attached to a source, by its name.
int capture_streams_on(const QString &source_name);

// A pipe source of the test's own, removed when the object goes: a
// microphone that receives exactly what the test writes.
class PipeMic {
public:
    explicit PipeMic(const QString &name);
    ~PipeMic();
    PipeMic(const PipeMic &) = delete;
    PipeMic &operator=(const PipeMic &) = delete;

    QString name() const { return name_; }
    std::filesystem::path fifo() const { return fifo_; }
    bool loaded() const { return !module_.isEmpty(); }

    // Writes a sound file's audio (converted by FFmpeg) into the FIFO; true
    // when FFmpeg wrote all of it.
    bool feed(const std::filesystem::path &file) const;
    // Writes FFmpeg lavfi audio (e.g. "sine=f=440:d=1", "anullsrc=d=1").
    bool feed_lavfi(const QString &source) const;

private:
    QString name_;
    std::filesystem::path fifo_;
    QString module_;
};

// A null sink of the test's own (not the default output).
class NullSink {
public:
    explicit NullSink(const QString &name);
    ~NullSink();
    NullSink(const NullSink &) = delete;
    NullSink &operator=(const NullSink &) = delete;
    QString name() const { return name_; }

private:
    QString name_;
    QString module_;
};

} // namespace sound_server

// Skips the running test when no daemon answers.
#define REQUIRE_SOUND_SERVER()                                                                                          \
    do {                                                                                                               \
        if (!sound_server::available())                                                                                \
            GTEST_SKIP() << "no sound server: run through scripts/run-tests.sh (see tests/support/sound_server.h)";    \
    } while (0)
