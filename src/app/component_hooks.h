#pragma once

#include <QStringList>

// Plugs the optional components into the start-up sequence: the libs folder,
// the --diag report and the first-run welcome window.
namespace component_hooks {

void install();

// Prints the diagnostic report and writes it to diag.txt in the data folder.
void run_diag();

} // namespace component_hooks
