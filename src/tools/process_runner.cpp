/*
 * Runs a child program on the calling thread until it ends, handing its output on line by line and
 * gathering a Result. The first loop of run reads the pipes and after each read checks the cancel
 * flag, the time limit, the caller's own rule and the finish request, in that order; a second loop
 * keeps those limits once the pipes are closed. FinishWatch handles the gentle ending: it writes
 * the agreed input to the child and tells when the time given for it has run out.
 */
#include "tools/process_runner.h"

#include "platform/child_process.h"
#include "tools/error.h"
#include "tools/job_runner.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace process_runner {

namespace {

// Limits the error output kept for the Result. It counts UTF-16 units in the final text, but bytes
// while the output is still being gathered.
constexpr int TAIL_CHARS = 4000;

// Splits what arrived into lines, keeping the unfinished last one for later.
void emit_lines(std::string &pending, const std::function<void(const QString &)> &cb, bool flush)
{
    size_t start = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
        // A carriage return ends a line too, so progress output that rewrites its line arrives
        // piece by piece. "ab\r\ncd" reports "ab", skips the empty piece between the two marks and
        // leaves "cd" waiting. Blank lines are therefore never reported.
        if (pending[i] == '\n' || pending[i] == '\r') {
            if (cb && i > start)
                cb(QString::fromUtf8(pending.data() + start, static_cast<qsizetype>(i - start)));
            start = i + 1;
        }
    }
    // Only finished lines are decoded, so a UTF-8 character split between two reads is whole again
    // before it is converted.
    pending.erase(0, start);
    if (flush && !pending.empty()) {
        if (cb)
            cb(QString::fromUtf8(pending.data(), static_cast<qsizetype>(pending.size())));
        pending.clear();
    }
}

// Writes the finish request once it is made; true when the child has had the
// time allowed since then and must be stopped.
class FinishWatch {
public:
    // Keeps a reference to the input, which must outlive the watch. A null finish is allowed and
    // makes overdue answer false every time.
    FinishWatch(Finish *finish, const std::string &input) : finish_(finish), input_(input) {}

    bool overdue(platform::ChildProcess &child)
    {
        if (!finish_ || !finish_->requested())
            return false;
        const auto now = std::chrono::steady_clock::now();
        // The first check that sees the request sends the input and starts the clock, so the time
        // allowed counts from the writing and not from the call to request.
        if (!sent_) {
            sent_ = true;
            sent_at_ = now;
            // A child that already ended cannot read it; that is no failure.
            child.write_stdin(input_);
        }
        return now - sent_at_ > finish_->timeout();
    }
    bool sent() const { return sent_; }
    // Needs a finish that is not null, so call it only after overdue has returned true.
    int grace_ms() const { return static_cast<int>(finish_->terminate_grace().count()); }

private:
    Finish *finish_;
    const std::string &input_;
    bool sent_ = false;
    std::chrono::steady_clock::time_point sent_at_;
};

} // namespace

void Finish::request(std::chrono::milliseconds timeout, std::chrono::milliseconds terminate_grace)
{
    timeout_ms_ = timeout.count();
    grace_ms_ = terminate_grace.count();
    // Set last, because overdue reads the two times only once requested() is true.
    requested_ = true;
}

// Only the listed variables are passed on, so whatever else this process has in its environment
// stays out of the child. The defaults below apply to unset variables; one set to an empty value
// is kept as it is.
Environment clean_environment()
{
    Environment env;
    for (const char *name : {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                             "PULSE_SERVER", "USER", "LOGNAME"}) {
        if (const char *v = std::getenv(name))
            env[name] = v;
    }
    if (!env.count("PATH"))
        env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    if (!env.count("LANG"))
        env["LANG"] = "C.UTF-8";
    return env;
}

// Throws only when the child cannot be started, apart from what callbacks may throw. A child that
// fails, is stopped or runs out of time still gives a Result, so the caller must look at its flags
// and exit code.
Result run(const Options &o)
{
    platform::ChildProcess child;
    platform::ChildProcess::Launch launch;
    launch.program = o.program.toStdString();
    for (const QString &a : o.args)
        launch.args.push_back(a.toStdString());
    launch.env = o.env;
    launch.workdir = o.workdir.toStdString();
    launch.merge_stderr = o.merge_stderr;
    launch.pipe_stdin = !o.stdin_data.empty() || o.finish;
    try {
        child.start(launch);
    } catch (const std::exception &e) {
        throw KortavoError("Não foi possível executar " + o.program + ": " + QString::fromUtf8(e.what()));
    }
    if (!o.stdin_data.empty())
        child.write_stdin(o.stdin_data);
    // Closing gives the child its end of input, which a program reading to the end waits for. With
    // a finish the pipe must stay open, since the request is written to it later.
    if (launch.pipe_stdin && !o.finish)
        child.close_stdin();
    if (o.on_started)
        o.on_started();
    FinishWatch finish(o.finish, o.finish_input);

    // Unset, the child stops with the job running on this thread.
    const CancelToken job_token = job::current();
    // cancel may point to a flag obtained from job_token, so the token stays a named local for the
    // whole run.
    const std::atomic<bool> *cancel = o.cancel ? o.cancel : job_token.flag();

    Result result;
    std::string out, err, out_pending, err_pending, err_all;
    const auto started = std::chrono::steady_clock::now();
    // The caller's own rule (a hang after the work), then a finish that ran
    // past its time: either stops the child.
    const auto stopped_by_rule_or_finish = [&] {
        // The caller's rule comes first: once it applies, the finish input is no longer sent.
        if (o.stop_when && o.stop_when()) {
            result.stopped = true;
            child.stop();
            return true;
        }
        if (finish.overdue(child)) {
            result.finish_timed_out = true;
            child.stop(finish.grace_ms());
            return true;
        }
        return false;
    };
    bool open = true;
    while (open) {
        out.clear();
        err.clear();
        open = child.read_some(out, err, 50);
        if (!out.empty()) {
            // Standard output is kept whole, while of the error output only the end survives.
            result.stdout_data.append(out.data(), static_cast<qsizetype>(out.size()));
            out_pending += out;
            emit_lines(out_pending, o.on_stdout_line, false);
        }
        if (!err.empty()) {
            err_all += err;
            // Above 16000 bytes only the last 8000 stay. The gap between the two figures means
            // that trimming happens once in a while and not at every read.
            if (err_all.size() > TAIL_CHARS * 4)
                err_all.erase(0, err_all.size() - TAIL_CHARS * 2);
            err_pending += err;
            emit_lines(err_pending, o.on_stderr_line, false);
        }
        // Checked before the time limit, so a run that is both called off and late counts as
        // cancelled.
        if (cancel->load()) {
            result.cancelled = true;
            child.stop();
            break;
        }
        if (o.timeout_ms > 0
            && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(o.timeout_ms)) {
            result.timed_out = true;
            child.stop();
            break;
        }
        if (stopped_by_rule_or_finish())
            break;
    }
    // Reports a last line that had no line end, also when the child was stopped.
    emit_lines(out_pending, o.on_stdout_line, true);
    emit_lines(err_pending, o.on_stderr_line, true);
    // The pipes can close before the child ends; the limits still hold.
    while (!result.stopped && !child.try_wait()) {
        if (stopped_by_rule_or_finish())
            break;
        if (cancel->load() || (o.timeout_ms > 0 && std::chrono::steady_clock::now() - started
                                                       > std::chrono::milliseconds(o.timeout_ms))) {
            result.cancelled = cancel->load();
            result.timed_out = !result.cancelled;
            child.stop();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // True only when the finish input was actually sent to the child; a request made after the
    // last check does not count.
    result.finish_requested = finish.sent();
    result.exit_code = child.wait();
    QString tail = QString::fromUtf8(err_all.data(), static_cast<qsizetype>(err_all.size()));
    if (tail.size() > TAIL_CHARS)
        tail = tail.right(TAIL_CHARS);
    result.stderr_tail = tail;
    return result;
}

} // namespace process_runner
