#pragma once

#include "tools/disk_removal.h"
#include "tools/disk_scan.h"
#include "ui/view.h"

#include <QMap>

#include <functional>
#include <map>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QVBoxLayout;
class StatusLine;
namespace widgets {
class LevelBar;
}

// "Otimizar Disco": scan a folder or disk, browse the largest files and
// folders, send ticked items to the trash or delete them, export a report.
class DiskAnalyzerView : public View {
    Q_OBJECT
public:
    // `navigate` is the main window's navigate ("← Voltar" goes home).
    explicit DiskAnalyzerView(QWidget *parent = nullptr, Navigate navigate = {});
    ~DiskAnalyzerView() override;

    QString target_path() const;
    void _set_custom_folder(const QString &folder); // as if chosen in the dialog
    void _scan();
    void _cancel();
    void _delete_selected(bool use_recycle_bin);
    void _export();
    void _render_lists();
    void _refresh_disk_summary();
    bool removing() const { return removing_; }

    // Replaceable for tests: dialogs and the file manager.
    std::function<bool(const QString &title, const QString &text)> confirm;
    std::function<QString()> choose_folder;
    std::function<void(const QString &path)> reveal;

    QComboBox *target = nullptr;
    QLabel *folder_label = nullptr;
    QLabel *disk_summary = nullptr;
    widgets::LevelBar *disk_bar = nullptr;
    QPushButton *scan_button = nullptr;
    QPushButton *cancel_button = nullptr;
    StatusLine *status = nullptr;
    QWidget *actions = nullptr;
    QLabel *selection_label = nullptr;
    QPushButton *trash_button = nullptr;
    QPushButton *delete_button = nullptr;
    QPushButton *export_button = nullptr;
    QTabWidget *tabs = nullptr;
    QVBoxLayout *files_list = nullptr;
    QVBoxLayout *folders_list = nullptr;
    QMap<QString, std::string> _drive_map; // menu label -> drive root
    std::optional<disk_analyzer::ScanResult> result;
    // Every row shown: path -> (check box, size), in drawing order.
    std::vector<std::pair<std::string, std::pair<QCheckBox *, std::uint64_t>>> _check_vars;
    QString last_report; // the last exported report

private:
    void on_target_changed(int index);
    void add_row(QVBoxLayout *list, int position, const disk_analyzer::Item &item, bool folder);
    void update_selection_label();
    void finish_scan_ui();
    void clear_list(QVBoxLayout *list, const QString &placeholder);

    Navigate navigate_;
    QString custom_folder_;
    int generation_ = 0;  // the scan whose reports are shown
    int shown_scan_ = 0;  // the scan whose result is shown
    bool removing_ = false;
    // Engines last: they stop before the widgets go.
    Scanner scanner_;
    Remover remover_;
};
