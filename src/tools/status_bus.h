#pragma once

#include <QString>

#include <functional>

// The one channel through which screens and workers report a one-line status
// to the main window's status bar. Callable from any thread.
namespace status_bus {

// Colour names the bus carries; anything else is shown gray.
inline constexpr const char *GRAY = "gray";
inline constexpr const char *GREEN = "green";
inline constexpr const char *RED = "red";
inline constexpr const char *ORANGE = "orange";

using Subscriber = std::function<void(const QString &message, const QString &colour)>;

void subscribe(Subscriber callback);

// Calls every subscriber, in order, over a snapshot of the list taken at the
// start of the call, on the caller's thread. A subscriber that throws is
// skipped; the next still runs.
void publish(const QString &message, const QString &colour = GRAY);

// Publishes an empty message in gray (the status bar shows its idle text).
void clear();

// The hex colour of a bus colour name; an empty string for gray (the toolkit's
// own gray, which depends on the theme).
QString colour_hex(const QString &colour);

} // namespace status_bus
