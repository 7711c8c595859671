/*
 * Tests how the main window moves between screens and shows status messages. The fixture supplies
 * factories for small fake screens that write their calls to a shared log, so a test navigates and
 * then compares the log, the current view and the highlighted sidebar entry. Status messages reach
 * the label through the event loop, so tests that expect one wait for it instead of checking at
 * once.
 */
#include "app/app.h"
#include "tools/status_bus.h"
#include "ui/sidebar.h"
#include "ui/view.h"
#include "ui/widgets/status_line.h"

#include "support/test_env.h"

#include <QPushButton>
#include <QStackedWidget>
#include <QCoreApplication>

#include <thread>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// A screen that records the protocol calls it receives.
class ProbeView : public View {
public:
    // The log is borrowed from the fixture. Each App is a local of its test body, so its screens
    // are gone before the fixture is.
    explicit ProbeView(QWidget *parent, QStringList *log, QString id) : View(parent), log_(log), id_(std::move(id)) {}
    void on_show() override { log_->append(id_ + ".on_show"); }
    void on_hide() override { log_->append(id_ + ".on_hide"); }
    void refresh() override { log_->append(id_ + ".refresh"); }

private:
    QStringList *log_;
    QString id_;
};

// Throws from both hooks, to show that a faulty screen can be entered and also left.
class ThrowingHooksView : public View {
public:
    using View::View;
    void on_show() override { throw std::runtime_error("show falhou"); }
    void on_hide() override { throw std::runtime_error("hide falhou"); }
};

// GoogleTest makes a new fixture for each test, so the log and the counters start empty every
// time.
struct Fixture : ::testing::Test {
    QStringList log;
    int builds = 0;
    int failing_attempts = 0;
    ViewFactories factories;

    Fixture()
    {
        for (const QString id : {"tts", "history", "qrcode"})
            factories.insert(id, [this, id](App *w) {
                // Counts only the three screens of this loop; "ocr" has its own counter and
                // "video_gen" none.
                ++builds;
                return new ProbeView(w, &log, id);
            });
        factories.insert("ocr", [this](App *w) -> View * {
            // Raised before the throw, so the failed first attempt counts and a successful retry
            // leaves it at 2.
            if (++failing_attempts == 1)
                throw std::runtime_error("módulo ausente");
            return new ProbeView(w, &log, "ocr");
        });
        factories.insert("video_gen", [](App *w) { return new ThrowingHooksView(w); });
    }

    // Finds which screen is really on top of the stack, as a check independent of current_view().
    // Screens not built yet are null and skipped; an empty result means that none of the listed
    // ids is showing.
    QString visible_id(App &app)
    {
        auto *stack = app.findChild<QStackedWidget *>();
        for (const QString id : {"home", "tts", "history", "qrcode", "ocr", "video_gen"})
            if (app.view(id) && stack->currentWidget() == app.view(id))
                return id;
        return {};
    }
};

TEST_F(Fixture, StartsOnHomeWithItsEntryHighlighted)
{
    App app(factories);
    EXPECT_EQ(app.current_view(), "home");
    EXPECT_EQ(visible_id(app), "home");
    EXPECT_TRUE(app.sidebar()->button("home")->property("active").toBool());
    EXPECT_EQ(app.windowTitle(), "Kortavo");
    EXPECT_EQ(app.size(), QSize(1180, 720));
    EXPECT_EQ(app.minimumSize(), QSize(980, 640));
    EXPECT_EQ(app.status_label()->text(), "Pronto");
}

TEST_F(Fixture, ViewsAreBuiltOnFirstVisitAndKept)
{
    App app(factories);
    // Asking for a view must not build it; only navigating does.
    EXPECT_EQ(app.view("tts"), nullptr);
    app.navigate("tts");
    View *first = app.view("tts");
    ASSERT_NE(first, nullptr);
    app.navigate("home");
    app.navigate("tts");
    EXPECT_EQ(app.view("tts"), first);
    EXPECT_EQ(builds, 1);
    // The second visit shows the kept screen again: one build, but two on_show calls.
    EXPECT_EQ(log, (QStringList{"tts.on_show", "tts.on_hide", "tts.on_show"}));
    EXPECT_TRUE(app.sidebar()->button("tts")->property("active").toBool());
    EXPECT_FALSE(app.sidebar()->button("home")->property("active").toBool());
}

TEST_F(Fixture, UnknownIdChangesNothing)
{
    App app(factories);
    app.navigate("tts");
    log.clear();
    // A made-up id, one that the fixture has no factory for, and an empty one.
    for (const QString id : {"nao_existe", "audio_to_text", ""})
        app.navigate(id);
    // Lets a status message that was wrongly sent reach the label, so that the "Pronto" check
    // below could catch it.
    QCoreApplication::processEvents();
    EXPECT_EQ(app.current_view(), "tts");
    EXPECT_EQ(visible_id(app), "tts");
    EXPECT_TRUE(app.sidebar()->button("tts")->property("active").toBool());
    EXPECT_TRUE(log.isEmpty());
    EXPECT_EQ(app.status_label()->text(), "Pronto");
}

TEST_F(Fixture, SameIdShowsAgainWithoutHiding)
{
    App app(factories);
    app.navigate("history");
    app.navigate("history");
    // Refresh comes before on_show on both visits, and no on_hide appears between them.
    EXPECT_EQ(log, (QStringList{"history.refresh", "history.on_show", "history.refresh", "history.on_show"}));
    EXPECT_TRUE(app.sidebar()->button("history")->property("active").toBool());
}

TEST_F(Fixture, RefreshIsOnlyForHistory)
{
    App app(factories);
    app.navigate("qrcode");
    app.navigate("history");
    EXPECT_EQ(log, (QStringList{"qrcode.on_show", "qrcode.on_hide", "history.refresh", "history.on_show"}));
}

TEST_F(Fixture, FailedBuildShowsRedErrorAndIsRetried)
{
    App app(factories);
    app.navigate("tts");
    log.clear();
    app.navigate("ocr");
    ASSERT_TRUE(test_env::wait_until([&] { return app.status_label()->text() != "Pronto"; }));
    EXPECT_EQ(app.status_label()->text(), "Erro ao abrir 'ocr': módulo ausente");
    EXPECT_EQ(app.status_label()->colour(), "red");
    EXPECT_EQ(app.current_view(), "tts");
    EXPECT_TRUE(log.isEmpty()) << "the current view must not be hidden";

    // The failure must not be remembered: the second visit calls the factory again, which now
    // succeeds.
    app.navigate("ocr");
    EXPECT_EQ(app.current_view(), "ocr");
    EXPECT_EQ(failing_attempts, 2);
}

TEST_F(Fixture, ThrowingHooksDoNotStopNavigation)
{
    App app(factories);
    app.navigate("video_gen");
    EXPECT_EQ(app.current_view(), "video_gen");
    // Entering tested the throwing on_show; leaving tests the throwing on_hide.
    app.navigate("tts");
    EXPECT_EQ(app.current_view(), "tts");
    EXPECT_EQ(visible_id(app), "tts");
}

TEST_F(Fixture, StatusBarFollowsTheBus)
{
    App app(factories);
    struct Case {
        QString message, colour, shown, tone;
    };
    // An empty message shows "Pronto" but keeps the colour it was sent with, and an unknown colour
    // falls back to gray.
    const Case cases[] = {
        {"✓ Pronto para gravar", "green", "✓ Pronto para gravar", "green"},
        {"Erro: falhou", "red", "Erro: falhou", "red"},
        {"Baixando... 40%", "orange", "Baixando... 40%", "orange"},
        {"", "green", "Pronto", "green"},
        {"cor estranha", "purple", "cor estranha", "gray"},
    };
    for (const Case &c : cases) {
        // Published from a worker thread, as engines do.
        std::thread([&] { status_bus::publish(c.message, c.colour); }).join();
        // The join only ensures that the message was published; the label changes later, on this
        // thread. Neighbouring cases show different texts, so the wait cannot be met by the
        // previous one.
        ASSERT_TRUE(test_env::wait_until([&] { return app.status_label()->text() == c.shown; })) << c.shown.toStdString();
        EXPECT_EQ(app.status_label()->colour(), c.tone);
    }
    status_bus::clear();
    ASSERT_TRUE(test_env::wait_until([&] { return app.status_label()->text() == "Pronto"; }));
    EXPECT_EQ(app.status_label()->colour(), "gray");
}

TEST_F(Fixture, SidebarEntryNavigates)
{
    App app(factories);
    app.sidebar()->button("qrcode")->click();
    EXPECT_EQ(app.current_view(), "qrcode");
    app.sidebar()->button("home")->click();
    EXPECT_EQ(app.current_view(), "home");
}

} // namespace
