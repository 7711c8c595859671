#pragma once

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
class ChildProcess;
}

// The C++ side of the engine host: the component runtime running our host
// script, kept alive between jobs so a loaded model is reused, spoken to in
// JSON lines. One request at a time; its events (segments, info...) stream to
// a callback on the calling thread, and the request returns with the final
// "done" event. A host that dies or stops answering becomes a clear error.
class EngineHost {
public:
    using EventFn = std::function<void(const QJsonObject &event)>;

    // `niceness` is added to the host's scheduling niceness for its whole
    // life (see platform::ChildProcess::Launch::niceness).
    explicit EngineHost(int niceness = 0);
    ~EngineHost();
    EngineHost(const EngineHost &) = delete;
    EngineHost &operator=(const EngineHost &) = delete;

    // Sends one request and blocks until it ends; returns the "done" event.
    // Throws KortavoError with "<ErrorType>: <message>" for an error event, a
    // message naming the failure when the host died or went silent for
    // `silence_timeout_ms`, and a component marker message when the runtime
    // is not installed at all.
    QJsonObject request(QJsonObject request, const EventFn &on_event = {}, int silence_timeout_ms = 0);

    // Asks the running request to stop early (it then ends normally with
    // "cancelled": true). Callable from any thread.
    void cancel();

    // Ends the host process (the next request starts a new one). Not while a
    // request runs on another thread: use abort() there.
    void stop();

    // Kills the host from any thread; a running request then fails at once.
    void abort();

    bool running() const;

private:
    void ensure_started();
    void reader_loop(std::shared_ptr<platform::ChildProcess> child);

    // Shared with the reader thread; replaced and read under mutex_ only.
    std::shared_ptr<platform::ChildProcess> child_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<QJsonObject> events_;
    bool host_gone_ = true;
    QString stderr_tail_;
    std::mutex request_mutex_;
    int next_id_ = 1;
    const int niceness_;
};
