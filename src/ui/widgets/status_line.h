#pragma once

#include <QLabel>
#include <QString>

// A one-line status in one of the four status colours (gray, green, red,
// orange; any other name shows gray).
class StatusLine : public QLabel {
    Q_OBJECT
public:
    explicit StatusLine(QWidget *parent = nullptr, int pixel_size = 12);

    void show_status(const QString &text, const QString &colour = "gray");
    QString colour() const;
};
