/*
 * Runs component probes and installs as jobs on one shared JobRunner and reports through
 * callbacks. An install job takes its ids in order; a component that fails is reported by itself
 * and the next one is tried, whereas a cancel ends the whole job through on_error.
 */
#include "tools/component_installer.h"

#include "tools/components.h"
#include "tools/error.h"

#include <cstdio>

ComponentInstaller::~ComponentInstaller()
{
    // Cancel comes first so that the wait is for a job already told to stop, and none outlives the
    // runner.
    runner_.cancel();
    runner_.wait();
}

void ComponentInstaller::probe(StatesFn on_done, ErrorFn on_error)
{
    runner_.start(
        [on_done = std::move(on_done)](const CancelToken &token) {
            const QMap<QString, bool> states = components::installed_states();
            // A probe killed by the cancel reads as "nothing installed": never report it.
            token.throw_if_cancelled();
            if (on_done)
                on_done(states);
        },
        std::move(on_error));
}

void ComponentInstaller::install(const QStringList &ids, InstallCallbacks callbacks)
{
    // Copied before callbacks is moved into the job below, since both the job and the runner need
    // their own handlers.
    ErrorFn on_error = callbacks.on_error;
    runner_.start(
        [ids, cb = std::move(callbacks)](const CancelToken &token) {
            for (const QString &id : ids) {
                token.throw_if_cancelled();
                try {
                    components::install(id, [&cb, &id](const QString &line) {
                        if (cb.on_progress)
                            cb.on_progress(id, line);
                    });
                } catch (const JobCancelled &) {
                    throw; // ends the whole job through on_error
                } catch (const std::exception &e) {
                    // An install that broke because of a cancel ends the job here instead of being
                    // reported as a failed component.
                    token.throw_if_cancelled();
                    std::fprintf(stderr, "components: install %s failed: %s\n", qPrintable(id), e.what());
                    if (cb.on_failed)
                        cb.on_failed(id, job::error_message(e));
                    continue;
                }
                if (cb.on_installed)
                    cb.on_installed(id);
            }
            // Reached even when some or all of the installs failed, so on_done means that the list
            // was gone through, not that everything is installed.
            if (cb.on_done)
                cb.on_done();
        },
        std::move(on_error));
}

void ComponentInstaller::cancel()
{
    runner_.cancel();
}

void ComponentInstaller::wait()
{
    runner_.wait();
}

bool ComponentInstaller::busy() const
{
    return runner_.busy();
}
