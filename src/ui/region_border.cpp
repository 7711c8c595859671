#include "ui/region_border.h"

#include <QPainter>

#include <algorithm>

namespace {

// One side of the frame, painted in the frame's colour.
class Side : public QWidget {
public:
    Side()
        // Transparent for input: clicks go to what is under the frame (on X11
        // Qt gives the window an empty input shape). Bypassing the window
        // manager keeps it out of task bars and undecorated.
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool
                               | Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput
                               | Qt::WindowDoesNotAcceptFocus)
    {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), RegionBorder::COLOR);
    }
};

} // namespace

std::array<QRect, 4> RegionBorder::rects(const screen_recorder::Region &r)
{
    const auto side = [](int x, int y, int w, int h) { return QRect(x, y, std::max(1, w), std::max(1, h)); };
    return {
        side(r.x - THICK, r.y - THICK, r.width + 2 * THICK, THICK),
        side(r.x - THICK, r.y + r.height, r.width + 2 * THICK, THICK),
        side(r.x - THICK, r.y, THICK, r.height),
        side(r.x + r.width, r.y, THICK, r.height),
    };
}

RegionBorder::RegionBorder(const screen_recorder::Region &region)
{
    const auto places = rects(region);
    for (std::size_t i = 0; i < windows_.size(); ++i) {
        windows_[i] = new Side;
        windows_[i]->setGeometry(places[i]);
        windows_[i]->show();
    }
}

RegionBorder::~RegionBorder()
{
    close();
}

void RegionBorder::close()
{
    for (QWidget *&w : windows_) {
        delete w;
        w = nullptr;
    }
}
