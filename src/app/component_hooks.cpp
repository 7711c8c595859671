/*
 * Fills the start-up hooks with the optional components' work and produces the diagnostic report,
 * on stdout first and then in a file.
 */
#include "app/component_hooks.h"

#include "app/startup.h"
#include "tools/components.h"
#include "ui/theme.h"
#include "ui/welcome_window.h"

#include <QFile>

#include <cstdio>
#include <filesystem>

namespace component_hooks {

void run_diag()
{
    const QString report = components::diag_report().join("\n") + "\n";
    const QByteArray bytes = report.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    // With an error code the call does not throw; if the folder cannot be made, the report has
    // still been printed.
    std::error_code ec;
    std::filesystem::create_directories(components::base_dir(), ec);
    QFile file(QString::fromStdString((components::base_dir() / "diag.txt").string()));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes); // a failure to write is not the report's concern
}

// Has to run before startup::run, which skips hooks that are empty.
void install()
{
    auto &hooks = startup::hooks();
    hooks.register_libs = [] { components::add_libs_to_path(); };
    hooks.run_diag = [] { run_diag(); };
    hooks.welcome = [] {
        QMap<QString, bool> states;
        if (!WelcomeWindow::should_show(&states))
            return;
        // The welcome window opens before the main window, whose first frame would otherwise bring
        // the style sheet in.
        theme::apply_style_sheet();
        WelcomeWindow window(states);
        window.run();
    };
}

} // namespace component_hooks
