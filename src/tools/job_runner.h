#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/error.h"

// How a job learns that it must stop. Copies share one state, so the runner
// keeps one copy and the work another. Everything that can block for long
// (HTTP transfers, child processes, engine-host requests, quota and retry
// waits) watches the token of the job running on its thread (job::current),
// so a cancel reaches the deepest call without being passed down by hand.
class CancelToken {
public:
    CancelToken();

    void cancel() const;
    bool cancelled() const;
    // The flag that http::Request::cancel and process_runner::Options::cancel take.
    const std::atomic<bool> *flag() const;

    // Sleeps for `duration` unless cancelled first; false when cancelled.
    bool wait_for(std::chrono::milliseconds duration) const;
    // Throws JobCancelled when cancelled.
    void throw_if_cancelled() const;

    // Runs `fn` once when the token is cancelled (at once when it already is),
    // on the thread that cancels, until the returned subscription ends. Used to
    // wake waits that do not poll (a condition variable, a child to kill).
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription &&other) noexcept;
        Subscription &operator=(Subscription &&other) noexcept;
        Subscription(const Subscription &) = delete;
        Subscription &operator=(const Subscription &) = delete;
        ~Subscription();

    private:
        friend class CancelToken;
        std::weak_ptr<struct CancelState> state_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Subscription on_cancel(std::function<void()> fn) const;

private:
    std::shared_ptr<struct CancelState> state_;
};

namespace job {

// The token of the job running on this thread; a token that is never
// cancelled on any other thread (the interface thread, the command line).
CancelToken current();

// Makes `token` the current one of this thread until the scope ends. The
// runner does this for its workers; the command line does it so that Ctrl+C
// reaches what a command runs.
class ScopedToken {
public:
    explicit ScopedToken(const CancelToken &token);
    ~ScopedToken();
    ScopedToken(const ScopedToken &) = delete;
    ScopedToken &operator=(const ScopedToken &) = delete;

private:
    std::unique_ptr<CancelToken> previous_;
};

// An interruptible sleep on the current token: false when cancelled.
bool sleep_for(std::chrono::milliseconds duration);
// The same for work that ends by exception: throws JobCancelled when cancelled.
void sleep_or_throw(std::chrono::milliseconds duration);

// The text a failure escaping a job is shown with: the message of a
// KortavoError, a generic Portuguese one for anything else.
QString error_message(const std::exception &error);

} // namespace job

// Owns the worker threads of an engine. Each job gets its own thread and a
// token; cancel() cancels every running job, and the destructor cancels and
// joins them, so an engine that goes away never leaves work behind. Work
// reports through the engine's callbacks on its thread; a failure that
// escapes it reaches the job's on_error (and the log), so no exception ever
// ends the program from a worker.
class JobRunner {
public:
    using Work = std::function<void(const CancelToken &token)>;
    using ErrorFn = std::function<void(const QString &message)>;

    JobRunner() = default;
    ~JobRunner();
    JobRunner(const JobRunner &) = delete;
    JobRunner &operator=(const JobRunner &) = delete;

    // Starts `work` on a new worker thread and returns at once.
    void start(Work work, ErrorFn on_error = {});

    // Cancels every job started so far (they end as soon as they notice).
    void cancel();
    // Blocks until every job started so far has ended.
    void wait();
    // Whether a job is still running.
    bool busy() const;

private:
    struct Job {
        std::thread thread;
        CancelToken token;
        std::shared_ptr<std::atomic<bool>> finished;
        bool claimed = false; // a wait() or reap is joining it
    };
    void reap_finished();

    mutable std::mutex mutex_;
    std::condition_variable joined_;
    std::list<Job> jobs_;
    bool stopping_ = false;
};
