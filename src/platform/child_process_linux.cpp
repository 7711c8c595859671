/*
 * Starts a program by fork and exec with its standard streams on pipes, moves data through those
 * pipes, and ends and reaps the process together with the group it leads. start fills in the pid
 * and descriptors that the other methods work on; a caller then repeats read_some until it returns
 * false and takes the exit code from try_wait or wait. A recorded exit code also means the pid has
 * been given up, so the methods check it before they signal or wait on that number.
 */
#include "platform/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// Resetting to -1 makes a second call harmless: the destructor may meet a descriptor that
// read_some or close_stdin closed, whose number could by now belong to another file.
void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Follows the shell's convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 137.
int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

std::string find_in_path(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The <= also visits what follows a last colon. For "/usr/bin:/bin" (13 characters) start goes
    // 0, 9, 14, and 14 ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            struct stat st {};
            // Directories pass the X_OK test too, so the regular-file check is what rules them
            // out.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !exit_code_)
        stop(500);
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(in_fd_);
}

void ChildProcess::start(const Launch &launch)
{
    // Resolved in the parent, with this process's PATH even when launch.env carries another, so a
    // missing program becomes an exception here and not an exit code of 127.
    const std::string exe = find_in_path(launch.program);
    if (exe.empty())
        throw std::runtime_error("program not found: " + launch.program);

    int out[2], err[2] = {-1, -1}, in[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other children: a stray copy of a write end would hold
    // back the end of file that read_some waits for.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (!launch.merge_stderr && ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (launch.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argv_store;
    argv_store.push_back(exe);
    argv_store.insert(argv_store.end(), launch.args.begin(), launch.args.end());
    std::vector<char *> argv;
    // The pointers are taken only once argv_store is complete, because growing it could move the
    // strings.
    for (auto &a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    std::vector<char *> envp;
    if (launch.env) {
        for (const auto &[k, v] : *launch.env)
            env_store.push_back(k + "=" + v);
        for (auto &e : env_store)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    const pid_t parent = ::getpid();
    // Read before fork; in the child only the plain system call is made.
    errno = 0;
    const int own_niceness = ::getpriority(PRIO_PROCESS, 0);
    // setpriority takes an absolute value, so the increase is added to our own: 5 here and 10
    // asked for gives 15. A niceness of -1 is legitimate, which is why errno and not the result
    // tells a failure.
    const int child_niceness = (errno == 0 ? own_niceness : 0) + launch.niceness;

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        if (launch.die_with_thread) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent ended before prctl took effect, its death signal would not come; a
            // changed parent pid reveals that case.
            if (::getppid() != parent)
                ::_exit(127);
        }
        ::setpgid(0, 0);
        if (launch.niceness > 0)
            ::setpriority(PRIO_PROCESS, 0, child_niceness);
        // The copies dup2 puts on 0, 1 and 2 do not inherit close-on-exec, so they outlive the
        // exec while the original pipe ends close.
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(launch.pipe_stdin ? in[0] : null_fd, 0);
        ::dup2(out[1], 1);
        ::dup2(launch.merge_stderr ? out[1] : err[1], 2);
        if (!launch.workdir.empty() && ::chdir(launch.workdir.c_str()) != 0)
            ::_exit(127);
        // A blocked signal mask survives exec, so a mask inherited from the starting thread would
        // leave the program deaf to SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (launch.env)
            ::execve(argv[0], argv.data(), envp.data());
        else
            ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent must drop the child's ends of the pipes: while it held a write end itself,
    // reading would not reach end of file.
    pid_ = pid;
    exit_code_.reset();
    ::close(out[1]);
    out_fd_ = out[0];
    if (!launch.merge_stderr) {
        ::close(err[1]);
        err_fd_ = err[0];
    }
    if (launch.pipe_stdin) {
        ::close(in[0]);
        in_fd_ = in[1];
    }
}

// Blocks while the pipe is full, so a child that fills its output before reading its input needs
// that output drained meanwhile.
bool ChildProcess::write_stdin(const std::string &bytes)
{
    if (in_fd_ < 0)
        return false;
    // A child that exited would raise SIGPIPE: block it on this thread for the
    // write and swallow a pending one, so the program is never killed by it.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    bool ok = true;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(in_fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!ok) {
        // The signal from a failed write is pending on this thread. The zero timeout takes it if
        // it is there and returns at once if not, before the old mask comes back.
        const struct timespec zero {0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return ok;
}

void ChildProcess::close_stdin()
{
    close_fd(in_fd_);
}

// True means only that a pipe is still open: a timeout or an interrupted poll returns it too, with
// nothing appended.
bool ChildProcess::read_some(std::string &out, std::string &err, int timeout_ms)
{
    struct pollfd fds[2];
    int n = 0;
    int idx_out = -1, idx_err = -1;
    if (out_fd_ >= 0) {
        idx_out = n;
        fds[n++] = {out_fd_, POLLIN, 0};
    }
    if (err_fd_ >= 0) {
        idx_err = n;
        fds[n++] = {err_fd_, POLLIN, 0};
    }
    if (n == 0)
        return false;
    const int r = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (r <= 0)
        return true;
    char buf[65536];
    auto drain = [&](int idx, int &fd, std::string &into) {
        // A pipe whose writer is gone can report POLLHUP without POLLIN; the read must still
        // happen, as its result of 0 is what closes the descriptor.
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0)
            into.append(buf, static_cast<size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
            close_fd(fd);
    };
    drain(idx_out, out_fd_, out);
    drain(idx_err, err_fd_, err);
    return out_fd_ >= 0 || err_fd_ >= 0;
}

std::optional<int> ChildProcess::try_wait()
{
    // waitpid hands out a child's status once, so later calls answer from the stored code.
    if (exit_code_)
        return exit_code_;
    if (pid_ <= 0)
        return std::nullopt;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_)
        exit_code_ = decode_status(status);
    return exit_code_;
}

int ChildProcess::wait()
{
    if (exit_code_)
        return *exit_code_;
    if (pid_ <= 0)
        return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = decode_status(status);
    return *exit_code_;
}

void ChildProcess::stop(int grace_ms)
{
    if (pid_ <= 0 || try_wait())
        return;
    // The whole process group: a child that started helpers of its own
    // (pip's build steps, the FFmpeg that a downloader runs) takes them with it.
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    // The leader is watched without being reaped: while it is a zombie its
    // pid cannot be reused, so the group can still be killed safely. A helper
    // that ignored SIGTERM would otherwise outlive its parent.
    auto leader_ended = [this] {
        siginfo_t info {};
        // With WNOHANG, waitid also returns 0 when nothing has ended and leaves si_pid at 0, hence
        // the comparison with the pid.
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (std::chrono::steady_clock::now() < deadline && !leader_ended())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // Reaping comes last, since the signals above rely on the pid still being taken.
    wait();
}

} // namespace platform
