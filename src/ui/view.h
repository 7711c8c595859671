#pragma once

#include <QFrame>
#include <QString>

#include <functional>

// A screen of the main window. Built on its first visit with the window as its
// only argument and kept for the life of the window; the hooks let a screen
// start and stop work as it is shown and left.
class View : public QFrame {
    Q_OBJECT
public:
    using Navigate = std::function<void(const QString &view_id)>;

    explicit View(QWidget *parent = nullptr) : QFrame(parent) {}

    // Called after the screen was chosen, before it is raised; also when it is
    // chosen again while already shown.
    virtual void on_show() {}
    // Called on the screen being left for another.
    virtual void on_hide() {}
    // Called for the history screen on every visit, before on_show().
    virtual void refresh() {}
};
