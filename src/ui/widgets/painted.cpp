/*
 * Draws a level bar and a rounded tile straight from their stored values. Both repaint when the
 * theme changes, and their light and dark pairs are resolved during the paint, so the new mode
 * shows at once.
 */
#include "ui/widgets/painted.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace widgets {

LevelBar::LevelBar(int height, QWidget *parent) : QWidget(parent), colour_(theme::pick({QColor("#3B8ED0"), QColor("#1F6AA5")}))
{
    setFixedHeight(height);
    setMinimumWidth(20);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(theme::notifier(), &theme::Notifier::changed, this, qOverload<>(&QWidget::update));
}

void LevelBar::set_value(double fraction)
{
    value_ = std::clamp(fraction, 0.0, 1.0);
    update();
}

void LevelBar::set_colour(const QColor &colour)
{
    colour_ = colour;
    update();
}

void LevelBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const qreal r = height() / 2.0;
    p.setBrush(theme::pick({theme::gray(80), theme::gray(25)}));
    p.drawRoundedRect(rect(), r, r);
    if (value_ > 0) {
        // The fill is never narrower than the bar is high, so its rounded ends keep their shape.
        // In a bar 200 wide and 8 high, a value of 0.01 gives 2 pixels and is drawn as 8; zero
        // draws no fill.
        QRectF fill(0, 0, std::max<qreal>(height(), width() * value_), height());
        p.setBrush(colour_);
        p.drawRoundedRect(fill, r, r);
    }
}

Tile::Tile(const theme::Pair &colours, int radius, QWidget *parent) : QFrame(parent), colours_(colours), radius_(radius)
{
    connect(theme::notifier(), &theme::Notifier::changed, this, qOverload<>(&QWidget::update));
}

void Tile::paintEvent(QPaintEvent *event)
{
    const QColor c = theme::pick(colours_);
    if (c.alpha() > 0) {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(rect(), radius_, radius_);
    }
    // The frame is drawn last, on top of the fill.
    QFrame::paintEvent(event);
}

} // namespace widgets
