#include "app/application.h"
#include "tools/audio_io.h"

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
    int status = 0;
    {
        // The program's own application, so that tests meet its safety net
        // for exceptions escaping event handlers, as the program does.
        Application app(argc, argv);
        test_env::install_listener();
        status = RUN_ALL_TESTS();
    }
    // As the programs do: a test that used the sound devices ends here.
    audio_io::end_process_if_devices_used(status);
    return status;
}
