#include "app/startup.h"
#include "tools/paths.h"
#include "tools/settings_keys.h"

#include "support/screen_capture.h"
#include "support/secret_service_bus.h"
#include "support/test_env.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int WINDOW_AREA = 1180 * 720;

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

// The screen of the private display, as FFmpeg grabs it.
QImage grab_screen(const std::filesystem::path &png)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg",
                 {"-y", "-v", "error", "-f", "x11grab", "-video_size", "1280x800", "-i", qEnvironmentVariable("DISPLAY"),
                  "-frames:v", "1", QString::fromStdString(png.string())});
    if (!ffmpeg.waitForFinished(20000) || ffmpeg.exitCode() != 0)
        return {};
    return QImage(QString::fromStdString(png.string())).convertToFormat(QImage::Format_RGB32);
}

void stop(QProcess &process)
{
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// The program as a user starts it, on the private display: with a desktop
// session's bus (at `bus_address`), UTF-8 locale and runtime folder (Qt warns
// without either), the welcome already seen, and Qt turning every warning
// into an abort. Returns once the window is drawn or the program ended; how
// much of the window's area (1180 × 720 at the corner: there is no window
// manager) differs from the empty screen is in `changed`.
void start_on_desktop(QProcess &kortavo, const std::string &bus_address, int &changed)
{
    test_env::write_file(paths::config_dir() / "config.json", std::string("{\"") + settings::WELCOME_SHOWN + "\": true}");
    const auto shot = test_env::home() / "tela.png";
    const QImage before = grab_screen(shot);
    ASSERT_FALSE(before.isNull());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QT_FATAL_WARNINGS", "1");
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus_address));
    env.insert("LC_ALL", "C.UTF-8");
    const auto runtime = test_env::home() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    kortavo.setProcessEnvironment(env);
    kortavo.start(QString(KORTAVO_BIN_DIR) + "/kortavo", {});
    ASSERT_TRUE(kortavo.waitForStarted(5000));

    changed = 0;
    test_env::wait_until(
        [&] {
            if (kortavo.state() != QProcess::Running)
                return true;
            const QImage after = grab_screen(shot);
            if (after.isNull())
                return false;
            changed = 0;
            for (int y = 0; y < 720; ++y)
                for (int x = 0; x < 1180; ++x)
                    changed += after.pixel(x, y) != before.pixel(x, y);
            return changed > WINDOW_AREA * 9 / 10;
        },
        30000);
}

// The start-up connects to the session bus while Qt starts, and Qt's
// accessibility bridge then uses that connection. A start that makes Qt
// complain (a second thread taken for its main one, an object used from the
// wrong thread) ends the program before its window is drawn.
TEST(Startup, OnARealDisplayWithASessionBusTheWindowIsDrawnWithoutAnyQtWarning)
{
    REQUIRE_PRIVATE_DISPLAY(display);
    // A private session bus; its stand-in keyring is not started.
    SecretServiceBus bus;
    QProcess kortavo;
    int changed = 0;
    start_on_desktop(kortavo, bus.address(), changed);
    const std::string errors = kortavo.readAllStandardError().toStdString();
    EXPECT_GT(changed, WINDOW_AREA * 9 / 10) << "the window was not drawn";
    EXPECT_EQ(kortavo.state(), QProcess::Running) << errors;
    EXPECT_EQ(errors, "");
    stop(kortavo);
}

// With a screen reader running (the AT-SPI bus of at-spi2-core, with
// accessibility on), the program and its window are on the accessibility
// registry under their names.
TEST(Startup, AScreenReaderFindsTheProgramAndItsWindow)
{
    REQUIRE_PRIVATE_DISPLAY(display);
    const QString launcher_program = "/usr/libexec/at-spi-bus-launcher";
    if (!QFile::exists(launcher_program))
        GTEST_SKIP() << "at-spi2-core is not installed (scripts/install-deps.sh)";
    SecretServiceBus bus;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.address()));
    QProcess launcher;
    // The launcher keeps the accessibility switch in GSettings, and this
    // session has no settings service: in memory, switching it on holds.
    QProcessEnvironment launcher_env = env;
    launcher_env.insert("GSETTINGS_BACKEND", "memory");
    launcher.setProcessEnvironment(launcher_env);
    launcher.start(launcher_program, {"--launch-immediately"});
    ASSERT_TRUE(launcher.waitForStarted(5000));
    const QString registry = QString(KORTAVO_SOURCE_DIR) + "/tests/support/a11y_registry.py";
    auto ask = [&](const QString &what) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start("/usr/bin/python3", {registry, what});
        p.waitForFinished(30000);
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput().toStdString();
    };
    ask("enable");

    QProcess kortavo;
    int changed = 0;
    start_on_desktop(kortavo, bus.address(), changed);
    EXPECT_GT(changed, WINDOW_AREA * 9 / 10) << "the window was not drawn";
    // The bridge joins the accessibility bus once the event loop runs.
    std::string apps;
    test_env::wait_until([&] { return (apps = ask("apps")).find("Kortavo\tKortavo\n") != std::string::npos; }, 20000);
    EXPECT_NE(apps.find("Kortavo\tKortavo\n"), std::string::npos) << apps;
    EXPECT_EQ(kortavo.readAllStandardError().toStdString(), "");
    stop(kortavo);
    stop(launcher);
}

} // namespace
