#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// A child process with pipes to its standard streams. Started from an
// argument vector (never a shell), it dies with the program: the kernel ends
// it when the thread that started it goes away (see Launch), and the destructor
// stops it.
namespace platform {

class ChildProcess {
public:
    struct Launch {
        std::string program;                 // absolute path, or a name looked up in PATH
        std::vector<std::string> args;       // not including the program
        std::optional<std::map<std::string, std::string>> env; // replaces the environment when set
        std::string workdir;                 // empty: inherit
        bool merge_stderr = false;           // stderr into the stdout pipe
        bool pipe_stdin = false;             // otherwise stdin is /dev/null
        // The kernel kills the child when the *thread* that started it ends,
        // which suits a child that lives for one job. A child that outlives
        // its starting thread (a host kept between jobs) turns this off and
        // must end by itself when its stdin closes.
        bool die_with_thread = true;
        // Added to the child's scheduling niceness (0: as this process). A
        // long local AI job runs niced so the rest of the computer stays
        // responsive; an unprivileged process cannot lower it back, so it
        // is set for the child's whole life.
        int niceness = 0;
    };

    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess();

    // Throws std::runtime_error when the program cannot be started.
    void start(const Launch &launch);

    int stdout_fd() const { return out_fd_; }
    int stderr_fd() const { return err_fd_; }
    int stdin_fd() const { return in_fd_; }
    int pid() const { return pid_; }

    // Writes all bytes to stdin; false when the pipe is closed.
    bool write_stdin(const std::string &bytes);
    void close_stdin();

    // Polls the output pipes for up to timeout_ms and appends what arrived.
    // Returns false once both pipes reached end of file.
    bool read_some(std::string &out, std::string &err, int timeout_ms);

    // Reaps the child if it ended; the exit code (128 + signal when killed).
    std::optional<int> try_wait();
    int wait();

    // SIGTERM, up to grace_ms for it to end, then SIGKILL; reaps it.
    void stop(int grace_ms = 2000);

    bool running() const { return pid_ > 0 && !exit_code_; }

private:
    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    std::optional<int> exit_code_;
};

// The absolute path of a program found in PATH, or empty.
std::string find_in_path(const std::string &name);

} // namespace platform
