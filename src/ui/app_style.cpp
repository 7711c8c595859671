#include "ui/app_style.h"

#include "ui/theme.h"

#include <QPainter>
#include <QStyleOptionSlider>

#include <algorithm>

AppStyle::AppStyle(QStyle *base) : QProxyStyle(base) {}

int AppStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    switch (metric) {
    case PM_ScrollBarExtent:
        return SCROLL_BAR_EXTENT;
    case PM_ScrollBarSliderMin:
        return HANDLE_MIN_LENGTH;
    default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

QRect AppStyle::subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sub,
                               const QWidget *widget) const
{
    const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (control != CC_ScrollBar || !bar)
        return QProxyStyle::subControlRect(control, option, sub, widget);

    // The whole bar is the groove: no arrow buttons. The handle's length is
    // the visible share of the range, held to a minimum, and its place
    // follows the value.
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const QRect r = bar->rect;
    const int length = horizontal ? r.width() : r.height();
    int handle = length;
    if (bar->maximum != bar->minimum) {
        const qint64 range = qint64(bar->maximum) - bar->minimum;
        handle = static_cast<int>(qint64(bar->pageStep) * length / (range + bar->pageStep));
        handle = std::clamp(handle, std::min(HANDLE_MIN_LENGTH, length), length);
    }
    const int start = sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - handle, bar->upsideDown);
    const auto span = [&](int from, int size) {
        return horizontal ? QRect(r.x() + from, r.y(), size, r.height()) : QRect(r.x(), r.y() + from, r.width(), size);
    };
    QRect out;
    switch (sub) {
    case SC_ScrollBarGroove:
        out = r;
        break;
    case SC_ScrollBarSlider:
        out = span(start, handle);
        break;
    case SC_ScrollBarSubPage:
        out = span(0, start);
        break;
    case SC_ScrollBarAddPage:
        out = span(start + handle, length - start - handle);
        break;
    default: // the arrow buttons, and the first and last positions
        return {};
    }
    return visualRect(bar->direction, r, out);
}

void AppStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                  const QWidget *widget) const
{
    const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (control != CC_ScrollBar || !bar) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    if (bar->minimum == bar->maximum)
        return;
    const bool on_handle = bar->activeSubControls & SC_ScrollBarSlider;
    const bool lit = on_handle && (bar->state & (State_MouseOver | State_Sunken));
    const QRect handle = subControlRect(control, option, SC_ScrollBarSlider, widget)
                             .adjusted(HANDLE_INSET, HANDLE_INSET, -HANDLE_INSET, -HANDLE_INSET);
    theme::fill_rounded(*painter, handle, theme::pick(lit ? theme::SCROLL_HANDLE_HOVER : theme::SCROLL_HANDLE), 3);
}
