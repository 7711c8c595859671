/*
 * Shows a frozen picture of the desktop, lets the user drag a rectangle on it and reports the
 * result through a callback. open() takes the picture and shows the window; the mouse handlers
 * keep both corners in desktop pixels, and paintEvent turns them back into window pixels. A
 * left-button release and Escape both end in finish(), which closes the window and calls back.
 */
#include "ui/region_picker.h"

#include "ui/theme.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <cstdlib>

RegionPicker::RegionPicker(const QRect &desktop, const QPixmap &screenshot, Done on_done)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint | Qt::Tool),
      desktop_(desktop), screenshot_(screenshot), on_done_(std::move(on_done))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setCursor(Qt::CrossCursor);
    setMouseTracking(false);
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(desktop_);
}

QRect RegionPicker::virtual_desktop()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen || screen->virtualGeometry().isEmpty())
        return {0, 0, 1920, 1080};
    return screen->virtualGeometry();
}

RegionPicker *RegionPicker::open(Done on_done)
{
    const QRect desktop = virtual_desktop();
    QPixmap shot(desktop.size());
    shot.fill(Qt::black);
    {
        // Screens are placed relative to the desktop's corner, which can be negative: with a
        // desktop starting at x = -1920, the monitor at x = 0 is drawn at 1920. Gaps between
        // monitors stay black.
        QPainter p(&shot);
        for (QScreen *screen : QGuiApplication::screens())
            p.drawPixmap(screen->geometry().topLeft() - desktop.topLeft(), screen->grabWindow(0));
    }
    auto *picker = new RegionPicker(desktop, shot, std::move(on_done));
    picker->show();
    picker->raise();
    picker->activateWindow();
    picker->setFocus();
    // Escape must reach the picker even where the window manager gives it no focus.
    picker->grabKeyboard();
    return picker;
}

std::optional<RegionPicker::Region> RegionPicker::region_between(QPoint a, QPoint b)
{
    // The corners (50, 80) and (20, 30) give x 20, y 30 and a size of 30 × 50. A side of 9 is
    // refused, a side of 10 passes.
    const Region r{std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(a.x() - b.x()), std::abs(a.y() - b.y())};
    if (r.width < MIN_SIZE || r.height < MIN_SIZE)
        return std::nullopt;
    return r;
}

void RegionPicker::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.drawPixmap(0, 0, screenshot_);
    p.fillRect(rect(), QColor(0, 0, 0, 77)); // black at 30 %
    if (start_) {
        // normalized() makes a drag up or to the left give a proper rectangle too.
        const QRect sel = QRect(*start_ - desktop_.topLeft(), end_ - desktop_.topLeft()).normalized();
        // The chosen area undimmed: what will be recorded.
        p.drawPixmap(sel, screenshot_, sel);
        p.setPen(QPen(OUTLINE, 3));
        p.setBrush(Qt::NoBrush);
        p.drawRect(sel);
    }
    const QFont font = theme::font(14, true);
    p.setFont(font);
    const QFontMetrics fm(font);
    const QRect text = fm.boundingRect(HINT);
    QRect box(0, 0, text.width() + 24, text.height() + 12);
    box.moveCenter(QPoint(width() / 2, 30 + box.height() / 2));
    p.fillRect(box, Qt::black);
    p.setPen(Qt::white);
    p.drawText(box, Qt::AlignCenter, HINT);
}

void RegionPicker::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    start_ = event->position().toPoint() + desktop_.topLeft();
    end_ = *start_;
    update();
}

void RegionPicker::mouseMoveEvent(QMouseEvent *event)
{
    if (!start_)
        return;
    end_ = event->position().toPoint() + desktop_.topLeft();
    update();
}

void RegionPicker::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // A release without a press in this window, such as a button already held as it opened, counts
    // as a cancel.
    if (!start_) {
        finish(std::nullopt);
        return;
    }
    finish(region_between(*start_, event->position().toPoint() + desktop_.topLeft()));
}

void RegionPicker::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape)
        finish(std::nullopt);
    else
        QWidget::keyPressEvent(event);
}

void RegionPicker::finish(std::optional<Region> region)
{
    // Events can still arrive between close() and the deletion; the flag keeps them from calling
    // back twice.
    if (finished_)
        return;
    finished_ = true;
    releaseKeyboard();
    // WA_DeleteOnClose deletes through the event loop, so on_done_ can still be used after this
    // line.
    close();
    if (on_done_)
        on_done_(region);
}
