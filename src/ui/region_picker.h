#pragma once

#include "tools/screen_recorder.h"

#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <functional>
#include <optional>

// A borderless window over the whole desktop where the user drags the
// rectangle to record. An X11 desktop without a compositor cannot dim the
// live screen through a translucent window, so the picker shows a screenshot
// taken as it opens, dimmed, with the dragged rectangle in full brightness.
class RegionPicker : public QWidget {
    Q_OBJECT
public:
    using Region = screen_recorder::Region;
    // Called once: the region in desktop pixels, or nothing when cancelled.
    using Done = std::function<void(std::optional<Region>)>;

    static constexpr int MIN_SIZE = 10;
    static inline const QColor OUTLINE{"#58A6FF"};
    static inline const QString HINT = QStringLiteral("Arraste pra selecionar a área  •  ESC pra cancelar");

    RegionPicker(const QRect &desktop, const QPixmap &screenshot, Done on_done);

    // Takes the screenshot of every monitor, then opens the picker over the
    // whole desktop and gives it the keyboard. It deletes itself when done.
    static RegionPicker *open(Done on_done);

    // The position and size of the whole desktop (all monitors); 0, 0,
    // 1920 × 1080 when the platform does not say.
    static QRect virtual_desktop();

    // The region between two corners in desktop pixels (in any order), or
    // nothing when it is narrower or lower than MIN_SIZE.
    static std::optional<Region> region_between(QPoint a, QPoint b);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void finish(std::optional<Region> region);

    QRect desktop_;
    QPixmap screenshot_;
    Done on_done_;
    std::optional<QPoint> start_; // desktop pixels
    QPoint end_;
    bool finished_ = false;
};
