#include "support/whisper_standin.h"

#include "support/static_server.h"
#include "support/test_env.h"
#include "tools/components.h"
#include "tools/config.h"
#include "tools/paths.h"
#include "tools/settings_keys.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

namespace {

// One HOME per component, installed on first use and shared by every test
// of the program.
std::filesystem::path installed_template(const QString &id)
{
    // Static, so the folders last until the program ends. The links made in the tests' HOMEs point
    // into them.
    static std::map<QString, std::unique_ptr<QTemporaryDir>> homes;
    auto &slot = homes[id];
    if (slot)
        return slot->path().toStdString();
    auto home_dir = std::make_unique<QTemporaryDir>();
    QTemporaryDir &home = *home_dir;
    const std::string saved = std::getenv("HOME");
    ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    {
        // The server is declared after the folder it serves, so it is destroyed first.
        QTemporaryDir fixture_dir;
        const auto server = serve_components(component_fixture(fixture_dir.path().toStdString()));
        components::install(id);
    }
    ::setenv("HOME", saved.c_str(), 1);
    slot = std::move(home_dir);
    return slot->path().toStdString();
}

} // namespace

void install_whisper_standin()
{
    install_component_standin("transcricao-local");
}

void install_component_standin(const QString &id)
{
    const auto source = installed_template(id) / ".velunor_tools";
    const auto target = paths::config_dir();
    std::filesystem::create_directories(target);
    // Links, not copies: a test that changed these folders would change them for the tests after
    // it. A second call in one HOME throws, since the links exist.
    for (const char *name : {"pyembed-311", "libs"})
        std::filesystem::create_directory_symlink(source / name, target / name);
}

std::filesystem::path espeak_wav(const std::filesystem::path &file, const QString &text)
{
    std::filesystem::create_directories(file.parent_path());
    QProcess p;
    p.start("espeak-ng", {"-v", "pt-br", text, "-w", QString::fromStdString(file.string())});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        throw std::runtime_error("espeak-ng failed");
    return file;
}
