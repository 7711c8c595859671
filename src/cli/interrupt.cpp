/*
 * Counts Ctrl+C presses while an InterruptScope is alive, to be polled or passed on to a callback.
 * The signal handler only adds to the count, and a watcher job polls it and makes the call, so the
 * callback runs outside signal context. The count is shared by the whole process, and a new scope
 * sets it back to 0.
 */
#include "cli/command.h"

#include "tools/job_runner.h"

#include <atomic>
#include <chrono>
#include <csignal>

namespace {

volatile std::sig_atomic_t sigint_presses = 0;

void on_sigint(int)
{
    sigint_presses = sigint_presses + 1;
}

} // namespace

namespace cli {

struct InterruptScope::State {
    void (*previous)(int) = SIG_DFL;
    std::atomic<int> handled{0};
    JobRunner watcher;
};

InterruptScope::InterruptScope(std::function<void()> on_interrupt) : state_(std::make_unique<State>())
{
    sigint_presses = 0;
    state_->previous = std::signal(SIGINT, on_sigint);
    if (!on_interrupt)
        return;
    State *state = state_.get();
    state_->watcher.start([state, on_interrupt = std::move(on_interrupt)](const CancelToken &token) {
        // Every new press is passed on: a second Ctrl+C reaches a cancel
        // that a slow first one has not finished.
        while (token.wait_for(std::chrono::milliseconds(50))) {
            const int seen = sigint_presses;
            // exchange() stores the new count and returns the old one, so two presses within one
            // 50 ms wait give a single call.
            if (seen > state->handled.exchange(seen))
                on_interrupt();
        }
    });
}

InterruptScope::~InterruptScope()
{
    // The watcher holds a raw pointer to the state, so it must have ended before the state is
    // freed.
    state_->watcher.cancel();
    state_->watcher.wait();
    std::signal(SIGINT, state_->previous);
}

int InterruptScope::presses() const
{
    return sigint_presses;
}

void InterruptScope::reset()
{
    sigint_presses = 0;
    state_->handled = 0;
}

} // namespace cli
