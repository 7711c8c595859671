#include "app/application.h"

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
    // The program's own application, so that tests meet its safety net for
    // exceptions escaping event handlers, as the program does.
    Application app(argc, argv);
    test_env::install_listener();
    return RUN_ALL_TESTS();
}
