#pragma once

#include <QStringList>

#include <map>

namespace test_env {

// The live (not yet reaped zombies excluded) children of this test process,
// read from /proc: pid → command line (arguments joined by spaces). What a
// test checks is no longer running after a cancel.
std::map<int, QString> children();

// Their command lines.
QStringList child_command_lines();

// Those of them that run pip ("... -m pip ...").
QStringList pip_children();

} // namespace test_env
