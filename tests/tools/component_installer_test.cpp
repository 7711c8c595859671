/*
 * Runs installs and probes through ComponentInstaller against loopback servers and checks which
 * callbacks arrive, in what order, and how soon a destroyed installer stops. use_servers writes
 * the runtime archive's address and digest and the package index into the settings; the two may be
 * different servers, so the runtime can download while pip gets stuck. Record collects the
 * callbacks, and the tests destroy the installer or call wait() before they compare its list.
 */
#include "tools/component_installer.h"
#include "tools/components.h"
#include "tools/config.h"
#include "tools/settings_keys.h"

#include "support/child_processes.h"
#include "support/static_server.h"
#include "support/test_env.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using test_env::pip_children;

QString sha256_of(const std::filesystem::path &file)
{
    QFile f(QString::fromStdString(file.string()));
    f.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

// What one job reported, recorded from its worker thread.
struct Record {
    // Guards events, which the job's thread appends to while the test's thread may be reading.
    std::mutex mutex;
    QStringList events;
    void add(const QString &event)
    {
        std::lock_guard lock(mutex);
        events << event;
    }
    // Returns a copy, so the caller can walk it without the lock. While a job runs, a later call
    // may return more events.
    QStringList get()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    // The callbacks capture this, so the Record has to stay alive and in place until the job has
    // ended. Without with_progress, on_progress stays unset and the list holds only outcomes,
    // which lets a test compare it whole.
    ComponentInstaller::InstallCallbacks callbacks(bool with_progress = false)
    {
        ComponentInstaller::InstallCallbacks cb;
        if (with_progress)
            cb.on_progress = [this](const QString &id, const QString &line) { add("progress " + id + ": " + line); };
        cb.on_installed = [this](const QString &id) { add("installed " + id); };
        cb.on_failed = [this](const QString &id, const QString &message) { add("failed " + id + ": " + message); };
        cb.on_done = [this] { add("done"); };
        cb.on_error = [this](const QString &message) { add("error: " + message); };
        return cb;
    }
};

// The runtime comes from a working server; `index` is where pip looks.
void use_servers(const std::filesystem::path &fixture, const StaticServer &runtime, const std::string &index)
{
    // The digest is taken from the fixture's own archive, so `runtime` has to serve that same
    // folder or the download would not match it.
    config::set_value(settings::COMPONENT_RUNTIME_URL, QString::fromStdString(runtime.url("runtime.tar.gz")));
    config::set_value(settings::COMPONENT_RUNTIME_SHA256, sha256_of(fixture / "runtime.tar.gz"));
    config::set_value(settings::COMPONENT_INDEX_URL, QString::fromStdString(index));
}

TEST(ComponentInstaller, DestroyingItDuringAHangingPipKillsPipAtOnceAndFreesTheNextInstall)
{
    QTemporaryDir dir;
    const auto fixture = component_fixture(dir.path().toStdString());
    StaticServer runtime(fixture);
    StaticServer hanging(fixture, StaticServer::Mode::Hang); // accepts and never answers
    use_servers(fixture, runtime, hanging.url("simple"));

    auto first = std::make_unique<ComponentInstaller>();
    Record first_record;
    first->install({"transcricao-local"}, first_record.callbacks());
    // pip is started once the runtime is in place, then waits on the index.
    ASSERT_TRUE(test_env::wait_until([] { return !pip_children().isEmpty(); }, 120000));

    // A second install waits for the one that runs (one at a time in the
    // program); closing its window must not wait for the first to end.
    auto second = std::make_unique<ComponentInstaller>();
    Record second_record;
    second->install({"remover-fundo"}, second_record.callbacks());
    // Gives the second job time to start and block behind the first, so the reset below interrupts
    // a waiting job.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(second->busy());
    auto started = Clock::now();
    second.reset();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    // Read straight after the reset with no wait, so the destructor must have delivered the cancel
    // before it returned.
    EXPECT_EQ(second_record.get(), QStringList{"error: Operação cancelada."});
    EXPECT_TRUE(first->busy());
    // Still exactly one pip: the waiting job started none of its own, and cancelling it left the
    // first job's pip running.
    ASSERT_EQ(pip_children().size(), 1) << pip_children().join(" | ").toStdString();

    started = Clock::now();
    // The index never answers, so a quick return here means that pip was ended, not that it
    // finished.
    first.reset();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(pip_children().isEmpty()) << pip_children().join(" | ").toStdString();
    // A cancel is no download failure: the job ends with the cancel alone.
    EXPECT_EQ(first_record.get(), QStringList{"error: Operação cancelada."});
    EXPECT_FALSE(components::is_installed("transcricao-local"));
}

TEST(ComponentInstaller, ABatchReportsEachComponentThenEndsOnce)
{
    QTemporaryDir dir;
    // Makes ctranslate2 the module that fails to load, which breaks transcricao-local and leaves
    // remover-fundo installable.
    const auto fixture = component_fixture(dir.path().toStdString(), {"ctranslate2"});
    StaticServer server(fixture);
    use_servers(fixture, server, server.url("simple"));

    ComponentInstaller installer;
    Record probe_before;
    installer.probe([&](const QMap<QString, bool> &states) {
        for (auto it = states.begin(); it != states.end(); ++it)
            probe_before.add(it.key() + "=" + (it.value() ? "1" : "0"));
    });
    installer.wait();
    // QMap iterates in key order, so the expected list is alphabetical and not in the table's
    // order. Three entries also mean that the callback ran once, with all the states together.
    EXPECT_EQ(probe_before.get(), (QStringList{"clonar-voz=0", "remover-fundo=0", "transcricao-local=0"}));

    // The first fails (its ctranslate2 does not load), the next is still tried.
    Record batch;
    installer.install({"transcricao-local", "remover-fundo"}, batch.callbacks(true));
    installer.wait();
    QStringList outcomes;
    // Progress lines vary with pip's output, so they are left out here and the outcomes can be
    // compared exactly. One component's failure ends in neither "error" nor a missing "done".
    for (const QString &e : batch.get())
        if (!e.startsWith("progress "))
            outcomes << e;
    EXPECT_EQ(outcomes, (QStringList{"failed transcricao-local: Instalou mas não carregou — reinicie o programa.",
                                     "installed remover-fundo", "done"}));
    EXPECT_TRUE(batch.get().contains("progress remover-fundo: ✓ Remover Fundo (IA local) instalado!"))
        << batch.get().join(" | ").toStdString();
    // These searches need the pattern to match the whole string, hence the trailing ".*". The
    // check above has already shown that a remover-fundo line exists, so the first index is not
    // -1.
    const int first_remover_line = batch.get().indexOf(QRegularExpression("^progress remover-fundo: .*"));
    const int last_whisper_line = batch.get().lastIndexOf(QRegularExpression("^progress transcricao-local: .*"));
    EXPECT_LT(last_whisper_line, first_remover_line) << "one after another, never interleaved";

    Record probe_after;
    installer.probe([&](const QMap<QString, bool> &states) { probe_after.add(states.value("remover-fundo") ? "1" : "0"); });
    installer.wait();
    EXPECT_EQ(probe_after.get(), QStringList{"1"});
}

} // namespace
