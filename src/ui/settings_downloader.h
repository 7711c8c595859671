#pragma once

#include <QFrame>
#include <QTimer>

#include "tools/job_runner.h"

class QLabel;
class QPushButton;

// The downloader section of the settings screen: the version of yt-dlp in
// use and a button that upgrades it in place to the newest release (the
// video site changes often, and an old yt-dlp stops working). The version is
// read, and the upgrade runs, in the background.
class SettingsDownloader : public QFrame {
    Q_OBJECT
public:
    explicit SettingsDownloader(QWidget *parent = nullptr);
    ~SettingsDownloader() override;

    QLabel *version_label() const { return version_; }
    QPushButton *update_button() const { return update_; }
    bool updating() const { return updating_; }

    // What the update button does.
    void _update();

private:
    void read_version();
    void finish(bool ok);

    QLabel *version_ = nullptr;
    QPushButton *update_ = nullptr;
    bool updating_ = false;
    QTimer restore_;
    JobRunner runner_; // last: stops (pip is killed) before the widgets go
};
