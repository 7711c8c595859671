#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

#include "tools/job_runner.h"

// Installs and probes the optional components in the background, for every
// screen that offers them (welcome window, settings rows, the install window
// a failed job opens). Each call is one job on the runner; callbacks run on
// its worker thread. Destroying the installer (or cancel()) kills pip or the
// probe and stops a download at once; an install waiting for another one
// (only one runs at a time in the whole program) stops waiting.
class ComponentInstaller {
public:
    using StatesFn = std::function<void(const QMap<QString, bool> &states)>;
    using ErrorFn = std::function<void(const QString &message)>;

    struct InstallCallbacks {
        // A status line of one component ("Baixando ...", pip's progress).
        std::function<void(const QString &id, const QString &line)> on_progress;
        // One component is installed and loads.
        std::function<void(const QString &id)> on_installed;
        // One component failed with the message the user reads; the next one
        // is still tried.
        std::function<void(const QString &id, const QString &message)> on_failed;
        // Every component was tried.
        std::function<void()> on_done;
        // The job stopped before trying them all: cancelled ("Operação
        // cancelada.") or an unexpected failure.
        ErrorFn on_error;
    };

    ComponentInstaller() = default;
    ~ComponentInstaller();
    ComponentInstaller(const ComponentInstaller &) = delete;
    ComponentInstaller &operator=(const ComponentInstaller &) = delete;

    // Whether each component is installed (one start of the runtime). Ends
    // with on_done, or on_error when cancelled.
    void probe(StatesFn on_done, ErrorFn on_error = {});

    // Installs the components in the given order, one after another. Ends
    // with exactly one of on_done / on_error.
    void install(const QStringList &ids, InstallCallbacks callbacks);

    void cancel();
    void wait();
    bool busy() const;

private:
    JobRunner runner_; // last: destroyed (cancelled and joined) first
};
