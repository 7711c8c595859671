#pragma once

#include "app/view_factories.h"

#include <QHash>
#include <QIcon>
#include <QWidget>

class QCloseEvent;
class QLabel;
class QStackedWidget;
class QFileSystemWatcher;
class Sidebar;
class StatusLine;
class View;

// The main window: the sidebar, one view area where the home screen and the
// tool screens are stacked, and the status bar.
class App : public QWidget {
    Q_OBJECT
public:
    explicit App(const ViewFactories &factories = VIEW_FACTORIES(), QWidget *parent = nullptr);

    // Brings the screen of a view id to the front, building it on first use.
    void navigate(const QString &view_id);

    // The screen of an id, built and registered on its first request; null for
    // an id that is neither built nor known. A failed build throws.
    View *_get_view(const QString &view_id);

    QString current_view() const { return current_view_; }
    Sidebar *sidebar() const { return sidebar_; }
    StatusLine *status_label() const { return status_label_; }
    View *view(const QString &view_id) const { return views_.value(view_id); }

protected:
    // The main window's close ends the program, with every other window of it.
    void closeEvent(QCloseEvent *event) override;
    // The first frame brings in, just after it, what it does not need: the
    // application style sheet, the window icon and the search field's clear
    // button.
    void paintEvent(QPaintEvent *event) override;

private:
    void _on_status(const QString &message, const QString &colour);
    void apply_icons();
    void after_first_frame();
    void follow_theme_setting();

    ViewFactories factories_;
    QHash<QString, View *> views_;
    QString current_view_;
    Sidebar *sidebar_ = nullptr;
    QStackedWidget *stack_ = nullptr;
    StatusLine *status_label_ = nullptr;
    QFileSystemWatcher *config_watcher_ = nullptr;
    QIcon icon_;
    bool icons_read_ = false;
    bool first_frame_seen_ = false;
};
