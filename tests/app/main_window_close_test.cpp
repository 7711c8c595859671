// Closing the main window ends the program, whatever other window of ours is
// still open.
#include "app/app.h"
#include "ui/welcome_window.h"

#include "support/test_env.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

TEST(MainWindowClose, EndsTheProgramWhileTheWelcomeWindowIsOpen)
{
    auto *main_window = new App();
    main_window->show();
    // As the settings screen opens it: a window of its own, deleted on close.
    auto *welcome = new WelcomeWindow(
        QMap<QString, bool>{{"transcricao-local", false}, {"remover-fundo", false}, {"clonar-voz", false}});
    welcome->setAttribute(Qt::WA_DeleteOnClose);
    welcome->show();
    QPointer<WelcomeWindow> watched(welcome);
    ASSERT_TRUE(test_env::wait_until([&] { return main_window->isVisible() && welcome->isVisible(); }));

    bool still_running = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        still_running = true;
        if (watched)
            watched->close();
        QCoreApplication::quit();
    });
    QTimer::singleShot(0, main_window, [main_window] { main_window->close(); });
    watchdog.start(3000);
    QApplication::exec();

    EXPECT_FALSE(still_running) << "the event loop still ran 3 s after the main window was closed";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watched.isNull()) << "the welcome window outlived the main window";
    delete main_window;
}

} // namespace
