/*
 * Checks how JobRunner and CancelToken behave when jobs are cancelled, fail, overlap or outlive
 * their caller. Jobs are lambdas on worker threads; promises, futures and atomics bring them to a
 * known point before the test cancels, waits for or destroys the runner. Several jobs would block
 * for 60 seconds, so the limits of 2 or 3 seconds show that the cancel ended them and not the end
 * of their wait. Messages are gathered in an Outcome and read once the runner has been waited for
 * or destroyed.
 */
#include "tools/job_runner.h"

#include "tools/http.h"
#include "tools/process_runner.h"

#include "support/child_processes.h"
#include "support/fake_ai_server.h"

#include <gtest/gtest.h>

#include <QRegularExpression>


#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Collects what a job reported, from whatever thread.
struct Outcome {
    // Guards errors, which several jobs may append to at the same time.
    std::mutex mutex;
    std::vector<QString> errors;
    std::atomic<bool> done{false};

    // The returned function holds a pointer to this Outcome, so the Outcome must outlive the
    // runner. The tests declare it before the runner, which makes it the last to be destroyed.
    JobRunner::ErrorFn on_error()
    {
        return [this](const QString &message) {
            std::lock_guard lock(mutex);
            errors.push_back(message);
        };
    }
    // Hands out a copy made under the lock and leaves the list as it is, so the caller can compare
    // it without holding the mutex.
    std::vector<QString> taken()
    {
        std::lock_guard lock(mutex);
        return errors;
    }
};

} // namespace

TEST(CancelToken, WaitsAndSubscriptionsFollowTheFlag)
{
    const CancelToken token;
    EXPECT_FALSE(token.cancelled());
    // True means the full time passed; false means a cancel cut the wait short.
    EXPECT_TRUE(token.wait_for(1ms)); // a full wait when nobody cancels

    int calls = 0;
    {
        // The subscription lasts as long as the returned object, so that object must be kept in a
        // variable.
        const auto gone = token.on_cancel([&] { ++calls; });
    } // an ended subscription is never called
    const auto kept = token.on_cancel([&] { calls += 10; });
    const CancelToken copy = token; // copies share one state
    copy.cancel();
    copy.cancel(); // a second cancel calls nothing again
    // 10 proves three things at once: the ended subscription added no 1, the cancel through the
    // copy reached the original, and the second cancel didn't make it 20.
    EXPECT_EQ(calls, 10);
    EXPECT_TRUE(token.cancelled());
    EXPECT_THROW(token.throw_if_cancelled(), JobCancelled);

    // Already cancelled: waits end at once, a new subscription runs at once.
    const auto started = Clock::now();
    EXPECT_FALSE(token.wait_for(10s));
    EXPECT_LT(Clock::now() - started, 1s);
    const auto late = token.on_cancel([&] { ++calls; });
    // The late subscriber added its 1 inside on_cancel itself: 10 + 1.
    EXPECT_EQ(calls, 11);
}

TEST(JobRunner, TheCurrentTokenIsTheJobsOnItsThreadOnly)
{
    EXPECT_FALSE(job::current().cancelled());
    JobRunner runner;
    std::promise<bool> seen;
    runner.start([&](const CancelToken &token) {
        token.cancel();
        // The job cancels through its parameter and looks through job::current, so true means that
        // both share one state.
        seen.set_value(job::current().cancelled());
    });
    EXPECT_TRUE(seen.get_future().get());
    runner.wait();
    EXPECT_FALSE(job::current().cancelled()); // this thread's token is untouched
    EXPECT_FALSE(runner.busy());
}

TEST(JobRunner, CancelBeforeTheWorkWaitsEndsItAtOnce)
{
    Outcome outcome;
    std::promise<void> go;
    // share() makes the future copyable, which the capture by value in the job needs.
    auto gate = go.get_future().share();
    JobRunner runner;
    runner.start(
        [gate](const CancelToken &) {
            gate.wait(); // the cancel lands before the job reaches its wait
            // Takes no token: it finds the job's own through the current thread. It returns false
            // on a cancel, and the job must turn that into JobCancelled itself for the message to
            // be reported.
            if (!job::sleep_for(60s))
                throw JobCancelled();
        },
        outcome.on_error());
    // Must come before go.set_value, so that the flag is already set when the sleep begins. A
    // sleep that merely listened for a later signal would miss it and last the whole minute.
    runner.cancel();
    const auto started = Clock::now();
    go.set_value();
    runner.wait();
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(outcome.taken(), std::vector<QString>{"Operação cancelada."});
}

TEST(JobRunner, CancelInterruptsAWaitInProgress)
{
    Outcome outcome;
    std::promise<void> waiting;
    JobRunner runner;
    runner.start(
        [&](const CancelToken &token) {
            // Set just before the wait begins, so the cancel may still land a moment early; the
            // test above covers that order.
            waiting.set_value();
            if (!token.wait_for(60s))
                token.throw_if_cancelled();
        },
        outcome.on_error());
    waiting.get_future().wait();
    EXPECT_TRUE(runner.busy());
    const auto started = Clock::now();
    runner.cancel();
    runner.wait();
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(outcome.taken(), std::vector<QString>{"Operação cancelada."});
}

TEST(JobRunner, DestructionWaitsForACallbackBeingDelivered)
{
    std::atomic<bool> in_callback{false};
    std::atomic<bool> callback_finished{false};
    std::atomic<bool> release{false};
    // Held by pointer so that the runner can be destroyed at a chosen line while the flags it uses
    // are still alive.
    auto runner = std::make_unique<JobRunner>();
    runner->start([&](const CancelToken &) {
        // A callback into a screen that is slow to return.
        in_callback = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
        // The loop above watches release and not the token, so a cancel can't shorten it. If this
        // is true after the reset, the destructor has waited.
        callback_finished = true;
    });
    while (!in_callback)
        std::this_thread::sleep_for(1ms);
    // The main thread is about to block in the destructor, so another thread has to let the
    // callback go.
    std::thread releaser([&] {
        std::this_thread::sleep_for(200ms);
        release = true;
    });
    runner.reset(); // must not return while the callback still runs
    EXPECT_TRUE(callback_finished);
    // A std::thread destroyed while still joinable would end the program.
    releaser.join();
}

TEST(JobRunner, FailuresEscapingTheWorkReachOnError)
{
    struct Case {
        std::function<void()> fail;
        QString expected;
    };
    // KortavoError text is passed on as it is, another std::exception gets a prefix before its
    // what(), and anything else gets the bare sentence because it has no text to show.
    const Case cases[] = {
        {[] { throw KortavoError("Arquivo não encontrado."); }, "Arquivo não encontrado."},
        {[] { throw std::runtime_error("bad thing"); }, "Falha inesperada: bad thing"},
        {[] { throw 42; }, "Falha inesperada."},
    };
    for (const Case &c : cases) {
        Outcome outcome;
        JobRunner runner;
        runner.start([&](const CancelToken &) { c.fail(); }, outcome.on_error());
        runner.wait();
        EXPECT_EQ(outcome.taken(), std::vector<QString>{c.expected});
    }
}

TEST(JobRunner, AJobMayStartTheNextFromItsOwnThread)
{
    // A batch moves on from a job's callback: waiting there for "the previous
    // job" must not wait for itself.
    std::promise<int> second;
    // Declared after the promise, so the runner is destroyed first and the second job can't touch
    // a dead promise.
    JobRunner runner;
    runner.start([&](const CancelToken &) {
        // Called on the job's own thread, where joining would wait for ever.
        runner.wait();
        runner.start([&](const CancelToken &) { second.set_value(2); });
    });
    auto result = second.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), 2);
}

TEST(JobRunner, CancelReachesHttpAndChildProcesses)
{
    FakeAiServer fake;
    fake.enqueue("openai.chat", {{"behaviour", "hang"}, {"seconds", 60}});
    Outcome outcome;
    std::atomic<int> started{0};
    auto runner = std::make_unique<JobRunner>();
    runner->start(
        [&](const CancelToken &) {
            http::Request r;
            r.method = "POST";
            r.url = fake.base_url() + "/v1/chat/completions";
            r.headers = {{"Content-Type", "application/json"},
                         {"Authorization", std::string("Bearer ") + FakeAiServer::OPENAI_KEY}};
            r.body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"oi"}]})";
            // Longer than the 60 second hang and far beyond the 3 second limit, so the timeout
            // can't be what ends the request.
            r.timeout_s = 120;
            ++started;
            http::send(r); // no cancel flag of its own: the job's token reaches it
        },
        outcome.on_error());
    // Started while the first job still runs: one runner holds both at the same time.
    runner->start(
        [&](const CancelToken &) {
            process_runner::Options o;
            o.program = "sleep";
            o.args = {"60"};
            ++started;
            const auto result = process_runner::run(o);
            // A cancelled process is reported in the result, not thrown, so the job throws by
            // itself. http::send needs no such step.
            if (result.cancelled)
                throw JobCancelled();
        },
        outcome.on_error());
    auto sleeping = [] { return !test_env::child_command_lines().filter(QRegularExpression("sleep 60$")).isEmpty(); };
    // The counter rises before each blocking call, so it isn't enough alone: the server must have
    // the request and the child must exist before there is something to interrupt.
    while (started < 2 || fake.requests("openai.chat").empty() || !sleeping())
        std::this_thread::sleep_for(10ms);

    const auto begin = Clock::now();
    runner.reset();
    EXPECT_LT(Clock::now() - begin, 3s);
    // One message from each job; neither is lost when both end together.
    EXPECT_EQ(outcome.taken(), (std::vector<QString>{"Operação cancelada.", "Operação cancelada."}));
    EXPECT_FALSE(sleeping()) << "a child outlived its job";
}

TEST(JobRunner, ACancelReachesJobsBeingWaitedForAndJobsJustStarted)
{
    JobRunner runner;
    // A job that cancels its runner the moment it starts is reached too.
    std::promise<bool> self_cancelled;
    runner.start([&](const CancelToken &token) {
        // Called from inside the job, so it must not wait for that job, and the runner must
        // already know the job when its work begins.
        runner.cancel();
        self_cancelled.set_value(token.cancelled());
    });
    EXPECT_TRUE(self_cancelled.get_future().get());
    runner.wait();

    // One thread waits for a long job; a cancel from another still stops it.
    std::promise<void> waiting;
    runner.start([&](const CancelToken &token) {
        waiting.set_value();
        token.wait_for(60s);
    });
    waiting.get_future().wait();
    // If wait kept a lock that cancel needs, the cancel below would be stuck until the 60 seconds
    // were over.
    std::thread waiter([&] { runner.wait(); });
    std::this_thread::sleep_for(100ms); // the waiter is joining
    const auto begin = Clock::now();
    runner.cancel();
    waiter.join();
    EXPECT_LT(Clock::now() - begin, 2s);
}
