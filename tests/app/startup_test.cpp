/*
 * Checks the default environment variables and the diversion of stdout and stderr to log.txt when
 * they lead nowhere useful. The diversion changes descriptors of the whole process, so each trial
 * runs in a forked child and the parent judges it by its exit status and by what it left in files
 * or a pipe. In these cases a null device, a closed descriptor and a socket count as no console,
 * while a regular file and a pipe keep their stream.
 */
#include "app/startup.h"
#include "tools/paths.h"

#include "support/test_env.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::filesystem::path log_file()
{
    return paths::config_dir() / "log.txt";
}

// Runs start-up's stream handling in a child whose stdout/stderr are set up by
// `prepare`, then prints one line to each stream. Returns the child's status.
int run_child(const std::function<void()> &prepare)
{
    // Text buffered in the parent would be copied by fork and written a second time by the child's
    // own flush.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        prepare();
        startup::redirect_output_without_console();
        std::printf("linha no stdout\n");
        std::fprintf(stderr, "linha no stderr\n");
        std::fflush(nullptr);
        // Skips the exit handlers and static destructors inherited from the test program. It does
        // not flush the C streams either, hence the fflush before it.
        _exit(0);
    }
    // Stays -1 if waitpid fails, so a caller that compares the result with 0 notices.
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

void to_null(int fd)
{
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, fd);
    ::close(null_fd);
}

TEST(Startup, EnvironmentDefaultsDoNotOverrideTheUser)
{
    ::unsetenv("KMP_DUPLICATE_LIB_OK");
    ::setenv("OMP_NUM_THREADS", "2", 1);
    startup::set_environment_defaults();
    EXPECT_STREQ(getenv("KMP_DUPLICATE_LIB_OK"), "TRUE");
    EXPECT_STREQ(getenv("OMP_NUM_THREADS"), "2");
    ::unsetenv("OMP_NUM_THREADS");
    // The first call kept the 2 that was set; with the variable gone, the same call now fills in
    // 4.
    startup::set_environment_defaults();
    EXPECT_STREQ(getenv("OMP_NUM_THREADS"), "4");
}

TEST(Startup, WithoutAConsoleBothStreamsGoToTheLogWithABanner)
{
    struct Case {
        const char *name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"null device", [] { to_null(1); to_null(2); }},
        {"closed", [] { ::close(1); ::close(2); }},
        {"journal socket", [] {
             // Both streams share one end of a local socket pair, much as a service manager hands
             // a socket to a program whose output it collects.
             int sv[2];
             ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
             ::dup2(sv[0], 1);
             ::dup2(sv[0], 2);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // With no earlier file, the banner must be the first thing in the log, which is where ^
        // anchors the expression.
        std::filesystem::remove(log_file());
        ASSERT_EQ(run_child(c.prepare), 0);
        const QString log = QString::fromStdString(test_env::read_file(log_file()));
        EXPECT_TRUE(QRegularExpression(R"(^\n--- Kortavo iniciado \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ---\n)").match(log).hasMatch())
            << log.toStdString();
        EXPECT_TRUE(log.contains("linha no stdout\n"));
        EXPECT_TRUE(log.contains("linha no stderr\n"));
    }
}

TEST(Startup, OnlyTheMissingStreamIsReplaced)
{
    const auto kept = test_env::home() / "stdout.txt";
    ASSERT_EQ(run_child([&] {
                  const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                  ::dup2(fd, 1);
                  to_null(2);
              }),
              0);
    EXPECT_EQ(test_env::read_file(kept), "linha no stdout\n");
    const std::string log = test_env::read_file(log_file());
    EXPECT_NE(log.find("linha no stderr"), std::string::npos);
    EXPECT_EQ(log.find("linha no stdout"), std::string::npos);
}

TEST(Startup, WithAConsoleNothingIsWrittenToTheLog)
{
    const auto out = test_env::home() / "out.txt";
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_EQ(run_child([&] {
                  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                  ::dup2(fd, 1);
                  ::dup2(pipe_fds[1], 2);
              }),
              0);
    ::close(pipe_fds[1]);
    // Zeroed and read with one byte held back, so the text is terminated whatever its length. The
    // child has ended and the parent's write end is closed, so an empty pipe would give 0 here
    // instead of blocking.
    char buf[64] = {};
    EXPECT_GT(::read(pipe_fds[0], buf, sizeof buf - 1), 0);
    ::close(pipe_fds[0]);
    EXPECT_STREQ(buf, "linha no stderr\n");
    EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST(Startup, LogCapDeletesOnlyAFileOverOneMillionBytes)
{
    struct Case {
        size_t size;
        bool deleted;
    };
    // The sizes sit on either side of the limit: 1,000,001 bytes is one too many and the log
    // starts afresh, while 1,000,000 is still allowed and the new text goes after the old.
    for (const Case c : {Case{1'000'001, true}, Case{1'000'000, false}}) {
        SCOPED_TRACE(c.size);
        test_env::write_file(log_file(), std::string(c.size, 'a'));
        ASSERT_EQ(run_child([] { to_null(1); to_null(2); }), 0);
        const std::string log = test_env::read_file(log_file());
        if (c.deleted) {
            EXPECT_LT(log.size(), 200u);
            // Searching backwards from position 0 can match only at the very start, so nothing of
            // the old content precedes the banner.
            EXPECT_EQ(log.rfind("\n--- Kortavo iniciado ", 0), 0u);
        } else {
            EXPECT_GT(log.size(), c.size);
            EXPECT_EQ(log.substr(0, c.size), std::string(c.size, 'a'));
        }
    }
}

} // namespace
