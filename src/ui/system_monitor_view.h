#pragma once

#include "tools/system_monitor.h"
#include "ui/view.h"

#include <QHash>

#include <functional>
#include <memory>

class QGridLayout;
class QLabel;
class QVBoxLayout;
class QPushButton;
namespace widgets {
class LevelBar;
}

// The CPU and memory history drawn as two smoothed lines.
class MonitorGraph : public QWidget {
    Q_OBJECT
public:
    static constexpr int GRAPH_H = 70;
    explicit MonitorGraph(QWidget *parent = nullptr);
    void set_series(std::vector<double> cpu, std::vector<double> ram, int history_len);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::vector<double> cpu_, ram_;
    int history_len_ = 60;
};

// "📊 Monitor do PC": live figures, the last two minutes, a plain-language
// diagnosis and the heaviest programs, which can be ended from the lists.
class SystemMonitorView : public View {
    Q_OBJECT
public:
    explicit SystemMonitorView(QWidget *parent = nullptr);
    ~SystemMonitorView() override;

    void on_show() override;
    void on_hide() override;

    // Shows one snapshot (the sampling thread posts every snapshot here).
    void _render(const system_monitor::Snapshot &snapshot);
    // Asks, then ends every process of the group off the interface thread.
    void _kill(const system_monitor::ProcessGroup &group);

    SystemMonitor &monitor() { return monitor_; }
    // Replaceable for tests: the yes/no question and the error box.
    std::function<bool(const QString &title, const QString &text)> confirm;
    std::function<void(const QString &title, const QString &text)> show_error;

    struct Card {
        QLabel *value = nullptr;
        QLabel *sub = nullptr;
        widgets::LevelBar *bar = nullptr;
    };
    Card cpu_card, ram_card, disk_card, net_card;
    QLabel *diagnosis = nullptr;
    MonitorGraph *graph = nullptr;
    QVBoxLayout *cpu_list = nullptr;
    QVBoxLayout *ram_list = nullptr;
    bool killing() const { return kill_running_; }

private:
    Card make_card(QWidget *parent, const QString &title);
    void fill_list(QVBoxLayout *list, const std::vector<system_monitor::ProcessGroup> &groups, bool cpu);
    void update_disks(const std::vector<system_monitor::Disk> &disks);

    QGridLayout *disk_grid_ = nullptr;
    struct DiskRow {
        QLabel *name;
        widgets::LevelBar *bar;
        QLabel *info;
    };
    QHash<QString, DiskRow> disk_rows_;
    bool kill_running_ = false;
    SystemMonitor monitor_{2.0, 60}; // last: stops before the widgets go
};
