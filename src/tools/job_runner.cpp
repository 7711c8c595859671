#include "tools/job_runner.h"

#include <condition_variable>
#include <cstdio>
#include <map>

struct CancelState {
    std::atomic<bool> flag{false};
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t next_id = 1;
};

CancelToken::CancelToken() : state_(std::make_shared<CancelState>()) {}

void CancelToken::cancel() const
{
    std::lock_guard lock(state_->mutex);
    if (state_->flag.exchange(true))
        return;
    state_->cv.notify_all();
    // Called under the lock, so a subscription that ends meanwhile waits for
    // its callback to finish instead of leaving it to run on freed state.
    for (auto &[id, fn] : state_->callbacks)
        fn();
    state_->callbacks.clear();
}

bool CancelToken::cancelled() const
{
    return state_->flag.load();
}

const std::atomic<bool> *CancelToken::flag() const
{
    return &state_->flag;
}

bool CancelToken::wait_for(std::chrono::milliseconds duration) const
{
    std::unique_lock lock(state_->mutex);
    return !state_->cv.wait_for(lock, duration, [this] { return state_->flag.load(); });
}

void CancelToken::throw_if_cancelled() const
{
    if (cancelled())
        throw JobCancelled();
}

CancelToken::Subscription CancelToken::on_cancel(std::function<void()> fn) const
{
    Subscription sub;
    std::unique_lock lock(state_->mutex);
    if (state_->flag.load()) {
        lock.unlock();
        fn();
        return sub;
    }
    sub.id_ = state_->next_id++;
    sub.state_ = state_;
    state_->callbacks.emplace(sub.id_, std::move(fn));
    return sub;
}

CancelToken::Subscription::Subscription(Subscription &&other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0))
{
}

CancelToken::Subscription &CancelToken::Subscription::operator=(Subscription &&other) noexcept
{
    if (this != &other) {
        Subscription dropped(std::move(*this));
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancelToken::Subscription::~Subscription()
{
    if (const auto state = state_.lock()) {
        std::lock_guard lock(state->mutex);
        state->callbacks.erase(id_);
    }
}

namespace job {

namespace {

thread_local const CancelToken *current_token = nullptr;

const CancelToken &never_cancelled()
{
    static const CancelToken token;
    return token;
}

} // namespace

CancelToken current()
{
    return current_token ? *current_token : never_cancelled();
}

ScopedToken::ScopedToken(const CancelToken &token)
{
    if (current_token)
        previous_ = std::make_unique<CancelToken>(*current_token);
    current_token = new CancelToken(token);
}

ScopedToken::~ScopedToken()
{
    delete current_token;
    current_token = previous_ ? new CancelToken(*previous_) : nullptr;
}

bool sleep_for(std::chrono::milliseconds duration)
{
    return current().wait_for(duration);
}

void sleep_or_throw(std::chrono::milliseconds duration)
{
    if (!sleep_for(duration))
        throw JobCancelled();
}

QString error_message(const std::exception &error)
{
    if (dynamic_cast<const KortavoError *>(&error))
        return QString::fromUtf8(error.what());
    if (dynamic_cast<const std::bad_alloc *>(&error))
        return QStringLiteral("Faltou memória para concluir a tarefa.");
    return QStringLiteral("Falha inesperada: ") + QString::fromUtf8(error.what());
}

} // namespace job

JobRunner::~JobRunner()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cancel();
    wait();
}

void JobRunner::start(Work work, ErrorFn on_error)
{
    reap_finished();
    // Listed before its thread runs, so a cancel() from anywhere (the job
    // itself included) always reaches it.
    std::lock_guard lock(mutex_);
    Job &job = jobs_.emplace_back();
    job.finished = std::make_shared<std::atomic<bool>>(false);
    if (stopping_)
        job.token.cancel(); // started by another job while the runner goes away
    job.thread = std::thread([work = std::move(work), on_error = std::move(on_error), token = job.token,
                              finished = job.finished] {
        {
            const job::ScopedToken scope(token);
            try {
                work(token);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "job: %s\n", e.what());
                if (on_error) {
                    try {
                        on_error(job::error_message(e));
                    } catch (const std::exception &inner) {
                        std::fprintf(stderr, "job: on_error failed: %s\n", inner.what());
                    }
                }
            } catch (...) {
                std::fprintf(stderr, "job: unknown failure\n");
                if (on_error)
                    on_error(QStringLiteral("Falha inesperada."));
            }
        }
        finished->store(true);
    });
}

void JobRunner::cancel()
{
    std::lock_guard lock(mutex_);
    for (const Job &job : jobs_)
        job.token.cancel();
}

void JobRunner::wait()
{
    // Jobs stay listed while they are joined, so a cancel() meanwhile still
    // reaches them. A job may start the engine's next job from its own
    // callback (a batch moving on) and wait for the others first: it cannot
    // wait for itself. Jobs started while waiting are waited for too.
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    while (true) {
        std::vector<std::list<Job>::iterator> mine;
        bool others_running = false;
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
            if (it->thread.get_id() == self)
                continue;
            if (!it->claimed) {
                it->claimed = true;
                mine.push_back(it);
            } else if (!it->finished->load()) {
                others_running = true;
            }
        }
        if (mine.empty()) {
            if (!others_running)
                return;
            // Another waiter joins them (it may be joining this very thread,
            // so wait for them to end, not for that waiter to finish).
            joined_.wait_for(lock, std::chrono::milliseconds(10));
            continue;
        }
        lock.unlock();
        for (auto it : mine)
            it->thread.join();
        lock.lock();
        for (auto it : mine)
            jobs_.erase(it);
        joined_.notify_all();
    }
}

bool JobRunner::busy() const
{
    std::lock_guard lock(mutex_);
    for (const Job &job : jobs_)
        if (!job.finished->load())
            return true;
    return false;
}

void JobRunner::reap_finished()
{
    std::vector<std::list<Job>::iterator> done;
    std::unique_lock lock(mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (!it->claimed && it->finished->load()) {
            it->claimed = true;
            done.push_back(it);
        }
    }
    if (done.empty())
        return;
    lock.unlock();
    for (auto it : done)
        it->thread.join(); // it has ended: this returns at once
    lock.lock();
    for (auto it : done)
        jobs_.erase(it);
    joined_.notify_all();
}
