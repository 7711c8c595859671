/*
 * Throws three kinds of exception out of Qt event handlers, once from a mouse click and once from
 * a zero timer, and checks how the running Application dealt with each. The evidence comes from
 * three places: the counter of stopped exceptions, the lines recorded from the status bus, and
 * standard error, diverted to a file for the length of a case. The recording and the diversion
 * must be in place before the click, and the log is read back only after both failures were waited
 * for.
 */
#include "app/application.h"
#include "tools/error.h"
#include "tools/status_bus.h"

#include "support/test_env.h"

#include <QPushButton>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <unistd.h>

namespace {

// What the status bar was asked to show, and in which colour.
QStringList &bus_lines()
{
    static QStringList lines;
    // Subscribes once, on the first call. The callback writes to a static list, so it needs no
    // capture and may be called at any later time; a test that wants just its own messages clears
    // the list first.
    static const bool subscribed = [] {
        status_bus::subscribe([](const QString &message, const QString &colour) { lines << colour + ": " + message; });
        return true;
    }();
    (void)subscribed;
    return lines;
}

// Standard error (the program's log) of a stretch of the test, read back.
class CapturedLog {
public:
    CapturedLog() : file_(test_env::home() / "log.txt")
    {
        // Text still buffered belongs to the old destination, so it is flushed before the
        // descriptor changes.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedLog() { restore(); }
    std::string text()
    {
        restore();
        return test_env::read_file(file_);
    }

private:
    void restore()
    {
        // Both text() and the destructor come here. The value -1 means the real stderr is already
        // back, so a second call does nothing.
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::filesystem::path file_;
    int saved_ = -1;
};

} // namespace

TEST(EventSafetyNet, AnExceptionLeavingAHandlerIsLoggedAndShownAndTheProgramGoesOn)
{
    ASSERT_TRUE(dynamic_cast<Application *>(QCoreApplication::instance()));
    test_env::expect_escaped_exceptions();
    const struct {
        const char *name;
        std::function<void()> fail;
        const char *logged;
        QString shown;
    } cases[] = {
        {"our own error", [] { throw KortavoError("Não foi possível gravar a configuração."); },
         "KortavoError: Não foi possível gravar a configuração.", "Erro: Não foi possível gravar a configuração."},
        {"a library's error", [] { throw std::runtime_error("basic_ios::clear: iostream error"); },
         "std::runtime_error: basic_ios::clear: iostream error",
         "Erro: Falha inesperada (os detalhes foram para o log)."},
        {"not an exception class", [] { throw 42; }, "unknown exception",
         "Erro: Falha inesperada (os detalhes foram para o log)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Delivered straight from a click, and later from the event loop.
        QPushButton button("Salvar");
        QObject::connect(&button, &QPushButton::clicked, c.fail);
        button.resize(100, 30);
        button.show();
        bus_lines().clear();
        const int before = Application::exceptions_stopped();
        CapturedLog log;
        QTest::mouseClick(&button, Qt::LeftButton);
        bool later_ran = false;
        // With the button as context object, the call reaches it as a MetaCall event, which is why
        // the log names QPushButton again.
        QTimer::singleShot(0, &button, [&] {
            later_ran = true;
            c.fail();
        });
        // The flag is set before the throw, so it cannot prove that the failure was handled; the
        // second bus line does.
        EXPECT_TRUE(test_env::wait_until([&] { return later_ran && bus_lines().size() == 2; }, 3000));
        const std::string text = log.text();

        // The counter carries over from one case to the next, hence the comparison with its
        // earlier value.
        EXPECT_EQ(Application::exceptions_stopped(), before + 2);
        EXPECT_EQ(bus_lines(), QStringList({"red: " + c.shown, "red: " + c.shown}));
        EXPECT_NE(text.find(std::string("Uncaught exception in an event handler (QPushButton, event MouseButtonRelease): ")
                            + c.logged),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Uncaught exception in an event handler (QPushButton, event MetaCall): "), std::string::npos)
            << text;
        // The stack that dispatched the event follows.
        EXPECT_NE(text.find("notifyInternal2"), std::string::npos) << text;
    }
}
