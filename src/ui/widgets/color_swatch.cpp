/*
 * Paints a button as a rounded block of its stored colour. Setting a colour only schedules a
 * repaint; the fill is worked out from the colour and the hover state at each paint.
 */
#include "ui/widgets/color_swatch.h"

#include "ui/theme.h"

#include <QPainter>

namespace widgets {

ColorSwatch::ColorSwatch(const QColor &colour, const QSize &size, QWidget *parent)
    : QPushButton(parent), colour_(colour)
{
    setFixedSize(size);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

void ColorSwatch::set_colour(const QColor &colour)
{
    colour_ = colour;
    update();
}

void ColorSwatch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // lighter() takes a percentage, so 95 slightly darkens: fills with lightness above 200 of 255
    // have little room to brighten.
    const QColor fill = underMouse() ? colour_.lighter(colour_.lightness() > 200 ? 95 : 120) : colour_;
    painter.setPen(QPen(theme::pick({theme::gray(55), theme::gray(60)}), 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
}

} // namespace widgets
