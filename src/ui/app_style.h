#pragma once

#include <QProxyStyle>

// The application's style: Fusion, with scroll bars drawn flat in the mode's
// colours (a rounded handle on whatever is behind it, no arrow buttons).
// Fusion's own bar, bevelled and grey with arrows, stood out of both modes,
// and its gradient groove was filled by a pool of threads that Qt started for
// a window's first frame. Being the style, not a style sheet, it draws every
// scroll bar the same way before the application style sheet is in force and
// after, and costs a widget nothing to set up.
class AppStyle : public QProxyStyle {
    Q_OBJECT
public:
    // Takes ownership of `base` (Fusion).
    explicit AppStyle(QStyle *base);

    // The bar's thickness and the gap around its handle.
    static constexpr int SCROLL_BAR_EXTENT = 10;
    static constexpr int HANDLE_INSET = 2;
    static constexpr int HANDLE_MIN_LENGTH = 28;

    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr, const QWidget *widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sub,
                         const QWidget *widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
};
