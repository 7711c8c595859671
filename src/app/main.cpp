/*
 * Installs the hooks before start-up reads them, then passes on the exit status.
 */
#include "app/component_hooks.h"
#include "app/startup.h"
#include "tools/audio_io.h"

int main(int argc, char **argv)
{
    component_hooks::install();
    const int status = startup::run(argc, argv);
    audio_io::end_process_if_devices_used(status);
    return status;
}
