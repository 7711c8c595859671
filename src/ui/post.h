#pragma once

#include <QMetaObject>
#include <QObject>

#include <type_traits>
#include <utility>

// The one way a screen hears from a worker thread: `change` runs later on the
// interface thread, given the receiver, and is dropped when the receiver is
// destroyed first (Qt discards the calls queued for an object as it goes).
// Capture values (copies), never pointers into the engine.
//
// Callable from any thread while the receiver is alive. Screens keep their
// engines as members, and an engine cancels and joins its jobs when it is
// destroyed, before the screen's QObject part goes, so a worker never posts
// to a freed receiver.
namespace ui {

template <typename Receiver, typename Change>
void post(Receiver *receiver, Change &&change)
{
    static_assert(std::is_base_of_v<QObject, Receiver>);
    QMetaObject::invokeMethod(
        receiver,
        [receiver, change = std::forward<Change>(change)]() mutable {
            if constexpr (std::is_invocable_v<std::decay_t<Change> &, Receiver *>)
                change(receiver);
            else
                change();
        },
        Qt::QueuedConnection);
}

} // namespace ui
