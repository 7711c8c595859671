#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

namespace test_env {
void install_listener();
}

int main(int argc, char **argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // A test never talks to the real user's keyring.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    test_env::install_listener();
    return RUN_ALL_TESTS();
}
