/*
 * Subscribes to the status bus on the first call and collects messages in a list that is never
 * freed, because the subscriber keeps a pointer to it.
 */
#include "support/status_bus_log.h"

#include "tools/status_bus.h"

namespace test_env {

QStringList &bus_messages()
{
    static QStringList *messages = [] {
        auto *list = new QStringList;
        status_bus::subscribe([list](const QString &m, const QString &c) { *list << c + "|" + m; });
        return list;
    }();
    return *messages;
}

} // namespace test_env
