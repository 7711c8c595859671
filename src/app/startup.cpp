#include "app/startup.h"

#include "app/app.h"
#include "app/application.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "tools/config.h"
#include "tools/paths.h"
#include "tools/settings_keys.h"
#include "ui/font_config.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDateTime>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace startup {

void set_environment_defaults()
{
    // Read by the OpenMP runtime that the local AI components load.
    ::setenv("KMP_DUPLICATE_LIB_OK", "TRUE", 0);
    ::setenv("OMP_NUM_THREADS", "4", 0);
}

bool redirect_output_without_console()
{
    const bool out_missing = console::stream_missing(STDOUT_FILENO);
    const bool err_missing = console::stream_missing(STDERR_FILENO);
    if (!out_missing && !err_missing)
        return false;

    const auto dir = paths::config_dir();
    const auto log = dir / "log.txt";
    ::mkdir(dir.c_str(), 0755);
    struct stat st {};
    if (::stat(log.c_str(), &st) == 0 && st.st_size > LOG_MAX_BYTES)
        ::unlink(log.c_str());

    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const bool opened = fd >= 0;
    if (!opened)
        fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;

    if (opened) {
        const std::string banner = "\n--- Kortavo iniciado "
                                   + QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString() + " ---\n";
        [[maybe_unused]] ssize_t n = ::write(fd, banner.data(), banner.size());
    }
    if (out_missing) {
        std::fflush(stdout);
        ::dup2(fd, STDOUT_FILENO);
        // Flushed at every line end, as a terminal would be.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    if (err_missing) {
        std::fflush(stderr);
        ::dup2(fd, STDERR_FILENO);
    }
    if (fd != STDOUT_FILENO && fd != STDERR_FILENO)
        ::close(fd);
    return opened;
}

Hooks &hooks()
{
    static Hooks h;
    return h;
}

int run(int argc, char **argv)
{
    set_environment_defaults();
    redirect_output_without_console();
    if (hooks().register_libs)
        hooks().register_libs();

    // The report needs no window (and no display): answer it before the GUI
    // application exists.
    bool diag = false;
    for (int i = 1; i < argc; ++i)
        diag = diag || std::string(argv[i]) == "--diag";
    if (diag && hooks().run_diag) {
        QCoreApplication core(argc, argv);
        hooks().run_diag();
        return 0;
    }

    // The GUI library's start is mostly waiting for the X server. Two helpers
    // work meanwhile: one loads the font configuration (a good part of the
    // first text's cost), the other connects to the session bus, which Qt's
    // accessibility bridge would otherwise wait for on this thread when the
    // first widget gets its text. Nothing may use fontconfig before the first
    // is joined: fontconfig would then load the configuration itself, all of
    // it, on this thread. And this thread touches Qt first, because the first
    // thread that does becomes Qt's main thread.
    QThread::currentThread();
    std::jthread fonts(font_config::init);
    std::jthread session_bus(platform::connect_session_bus);

    Application app(argc, argv);
    fonts.join();
    try {
        theme::preload_emoji_pictures();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "emoji: %s\n", e.what());
    }
    QApplication::setApplicationName("Kortavo");
    QApplication::setOrganizationName("Velunor");
    QApplication::setApplicationVersion(KORTAVO_VERSION);
    const QString theme_setting = config::get(settings::THEME, settings::THEME_DEFAULT);
    // The style sheet comes in after the main window's first frame, or with
    // the welcome window.
    theme::apply_palette(theme_setting);

    if (hooks().welcome)
        hooks().welcome();

    App window;
    window.show();
    session_bus.join();
    const int status = QApplication::exec();
    // Windows closed with the main one asked to be deleted later; do it while
    // the application still exists, so their work stops and joins before the
    // process ends.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}

} // namespace startup
