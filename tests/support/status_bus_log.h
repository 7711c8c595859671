#pragma once

#include <QStringList>

namespace test_env {

// Every status-bus message published in this test program, as
// "<colour>|<message>", oldest first. The bus has no unsubscribe, so one
// subscriber serves the whole program; a test clears the list first.
QStringList &bus_messages();

} // namespace test_env
