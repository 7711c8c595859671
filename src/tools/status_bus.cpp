/*
 * Keeps one process-wide list of callbacks and runs them on the publishing thread. The mutex
 * guards only the list: publishing copies it under the lock and calls the copies after releasing
 * it, so a subscriber may itself subscribe or publish without deadlock.
 */
#include "tools/status_bus.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace status_bus {

namespace {

std::mutex subscribers_mutex;
std::vector<Subscriber> &subscribers()
{
    // Built on first use, so a subscription made during static initialisation still finds a live
    // list.
    static std::vector<Subscriber> list;
    return list;
}

} // namespace

void subscribe(Subscriber callback)
{
    std::lock_guard lock(subscribers_mutex);
    subscribers().push_back(std::move(callback));
}

void publish(const QString &message, const QString &colour)
{
    std::vector<Subscriber> snapshot;
    {
        std::lock_guard lock(subscribers_mutex);
        snapshot = subscribers();
    }
    for (const Subscriber &s : snapshot) {
        try {
            s(message, colour);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "status_bus: subscriber failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "status_bus: subscriber failed\n");
        }
    }
}

void clear()
{
    publish(QString(), GRAY);
}

QString colour_hex(const QString &colour)
{
    if (colour == GREEN)
        return "#27AE60";
    if (colour == RED)
        return "#E74C3C";
    if (colour == ORANGE)
        return "#E67E22";
    return {};
}

} // namespace status_bus
