#pragma once

#include <QStringList>

#include <functional>

// The steps the program takes before its main window opens.
namespace startup {

// Sets KMP_DUPLICATE_LIB_OK and OMP_NUM_THREADS where they are not set yet.
void set_environment_defaults();

inline constexpr long long LOG_MAX_BYTES = 1'000'000;

// When standard output or error is missing (no console), opens log.txt in the
// data folder (deleting it first when over the cap), writes the banner, and
// puts the log in place of whichever stream is missing. Returns true when the
// log was opened.
bool redirect_output_without_console();

// The hooks the optional components plug into the start-up sequence. Each may
// be left empty.
struct Hooks {
    std::function<void()> register_libs;              // before any component can load
    std::function<void()> run_diag;                    // the --diag report; the program then exits 0
    std::function<void()> welcome;                     // runs the welcome window to its end
};
Hooks &hooks();

// Start-up and event loop; returns the process exit status.
int run(int argc, char **argv);

} // namespace startup
