#pragma once

#include <QMap>
#include <QVector>
#include <QWidget>

#include <optional>

#include "tools/component_installer.h"

class QCheckBox;
class QLabel;
class QPushButton;
class StatusLine;

// The first-run window that offers the optional AI components for download.
class WelcomeWindow : public QWidget {
    Q_OBJECT
public:
    // `installed` are the known states of the components; when not given the
    // window probes them in the background.
    explicit WelcomeWindow(std::optional<QMap<QString, bool>> installed = std::nullopt, QWidget *parent = nullptr);
    ~WelcomeWindow() override;

    // Shows the window and returns when it is closed.
    void run();

    // Whether the window should open at start-up: never once it was finished,
    // otherwise while a component is missing. `states` receives the probe.
    static bool should_show(QMap<QString, bool> *states = nullptr);
    // Opens a new welcome window beside the program (settings screen), owned
    // by `owner`'s window.
    static void open_manually(QWidget *owner);

    QPushButton *install_button() const { return install_; }
    QPushButton *skip_button() const { return skip_; }
    QCheckBox *check_box(int row) const { return rows_.at(row).check; }
    StatusLine *status_line(int row) const { return rows_.at(row).status; }
    QLabel *size_label(int row) const { return rows_.at(row).size; }
    bool installing() const { return installing_; }
    // How many install batches this window has started.
    int batches_started() const { return batches_started_; }

Q_SIGNALS:
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    struct Row {
        QString id;
        QCheckBox *check;
        QLabel *size;
        StatusLine *status;
        bool installed = false;
    };
    void apply_states(const QMap<QString, bool> &states);
    void mark_installed(Row &row);
    void install_selection();
    void finish();
    int row_index(const QString &id) const;

    QVector<Row> rows_;
    QPushButton *skip_ = nullptr;
    QPushButton *install_ = nullptr;
    bool installing_ = false;
    int batches_started_ = 0;
    bool done_ = false;
    bool closed_ = false;
    ComponentInstaller installer_; // last: stops before the rows go
};
