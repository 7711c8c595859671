#pragma once

#include "tools/history.h"

#include <QListView>
#include <QVector>

class QPushButton;

// The rows of the history screen. Rows are painted by a delegate instead of
// being built from widgets, so a full history (200 entries) is rebuilt on
// every visit and scrolls without a pause; the two buttons of a row are
// painted with the look of real buttons and hit-tested here.
class HistoryList : public QListView {
    Q_OBJECT
public:
    struct Item {
        history::Entry entry;
        bool exists = false; // a local file or folder that is there
    };
    enum class Part { None, Open, Reveal };

    explicit HistoryList(QWidget *parent = nullptr);
    ~HistoryList() override;

    void set_items(QVector<Item> items);
    int count() const;
    const Item &item(int row) const;

    // Where a row's button is, in viewport coordinates; empty when the row has
    // no such button (its file is gone) or is out of range.
    QRect part_rect(int row, Part part) const;
    // The row text as painted: the label, and the tool/date line.
    QString label_text(int row) const;
    QString meta_text(int row) const;

    static constexpr int ROW_HEIGHT = 56;

Q_SIGNALS:
    void open_requested(const QString &path);
    void reveal_requested(const QString &path);

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    class Model;
    class Delegate;
    friend class Delegate;

    struct Hit {
        int row = -1;
        Part part = Part::None;
        bool operator==(const Hit &) const = default;
    };
    Hit hit_at(const QPoint &pos) const;
    void set_hover(Hit hit);

    Model *model_ = nullptr;
    QPushButton *open_look_ = nullptr;   // never shown: lends its style to the painted buttons
    QPushButton *reveal_look_ = nullptr;
    Hit hover_;
    Hit pressed_;
};
