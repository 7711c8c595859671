#pragma once

#include <QStringList>

namespace test_env {

// The command lines (arguments joined by spaces) of this process's children,
// read from /proc: what a test checks is no longer running after a cancel.
QStringList child_command_lines();

// Those of them that run pip ("... -m pip ...").
QStringList pip_children();

} // namespace test_env
