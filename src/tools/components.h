#pragma once

#include <QString>
#include <QMap>
#include <QStringList>
#include <QVector>

#include "tools/process_runner.h"

#include <filesystem>
#include <functional>

// The optional local AI engines (offline transcription, background removal,
// voice cloning): Python packages installed on demand into the per-user libs
// folder with a pinned CPython 3.11 runtime that the program downloads once.
namespace components {

using StatusFn = std::function<void(const QString &line)>;

struct Component {
    QString id;
    QString title;
    QString description;
    int download_mb;
    QStringList check;    // probe modules: installed when all of them load
    QStringList packages; // pinned pip requirements, in install order
};

// In the order of every list shown to users.
const QVector<Component> &COMPONENTS();
// The component of an id; throws KortavoError for an unknown one.
const Component &find(const QString &id);

// Modules probed by the --diag report, in order.
const QStringList &DIAG_MODULES();

std::filesystem::path base_dir();   // BASE_DIR, the per-user data folder
std::filesystem::path libs_dir();   // LIBS_DIR
std::filesystem::path runtime_dir(); // where the component runtime lives
QString libs_path();

// The component runtime's interpreter (bin/python3), empty when not there yet.
std::filesystem::path runtime_python();

// The clean environment every start of the runtime gets (pip, probes, the
// engine host): nothing of the user's shell can change what is installed or
// loaded.
process_runner::Environment runtime_environment();
// Our engine host script, beside the program or in the source tree.
QString host_script();

// The libs folder goes first on the runtime's module path whenever the program
// starts the runtime (engine host, probes); this records that it exists.
void add_libs_to_path();

// True when every probe module of the component loads in the runtime.
bool is_installed(const QString &id);
// The same for every component, with one start of the runtime.
QMap<QString, bool> installed_states();

// Downloads and installs the component, then its model. Blocking: run it on a
// worker thread (ComponentInstaller does). Throws KortavoError with the message
// the user reads, JobCancelled when the job running it is cancelled (pip and
// downloads stop at once). Only one install runs at a time in the whole
// program; a second caller waits, until its own job is cancelled.
bool install(const QString &id, const StatusFn &status = {});

// Installs (or upgrades to the newest release) plain packages into the libs
// folder with the same runtime and pip, under the same one-at-a-time rule;
// bootstraps the runtime first when it is missing. Throws KortavoError
// ("Falha no download — ...") when pip fails or runs past `timeout_ms`.
void install_packages(const QStringList &packages, const StatusFn &status = {}, int timeout_ms = 0);

// The --diag support report, one text line per entry.
QStringList diag_report();

} // namespace components
