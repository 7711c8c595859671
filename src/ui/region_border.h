#pragma once

#include "tools/screen_recorder.h"

#include <QColor>
#include <QRect>
#include <QWidget>

#include <array>
#include <memory>

// The red frame that marks the recorded rectangle while a recording runs:
// four thin always-on-top windows just outside the rectangle, so they never
// appear in the picture, and transparent to the mouse, so the user keeps
// working under them.
class RegionBorder {
public:
    static constexpr int THICK = 3;
    static inline const QColor COLOR{"#E53935"};

    explicit RegionBorder(const screen_recorder::Region &region);
    ~RegionBorder();
    RegionBorder(const RegionBorder &) = delete;
    RegionBorder &operator=(const RegionBorder &) = delete;

    // Top, bottom, left and right, in desktop pixels; each at least 1 × 1.
    static std::array<QRect, 4> rects(const screen_recorder::Region &region);

    void close();
    const std::array<QWidget *, 4> &windows() const { return windows_; }

private:
    std::array<QWidget *, 4> windows_{};
};
