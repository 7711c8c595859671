#pragma once

#include "ui/view.h"

#include <QString>

#include <functional>

class HistoryList;
class QLabel;
class QPushButton;

// What the tools have generated, newest first, read anew from the history
// store on every visit; each row opens its file or shows it in the file
// manager while the file is there.
class HistoryView : public View {
    Q_OBJECT
public:
    explicit HistoryView(QWidget *parent = nullptr);

    // Rebuilds the list from the store.
    void refresh() override;

    // Hooks a test may replace: open with the desktop's default application,
    // show in the file manager.
    std::function<void(const QString &path)> open_file;
    std::function<void(const QString &path)> reveal;

    QPushButton *refresh_button = nullptr;
    QPushButton *clear_button = nullptr;
    QLabel *empty_label = nullptr;
    HistoryList *list = nullptr;

private:
    void clear_all();

    QWidget *empty_box_ = nullptr;
};
