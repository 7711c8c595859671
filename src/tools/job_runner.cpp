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
    Job job;
    job.finished = std::make_shared<std::atomic<bool>>(false);
    {
        // A job started by another job while the runner goes away is
        // called off from the start.
        std::lock_guard lock(mutex_);
        if (stopping_)
            job.token.cancel();
    }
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
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
}

void JobRunner::cancel()
{
    std::lock_guard lock(mutex_);
    for (const Job &job : jobs_)
        job.token.cancel();
}

void JobRunner::wait()
{
    // A job may start the engine's next job from its own callback (a batch
    // moving on); it cannot wait for itself, so its own thread stays listed.
    // Jobs may start others while they are waited for: go on until none is left.
    const std::thread::id self = std::this_thread::get_id();
    while (true) {
        std::list<Job> jobs;
        {
            std::lock_guard lock(mutex_);
            for (auto it = jobs_.begin(); it != jobs_.end();) {
                if (it->thread.get_id() != self)
                    jobs.splice(jobs.end(), jobs_, it++);
                else
                    ++it;
            }
        }
        if (jobs.empty())
            return;
        for (Job &job : jobs)
            job.thread.join();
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
    std::list<Job> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (it->finished->load()) {
                done.splice(done.end(), jobs_, it++);
            } else {
                ++it;
            }
        }
    }
    for (Job &job : done)
        job.thread.join();
}
