/*
 * Checks what the system monitor screen writes for a made-up snapshot, how it ends a group of
 * processes, and when it samples. The first two tests hand busy_snapshot() straight to _render, so
 * the expected texts follow from fixed numbers. Ending processes goes through the confirm and
 * show_error callbacks, replaced here by lambdas that record their texts. The last test moves
 * through App instead and compares samples_taken() across timed waits to see sampling stop and
 * resume with navigation.
 */
#include "ui/system_monitor_view.h"

#include "app/app.h"
#include "support/test_env.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace system_monitor;

namespace {

Snapshot busy_snapshot()
{
    Snapshot s;
    s.cpu_total = 91;
    s.cpu_per_core = {90, 92, 88, 94};
    s.cpu_freq = 2600.4;
    s.ram_percent = 85;
    // The ull suffix matters: 6 << 30 would overflow a 32-bit int.
    s.ram_used = 6ull << 30;
    s.ram_total = 8ull << 30;
    s.swap_percent = 70;
    s.disks = {{"/", 93, 90ull << 30, 100ull << 30}, {"/media/pendrive-com-nome-longo", 40, 4ull << 30, 10ull << 30}};
    s.disk_read_s = 50 * 1048576.0;
    s.disk_write_s = 31 * 1048576.0;
    s.net_down_s = 1.5 * 1048576;
    s.net_up_s = 20 * 1024;
    ProcessGroup chrome;
    chrome.name = "chrome";
    chrome.count = 20;
    // Summed over cores, so it can pass 100; cpu_norm is the share of the whole machine, here 160
    // / 4 cores = 40.
    chrome.cpu = 160;
    chrome.cpu_norm = 40;
    chrome.ram = 3ull << 30;
    // Ids and start times are parallel lists: index i of both describes the same process.
    for (int i = 0; i < 20; ++i) {
        chrome.pids.push_back(1000 + i);
        chrome.start_times.push_back(1);
    }
    ProcessGroup code;
    code.name = "um_programa_com_um_nome_muito_comprido_mesmo";
    code.count = 1;
    code.cpu = 20;
    code.cpu_norm = 5;
    code.ram = 900ull << 20;
    code.pids = {2000};
    s.top_cpu = {chrome, code};
    s.top_ram = {chrome, code};
    for (int i = 0; i < 60; ++i) {
        // A square wave with a small ripple, between 40 and 74: i = 6 gives 40 + 0 + 1 = 41, and i
        // = 7 gives 40 + 30 + 2 = 72.
        s.cpu_history.push_back(40 + 30 * ((i / 7) % 2) + i % 5);
        s.ram_history.push_back(60 + i / 3);
    }
    return s;
}

// Takes the first label found in each row, in list order. Layout items without a widget, such as
// stretches, are skipped, so the result can be shorter than list->count().
QStringList row_texts(QVBoxLayout *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        if (QWidget *w = list->itemAt(i)->widget())
            if (auto *l = w->findChild<QLabel *>())
                out << l->text();
    return out;
}

} // namespace

TEST(SystemMonitorView, RendersASnapshotInBothThemes)
{
    for (const char *mode : {"dark", "light"}) {
        theme::apply(mode);
        SystemMonitorView view;
        view.resize(1000, 1050);
        view.show();
        view._render(busy_snapshot());
        EXPECT_EQ(view.cpu_card.value->text(), "91%");
        EXPECT_EQ(view.cpu_card.value->property("tone").toString(), "red");
        EXPECT_EQ(view.cpu_card.sub->text(), "4 núcleos • 2600 MHz");
        EXPECT_EQ(view.ram_card.value->text(), "85%");
        EXPECT_EQ(view.ram_card.sub->text(), "6.0 GB / 8.0 GB");
        // The card adds both directions, 50 + 31, and the line below it keeps them apart.
        EXPECT_EQ(view.disk_card.value->text(), "81.0 MB/s");
        EXPECT_EQ(view.disk_card.sub->text(), "⬇ 50.0 MB/s  ⬆ 31.0 MB/s");
        EXPECT_EQ(view.net_card.sub->text(), "⬇ 1.5 MB/s  ⬆ 20.0 KB/s");
        // Yellow memory first, so the whole text is orange.
        EXPECT_EQ(view.diagnosis->property("tone").toString(), "orange");
        EXPECT_TRUE(view.diagnosis->text().contains("RAM alta (85%)"));
        EXPECT_TRUE(view.diagnosis->text().contains("I/O intenso"));
        const QStringList cpu_rows = row_texts(view.cpu_list);
        ASSERT_EQ(cpu_rows.size(), 2);
        EXPECT_EQ(cpu_rows[0], "chrome  ×20");
        // The long name is cut to its first 26 characters, and a group of one process gets no "×"
        // count.
        EXPECT_EQ(cpu_rows[1], "um_programa_com_um_nome_mu");
        test_env::render_png(&view, QString("system_monitor_") + mode);
    }
    theme::apply("dark");
}

TEST(SystemMonitorView, EndingAGroupAsksWithThePluralAndReportsFailures)
{
    SystemMonitorView view;
    QString asked, error_title, error_text;
    view.confirm = [&](const QString &, const QString &text) {
        asked = text;
        return true;
    };
    view.show_error = [&](const QString &title, const QString &text) {
        error_title = title;
        error_text = text;
    };
    Snapshot s = busy_snapshot();
    // Ids captured long ago that now belong to nobody (or to other programs).
    for (int &pid : s.top_cpu[0].pids)
        pid = 4'000'000 + pid;
    // The ids are changed before rendering so that the button never acts on 1000 to 1019, which
    // could be live processes on the machine running the test.
    view._render(s);
    auto *kill = view.cpu_list->itemAt(0)->widget()->findChild<QPushButton *>();
    ASSERT_TRUE(kill);
    kill->click();
    EXPECT_EQ(asked, "Finalizar 'chrome' (20 processos)?\n\n⚠️ Trabalho não salvo nesse programa será perdido.");
    // The failure is reported some time after the click, so the test waits for the text rather
    // than reading it at once.
    ASSERT_TRUE(test_env::wait_until([&] { return !error_text.isEmpty(); }, 10000));
    EXPECT_EQ(error_title, "Erro");
    EXPECT_TRUE(error_text.startsWith("Não consegui finalizar: ")) << error_text.toStdString();
    EXPECT_TRUE(error_text.endsWith("\n(Processos do sistema exigem permissão de administrador.)"));
    EXPECT_FALSE(view.killing());
}

TEST(SystemMonitorView, SamplesOnlyWhileShown)
{
    App app;
    app.navigate("system_monitor");
    auto *view = qobject_cast<SystemMonitorView *>(app.view("system_monitor"));
    ASSERT_TRUE(view);
    // app.show() comes only further down, so navigating is enough to start the monitor.
    EXPECT_TRUE(view->monitor().running());
    EXPECT_EQ(view->diagnosis->text(), "Coletando dados...");
    // The dash is what the card shows until the first real sample arrives.
    ASSERT_TRUE(test_env::wait_until([&] { return view->cpu_card.value->text() != "—"; }, 10000));
    EXPECT_FALSE(view->diagnosis->text().contains("Coletando"));
    app.show();
    test_env::render_png(&app, "system_monitor_in_app");

    // Samples are counted where they are taken. Away from the screen none is
    // taken for longer than an interval; back on it, they come again.
    const SystemMonitor &monitor = view->monitor();
    const int interval_ms = int(monitor.interval() * 1000);
    // A condition that is never true makes wait_until last its full time, so it serves as a pause.
    // The count is taken after the first pause and must not move during the second, which outlasts
    // one interval by 500 ms.
    auto expect_no_sampling = [&] {
        test_env::wait_until([] { return false; }, 300); // a sample under way when leaving ends
        const int stopped_at = monitor.samples_taken();
        test_env::wait_until([] { return false; }, interval_ms + 500);
        EXPECT_EQ(monitor.samples_taken(), stopped_at) << "sampling went on away from the screen";
    };
    app.navigate("home");
    EXPECT_FALSE(monitor.running());
    expect_no_sampling();

    int before = monitor.samples_taken();
    app.navigate("system_monitor");
    EXPECT_TRUE(test_env::wait_until([&] { return monitor.samples_taken() > before; }, 10000));

    // Quick visits leave one loop, which stops when the screen is left.
    app.navigate("home");
    app.navigate("system_monitor");
    app.navigate("home");
    app.navigate("system_monitor");
    before = monitor.samples_taken();
    // Two more samples, not one, show that the loop keeps going after the quick visits.
    EXPECT_TRUE(test_env::wait_until([&] { return monitor.samples_taken() >= before + 2; }, 10000));
    app.navigate("home");
    // A second loop left over from those visits would still raise the count here.
    expect_no_sampling();
}
