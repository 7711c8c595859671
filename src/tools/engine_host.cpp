/*
 * Drives a child process that speaks JSON lines, turning each request into one blocking call.
 * request() starts the host if none is alive, writes a line to its stdin and sleeps on cv_; the
 * reader thread splits stdout into events, queues them in events_ and wakes it. mutex_ guards the
 * child pointer, the queue, host_gone_ and the stderr tail, while request_mutex_ keeps requests
 * from overlapping. Failures and cancellation go through stop(), which takes mutex_ itself and
 * joins the reader, so callers must release mutex_ first.
 */
#include "tools/engine_host.h"

#include "platform/child_process.h"
#include "tools/components.h"
#include "tools/error.h"
#include "tools/job_runner.h"

#include <QJsonDocument>

#include <chrono>
#include <csignal>
#include <cstdio>

namespace {

constexpr int STARTUP_TIMEOUT_MS = 60 * 1000;
constexpr int STDERR_TAIL = 2000;

} // namespace

EngineHost::EngineHost(int niceness) : niceness_(niceness) {}

EngineHost::~EngineHost()
{
    // Joins reader_ too; destroying a std::thread that is still joinable would terminate the
    // program.
    stop();
}

bool EngineHost::running() const
{
    std::lock_guard lock(mutex_);
    return child_ && !host_gone_;
}

void EngineHost::stop()
{
    // Taken out under the lock: abort() and cancel() may look at the child
    // from another thread at any moment.
    std::shared_ptr<platform::ChildProcess> child;
    {
        std::lock_guard lock(mutex_);
        child = std::move(child_);
        host_gone_ = true;
    }
    if (child) {
        child->close_stdin();
        child->stop(2000);
    }
    // Joined without mutex_, because the reader needs that lock to queue its last events and to
    // finish.
    if (reader_.joinable())
        reader_.join();
    std::lock_guard lock(mutex_);
    // Cleared only after the join, when nothing can push any more, so no old event reaches the
    // next host.
    events_.clear();
}

void EngineHost::abort()
{
    std::lock_guard lock(mutex_);
    // The pid test matters: kill() with 0 would signal our own process group. The child is only
    // signalled here; child_ and reader_ stay for stop() to collect.
    if (child_ && !host_gone_ && child_->pid() > 0)
        ::kill(child_->pid(), SIGKILL);
    cv_.notify_all();
}

void EngineHost::cancel()
{
    std::lock_guard lock(mutex_);
    if (child_ && !host_gone_)
        child_->write_stdin("{\"op\":\"cancel\"}\n");
}

void EngineHost::reader_loop(std::shared_ptr<platform::ChildProcess> child)
{
    std::string out, err, pending;
    while (true) {
        out.clear();
        err.clear();
        const bool open = child->read_some(out, err, 200);
        if (!err.empty()) {
            // Drained all the time: a full stderr pipe would stall the host.
            std::fwrite(err.data(), 1, err.size(), stderr);
            std::lock_guard lock(mutex_);
            stderr_tail_ += QString::fromUtf8(err.data(), static_cast<qsizetype>(err.size()));
            // Trimmed only past twice the limit, so not on every read: 4100 characters shrink to
            // the last 2000, then grow again.
            if (stderr_tail_.size() > STDERR_TAIL * 2)
                stderr_tail_ = stderr_tail_.right(STDERR_TAIL);
        }
        if (!out.empty()) {
            // A read may end in the middle of a line, so the unfinished part waits in pending. If
            // {"event":"re arrives first and ady"} with its line break next, the one event is
            // parsed on the second read.
            pending += out;
            size_t start = 0;
            for (size_t i = 0; i < pending.size(); ++i) {
                if (pending[i] != '\n')
                    continue;
                const QByteArray line(pending.data() + start, static_cast<qsizetype>(i - start));
                start = i + 1;
                const QJsonDocument doc = QJsonDocument::fromJson(line);
                // Lines that are not a JSON object, such as stray prints, are dropped.
                if (!doc.isObject())
                    continue;
                std::lock_guard lock(mutex_);
                events_.push_back(doc.object());
                cv_.notify_all();
            }
            pending.erase(0, start);
        }
        // Tested after the output is handled, so what came with the last read still counts.
        if (!open)
            break;
    }
    std::lock_guard lock(mutex_);
    // Set after the last event is queued, which lets request() still receive a final "done" from a
    // host that has just exited.
    host_gone_ = true;
    cv_.notify_all();
}

void EngineHost::ensure_started()
{
    if (running())
        return;
    // Clears away a host that died by itself: its reader thread has ended but is still joinable,
    // and assigning a new thread to reader_ below would then terminate the program.
    stop();
    const auto python = components::runtime_python();
    if (python.empty())
        throw KortavoError("O ambiente dos componentes de IA ainda não foi baixado.");

    platform::ChildProcess::Launch launch;
    launch.program = python.string();
    launch.args = {"-I", components::host_script().toStdString(), components::libs_path().toStdString()};
    launch.env = components::runtime_environment();
    launch.pipe_stdin = true;
    // Kept between jobs, so it outlives the worker thread that started it; it
    // ends when its stdin closes (this object or the program going away).
    launch.die_with_thread = false;
    launch.niceness = niceness_;
    auto child = std::make_shared<platform::ChildProcess>();
    try {
        child->start(launch);
    } catch (const std::exception &e) {
        throw KortavoError("Não foi possível iniciar o motor local: " + QString::fromUtf8(e.what()));
    }
    {
        std::lock_guard lock(mutex_);
        child_ = child;
        // Must precede the reader thread; otherwise a host that dies at once could have its
        // host_gone_ = true overwritten here and pass for alive.
        host_gone_ = false;
        events_.clear();
        stderr_tail_.clear();
    }
    // The reader holds its own reference, so the child object outlives stop() emptying child_.
    reader_ = std::thread(&EngineHost::reader_loop, this, child);

    const CancelToken token = job::current();
    std::unique_lock lock(mutex_);
    // "ready" counts only as the first event in the queue. Host exit, cancellation and the 60 s
    // limit all end in the failure paths below.
    const bool ready = cv_.wait_for(lock, std::chrono::milliseconds(STARTUP_TIMEOUT_MS), [&] {
        return host_gone_ || token.cancelled() || (!events_.empty() && events_.front().value("event") == "ready");
    });
    if (ready && !host_gone_ && !token.cancelled()) {
        events_.pop_front();
        return;
    }
    if (token.cancelled()) {
        lock.unlock();
        stop();
        throw JobCancelled();
    }
    const QString tail = stderr_tail_.trimmed().right(400);
    lock.unlock();
    stop();
    throw KortavoError("O motor local não iniciou: " + (tail.isEmpty() ? QString("sem resposta") : tail));
}

QJsonObject EngineHost::request(QJsonObject req, const EventFn &on_event, int silence_timeout_ms)
{
    std::lock_guard serial(request_mutex_);
    // A cancelled job kills the host: a model busy inside a long decode would
    // only notice a polite cancel at its next segment, and a closing program
    // must not wait for that. The next request starts a fresh host.
    const CancelToken token = job::current();
    token.throw_if_cancelled();
    // Registered before the start, so a cancel also interrupts a host that is still loading.
    const CancelToken::Subscription on_cancel = token.on_cancel([this] { abort(); });
    ensure_started();
    const int id = next_id_++;
    req["id"] = id;
    const QByteArray line = QJsonDocument(req).toJson(QJsonDocument::Compact) + "\n";
    {
        std::lock_guard lock(mutex_);
        // A failed write is not reported here; the loop below finds host_gone_ set and throws with
        // the stderr tail.
        if (!child_ || !child_->write_stdin(line.toStdString()))
            host_gone_ = true;
    }

    while (true) {
        QJsonObject event;
        {
            std::unique_lock lock(mutex_);
            // The silence limit restarts with each event: at 30000 ms, a host that reports every
            // 20 s never times out. Zero or less waits without limit.
            auto has_news = [&] { return host_gone_ || !events_.empty() || token.cancelled(); };
            bool woke = true;
            if (silence_timeout_ms > 0)
                woke = cv_.wait_for(lock, std::chrono::milliseconds(silence_timeout_ms), has_news);
            else
                cv_.wait(lock, has_news);
            if (token.cancelled()) {
                lock.unlock();
                stop();
                throw JobCancelled();
            }
            if (!woke) {
                lock.unlock();
                stop();
                throw KortavoError("O motor local parou de responder e foi encerrado.");
            }
            // Neither cancelled nor timed out, so an empty queue means the host is gone. Events
            // queued before its end are consumed first.
            if (events_.empty()) {
                const QString tail = stderr_tail_.trimmed().right(400);
                lock.unlock();
                stop();
                throw KortavoError("O motor local terminou inesperadamente."
                                   + (tail.isEmpty() ? QString() : "\n" + tail));
            }
            event = events_.front();
            events_.pop_front();
        }
        // If on_event throws during request 7, the host lives on and may still send events with id
        // 7; request 8 skips them. Events without an id pass.
        if (event.contains("id") && event.value("id").toInt() != id)
            continue; // a late event of an abandoned request
        const QString kind = event.value("event").toString();
        if (kind == "done")
            return event;
        if (kind == "error")
            throw KortavoError(event.value("error_type").toString() + ": " + event.value("message").toString());
        // Called without mutex_, so the callback may use cancel() or abort(); a nested request()
        // would deadlock on request_mutex_.
        if (on_event)
            on_event(event);
    }
}
