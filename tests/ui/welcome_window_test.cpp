/*
 * Drives the first-run component chooser through its real buttons and boxes and checks what the
 * user sees and what is saved. The tests are tied together by the saved WELCOME_SHOWN flag:
 * finishing the window sets it, and should_show() then answers false. Constructor tests pass in
 * the installed state as a map, while those that open the window from the settings view wait for a
 * probe to supply it. The install tests point the component settings at local servers before
 * clicking, since the batch starts from the click. Rows are addressed by index, with
 * "transcricao-local" at 0, "remover-fundo" at 1 and "clonar-voz" at 2.
 */
#include "app/app.h"
#include "tools/components.h"
#include "tools/config.h"
#include "tools/paths.h"
#include "tools/settings_keys.h"
#include "ui/settings_components.h"
#include "ui/settings_view.h"
#include "ui/theme.h"
#include "ui/welcome_window.h"
#include "ui/widgets/status_line.h"

#include "support/child_processes.h"
#include "support/static_server.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"
#include "tools/paths.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QFile>
#include <QLabel>
#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <QMessageBox>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

// QMap orders its entries by key, so iterating this gives "clonar-voz" first; the window's row
// order is a separate one.
const QMap<QString, bool> NONE_INSTALLED = {{"transcricao-local", false}, {"remover-fundo", false}, {"clonar-voz", false}};

TEST(Welcome, ShowsWhileNotFinishedAndAComponentIsMissing)
{
    // should_show() answers through its return value and also fills the map with each component's
    // state. The flag is not set here first, so the test relies on starting with settings in which
    // it is unset.
    QMap<QString, bool> states;
    EXPECT_TRUE(WelcomeWindow::should_show(&states));
    EXPECT_EQ(states, NONE_INSTALLED);
    // Nothing has been installed in between, so the flag alone turns the answer to false.
    config::set_bool(settings::WELCOME_SHOWN, true);
    EXPECT_FALSE(WelcomeWindow::should_show());
}

// With a runtime present the start-up check starts it to probe the
// components; the interface thread keeps serving its events meanwhile.
TEST(Welcome, StartupProbeLeavesTheEventLoopRunning)
{
    install_whisper_standin();
    bool served = false;
    // A zero timer fires only when events are processed. Nothing else in this test runs the event
    // loop, so served can become true only from inside should_show().
    QTimer::singleShot(0, [&served] { served = true; });
    QMap<QString, bool> states;
    EXPECT_TRUE(WelcomeWindow::should_show(&states));
    EXPECT_TRUE(served) << "no event was handled while the probe ran";
    EXPECT_EQ(states, (QMap<QString, bool>{{"transcricao-local", true}, {"remover-fundo", false}, {"clonar-voz", false}}));
}

TEST(Welcome, TitleBarCloseLeavesItForNextStart)
{
    WelcomeWindow w(NONE_INSTALLED);
    w.show();
    // Closing without pressing either button must leave the flag false, so the next start asks
    // again.
    w.close();
    EXPECT_FALSE(config::get_bool(settings::WELCOME_SHOWN, false));
    EXPECT_TRUE(WelcomeWindow::should_show());
}

TEST(Welcome, InstallWithNothingTickedFinishesLikeSkip)
{
    for (const bool use_skip : {false, true}) {
        // The first pass leaves the flag true; without this reset the second pass would find it
        // set whatever its button did.
        config::set_bool(settings::WELCOME_SHOWN, false);
        WelcomeWindow w(NONE_INSTALLED);
        bool closed = false;
        QObject::connect(&w, &WelcomeWindow::closed, [&] { closed = true; });
        w.show();
        EXPECT_EQ(test_env::unnamed_controls(&w), "");
        (use_skip ? w.skip_button() : w.install_button())->click();
        EXPECT_TRUE(closed);
        EXPECT_TRUE(config::get_bool(settings::WELCOME_SHOWN, false));
    }
}

TEST(Welcome, FinishingWhenTheSettingsCannotBeSavedSaysSoAndClosesAnyway)
{
    // Must come before the lock, because the settings folder cannot be written afterwards.
    config::set_bool(settings::WELCOME_SHOWN, false);
    test_env::LockedFolder data(paths::config_dir());
    if (!data.locked())
        GTEST_SKIP() << "chattr +i is not available here";
    WelcomeWindow w(NONE_INSTALLED);
    bool closed = false;
    QObject::connect(&w, &WelcomeWindow::closed, [&] { closed = true; });
    w.show();
    QString told;
    // Registered before the click: the message box holds click() until it is accepted, so code
    // after the click would come too late to answer it. If no box appears, told stays empty and
    // the text checks fail.
    test_env::on_next_modal([&](QWidget *modal) {
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            told = box->text();
            box->accept();
        }
    });
    w.skip_button()->click();
    EXPECT_TRUE(told.startsWith("Não foi possível gravar ")) << told.toStdString();
    EXPECT_TRUE(told.contains("sem permissão para gravar nessa pasta.")) << told.toStdString();
    EXPECT_TRUE(told.endsWith("Esta tela de boas-vindas vai aparecer de novo na próxima vez que o Kortavo abrir."))
        << told.toStdString();
    EXPECT_TRUE(closed);
    // The failed save left the flag false, so closing this time does not stop the window from
    // returning.
    EXPECT_TRUE(WelcomeWindow::should_show());
}

TEST(Welcome, InstalledComponentsAreShownAndCannotBeTicked)
{
    WelcomeWindow w({{{"transcricao-local", false}, {"remover-fundo", true}, {"clonar-voz", false}}});
    EXPECT_TRUE(w.check_box(0)->isEnabled());
    EXPECT_FALSE(w.check_box(1)->isEnabled());
    EXPECT_EQ(w.size_label(1)->text(), "✓ instalado");
    // Rows that are not installed keep showing their download size, where the installed one shows
    // its state.
    EXPECT_EQ(w.size_label(0)->text(), "~250 MB");
    EXPECT_EQ(w.size_label(2)->text(), "~2800 MB");
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(&w, "welcome_" + mode);
    }
    // The theme applies to the whole process, so the light one must not carry over into later
    // tests.
    theme::apply("dark");
}

TEST(Welcome, OpenedFromSettingsNoBoxCanBeTickedBeforeTheProbeAnswers)
{
    SettingsView settings;
    settings.show();
    QTest::mouseClick(settings.components->open_button(), Qt::LeftButton);
    // Becomes null by itself if the window is destroyed, so the check below cannot touch a dead
    // object.
    QPointer<WelcomeWindow> welcome;
    // The settings view hands out no pointer to the window it opened, so it is looked up among the
    // visible top-level widgets.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *candidate = qobject_cast<WelcomeWindow *>(w); candidate && candidate->isVisible())
            welcome = candidate;
    ASSERT_TRUE(welcome);
    // The probe's answer reaches the window through the event loop, which has
    // not run yet: whatever is installed, nothing may be ticked now.
    for (int row = 0; row < 3; ++row) {
        EXPECT_FALSE(welcome->check_box(row)->isEnabled()) << row;
        QTest::mouseClick(welcome->check_box(row), Qt::LeftButton);
        EXPECT_FALSE(welcome->check_box(row)->isChecked()) << row;
    }
    // Nothing is installed here: once the probe says so, every box is offered.
    EXPECT_TRUE(test_env::wait_until([&] {
        return welcome->check_box(0)->isEnabled() && welcome->check_box(1)->isEnabled()
               && welcome->check_box(2)->isEnabled();
    }));
    EXPECT_EQ(welcome->size_label(1)->text(), "~" + QString::number(components::find("remover-fundo").download_mb) + " MB");
    delete welcome;
}

TEST(Welcome, AFailedComponentLeavesTheOthersToInstall)
{
    QTemporaryDir dir;
    // The named package installs but fails to load, which makes row 0 fail after its download has
    // succeeded.
    const auto fixture = component_fixture(dir.path().toStdString(), {"ctranslate2"});
    StaticServer server(fixture);
    QFile archive(QString::fromStdString((fixture / "runtime.tar.gz").string()));
    archive.open(QIODevice::ReadOnly);
    config::set_value(settings::COMPONENT_RUNTIME_URL, QString::fromStdString(server.url("runtime.tar.gz")));
    // Hashed from the archive just built, so the expected checksum matches whatever the fixture
    // produced.
    config::set_value(settings::COMPONENT_RUNTIME_SHA256,
                      QCryptographicHash::hash(archive.readAll(), QCryptographicHash::Sha256).toHex());
    config::set_value(settings::COMPONENT_INDEX_URL, QString::fromStdString(server.url("simple")));

    WelcomeWindow w(NONE_INSTALLED);
    w.show();
    w.check_box(0)->setChecked(true); // its ctranslate2 will not load
    w.check_box(1)->setChecked(true);
    w.install_button()->click();
    // No events have run since the click, so these states must be set within the click handler
    // itself.
    EXPECT_EQ(w.install_button()->text(), "Baixando...");
    EXPECT_FALSE(w.install_button()->isEnabled());
    EXPECT_FALSE(w.skip_button()->isEnabled());
    EXPECT_EQ(w.batches_started(), 1);
    // The button is disabled; even a click that reaches its handler (a
    // keyboard shortcut, a queued click) starts no second batch.
    QTest::mouseClick(w.install_button(), Qt::LeftButton);
    // Emitting the signal directly bypasses the disabled state that swallows the mouse click
    // above, so the handler's own guard is tested.
    Q_EMIT w.install_button()->clicked();
    EXPECT_EQ(w.batches_started(), 1);
    EXPECT_EQ(w.install_button()->text(), "Baixando...");

    // The label changes to "Concluir" once the whole batch is over, including the failed row.
    ASSERT_TRUE(test_env::wait_until([&] { return w.install_button()->text() == "Concluir"; }, 120000));
    EXPECT_EQ(w.status_line(0)->text(), "Erro: Instalou mas não carregou — reinicie o programa.");
    EXPECT_EQ(w.status_line(0)->colour(), "red");
    EXPECT_EQ(w.status_line(1)->text(), "✓ Instalado!");
    EXPECT_EQ(w.status_line(1)->colour(), "green");
    EXPECT_EQ(w.size_label(1)->text(), "✓ instalado");
    EXPECT_TRUE(w.skip_button()->isEnabled());
    EXPECT_TRUE(components::is_installed("remover-fundo"));
    // Ending the batch does not count as finishing the window; the flag waits for the click on
    // "Concluir".
    EXPECT_FALSE(config::get_bool(settings::WELCOME_SHOWN, false));

    w.install_button()->click();
    EXPECT_TRUE(config::get_bool(settings::WELCOME_SHOWN, false));
    EXPECT_FALSE(w.isVisible());
}

TEST(Welcome, OpenedFromSettingsItGoesWithTheMainWindowAndStopsItsInstall)
{
    QTemporaryDir dir;
    const auto fixture = component_fixture(dir.path().toStdString());
    StaticServer runtime(fixture);
    // The runtime comes from the answering server and the package index from this one, so the
    // install gets as far as pip and then stays there.
    StaticServer hanging(fixture, StaticServer::Mode::Hang); // accepts and never answers
    QFile archive(QString::fromStdString((fixture / "runtime.tar.gz").string()));
    archive.open(QIODevice::ReadOnly);
    config::set_value(settings::COMPONENT_RUNTIME_URL, QString::fromStdString(runtime.url("runtime.tar.gz")));
    config::set_value(settings::COMPONENT_RUNTIME_SHA256,
                      QCryptographicHash::hash(archive.readAll(), QCryptographicHash::Sha256).toHex());
    config::set_value(settings::COMPONENT_INDEX_URL, QString::fromStdString(hanging.url("simple")));

    ViewFactories factories;
    factories.insert("settings", [](App *w) { return new SettingsView(w); });
    // Held by pointer so the test can destroy the main window at a chosen moment, in mid-install.
    auto app = std::make_unique<App>(factories);
    app->show();
    app->navigate("settings");
    auto *settings_view = static_cast<SettingsView *>(app->view("settings"));
    QTest::mouseClick(settings_view->components->open_button(), Qt::LeftButton);
    QPointer<WelcomeWindow> welcome;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *candidate = qobject_cast<WelcomeWindow *>(w); candidate && candidate->isVisible())
            welcome = candidate;
    ASSERT_TRUE(welcome);
    welcome->check_box(1)->setChecked(true);
    welcome->install_button()->click();
    // Without a running pip, the later check that none is left would pass without proving
    // anything.
    ASSERT_TRUE(test_env::wait_until([] { return !test_env::pip_children().isEmpty(); }, 120000));

    // The program's window goes (the end of the program): the welcome window
    // goes with it and pip is killed.
    const auto started = std::chrono::steady_clock::now();
    app.reset();
    // The index request would hang on, so a short teardown shows that destruction does not wait
    // for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_FALSE(welcome);
    // Checked without waiting: pip must already be gone when the destructor returns.
    EXPECT_TRUE(test_env::pip_children().isEmpty()) << test_env::pip_children().join(" | ").toStdString();
}

} // namespace
