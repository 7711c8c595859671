#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

// The one way the program runs an external program to completion (FFmpeg,
// pip, tar, probes): an argument list, output read as it arrives and split
// into lines (a carriage return ends a line too, as progress bars rewrite
// theirs), an optional time limit, cancellation, and the tail of stderr kept
// for error messages. The child is stopped (terminate, wait, kill) when the
// time runs out, the job is cancelled, or the program ends.
namespace process_runner {

// Asks a long-running child to end by itself, from any thread: a recorder
// tells FFmpeg "q" on its stdin so that it closes the file properly. A child
// still running `timeout` after the request is stopped like any other
// (terminate, `terminate_grace`, kill).
class Finish {
public:
    void request(std::chrono::milliseconds timeout, std::chrono::milliseconds terminate_grace = std::chrono::seconds(3));
    bool requested() const { return requested_.load(); }
    std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(timeout_ms_.load()); }
    std::chrono::milliseconds terminate_grace() const { return std::chrono::milliseconds(grace_ms_.load()); }

private:
    std::atomic<long long> timeout_ms_{8000};
    std::atomic<long long> grace_ms_{3000};
    std::atomic<bool> requested_{false};
};

using Environment = std::map<std::string, std::string>;

struct Options {
    QString program;
    QStringList args;
    std::optional<Environment> env; // replaces the environment when set
    QString workdir;
    int timeout_ms = 0;             // 0: no limit
    bool merge_stderr = false;
    std::string stdin_data;         // written to stdin, which is then closed
    std::function<void(const QString &line)> on_stdout_line;
    std::function<void(const QString &line)> on_stderr_line;
    // Unset, the child is stopped when the job running on this thread is cancelled.
    const std::atomic<bool> *cancel = nullptr;
    // Polled about every 50 ms while the child runs, also when it prints
    // nothing: true stops it as a cancel would (Result::stopped), for callers
    // that give up on a child by a rule of their own (a hang after its work).
    std::function<bool()> stop_when;
    // Set: stdin stays open, and `finish_input` is written to it once the
    // request is made (see Finish). Stopping for it is not a cancel.
    Finish *finish = nullptr;
    std::string finish_input;
    // Called on the running thread as soon as the child started.
    std::function<void()> on_started;
};

struct Result {
    int exit_code = -1;
    bool timed_out = false;
    bool cancelled = false;
    bool stopped = false;    // stop_when asked for it
    bool finish_requested = false; // the child was asked to finish (Finish)
    bool finish_timed_out = false; // ... and had to be stopped after the time allowed
    QByteArray stdout_data;  // everything (also when lines are reported)
    QString stderr_tail;     // the last 4,000 characters of stderr
};

// Throws KortavoError when the program cannot be started.
Result run(const Options &options);

// The minimal environment a child gets when it must not inherit the user's
// (PATH, HOME, LANG, TMPDIR and the display/audio variables).
Environment clean_environment();

} // namespace process_runner
