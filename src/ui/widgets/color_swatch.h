#pragma once

#include <QColor>
#include <QPushButton>

// A button that shows a colour (the colour is the value being chosen, not a
// theme colour): a rounded fill with a thin border, lighter on hover.
namespace widgets {

class ColorSwatch : public QPushButton {
    Q_OBJECT
public:
    ColorSwatch(const QColor &colour, const QSize &size, QWidget *parent = nullptr);
    void set_colour(const QColor &colour);
    QColor colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor colour_;
};

} // namespace widgets
