#pragma once

#include <QLabel>
#include <QString>

// A one-line status in one of the four status colours (gray, green, red,
// orange; any other name shows gray). A result (green), a warning (orange) or
// a failure (red) is scrolled into view when the status sits in a scrolled
// column, so the answer to a click is never below the fold; progress (gray)
// leaves the scrolling to the user.
class StatusLine : public QLabel {
    Q_OBJECT
public:
    explicit StatusLine(QWidget *parent = nullptr, int pixel_size = 12);

    void show_status(const QString &text, const QString &colour = "gray");
    QString colour() const;

Q_SIGNALS:
    // Every status shown, in order, even ones replaced before a repaint.
    void shown(const QString &text, const QString &colour);

private:
    void scroll_into_view();
};
