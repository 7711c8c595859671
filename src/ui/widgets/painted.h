#pragma once

#include <QColor>
#include <QFrame>
#include <QWidget>

#include "ui/theme.h"

// Widgets that paint themselves in colours that change with their value (a
// fill level, a warning colour) or alternate by position, which one style
// sheet rule per role cannot express.
namespace widgets {

// A thin rounded bar filled to a fraction in a given colour over the theme's
// track colour.
class LevelBar : public QWidget {
    Q_OBJECT
public:
    explicit LevelBar(int height, QWidget *parent = nullptr);
    void set_value(double fraction); // clamped to 0..1
    void set_colour(const QColor &colour);
    double value() const { return value_; }
    QColor colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double value_ = 0;
    QColor colour_;
};

// A rounded background in a (light, dark) colour pair; a transparent pair
// paints nothing.
class Tile : public QFrame {
    Q_OBJECT
public:
    Tile(const theme::Pair &colours, int radius, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    theme::Pair colours_;
    int radius_;
};

} // namespace widgets
