/*
 * Draws a check box as a rounded track with a knob, while QCheckBox keeps the state and handles
 * input. paintEvent reads the checked, enabled and hover state afresh each time, so a theme change
 * needs just a repaint. The size hint and the painting share the same constants and must change
 * together, or the text gets cut.
 */
#include "ui/widgets/switch.h"

#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace widgets {

namespace {

constexpr int TRACK_WIDTH = 36;
constexpr int TRACK_HEIGHT = 18;
constexpr int KNOB_INSET = 3;
constexpr int TEXT_GAP = 8;

} // namespace

Switch::Switch(const QString &text, QWidget *parent) : QCheckBox(text, parent)
{
    setCursor(Qt::PointingHandCursor);
    connect(theme::notifier(), &theme::Notifier::changed, this, qOverload<>(&QWidget::update));
}

QSize Switch::sizeHint() const
{
    const QFontMetrics fm(font());
    // A text 50 pixels wide asks for 36 + 8 + 50 + 2 = 96 pixels; without a text the gap goes too,
    // leaving 38.
    const int text = this->text().isEmpty() ? 0 : TEXT_GAP + fm.horizontalAdvance(this->text());
    return {TRACK_WIDTH + text + 2, std::max(TRACK_HEIGHT + 4, fm.height())};
}

QSize Switch::minimumSizeHint() const
{
    return sizeHint();
}

bool Switch::hitButton(const QPoint &pos) const
{
    return rect().contains(pos);
}

void Switch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.5);

    const QRectF track(1, (height() - TRACK_HEIGHT) / 2.0, TRACK_WIDTH, TRACK_HEIGHT);
    QPainterPath path;
    path.addRoundedRect(track, TRACK_HEIGHT / 2.0, TRACK_HEIGHT / 2.0);
    p.fillPath(path, theme::pick(isChecked() ? theme::SWITCH_ON : theme::SWITCH_OFF));

    const qreal knob = TRACK_HEIGHT - 2 * KNOB_INSET;
    // With the track from 1 to 37 and a knob of 18 - 6 = 12, the knob starts at 4 when off and at
    // 37 - 3 - 12 = 22 when on.
    const qreal x = isChecked() ? track.right() - KNOB_INSET - knob : track.left() + KNOB_INSET;
    p.setPen(Qt::NoPen);
    p.setBrush(theme::pick(underMouse() ? theme::SWITCH_KNOB_HOVER : theme::SWITCH_KNOB));
    p.drawEllipse(QRectF(x, track.top() + KNOB_INSET, knob, knob));

    if (!text().isEmpty()) {
        p.setPen(palette().color(QPalette::WindowText));
        p.setFont(font());
        const QRect text_rect(int(track.right()) + TEXT_GAP, 0, width() - int(track.right()) - TEXT_GAP, height());
        p.drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
    }
}

} // namespace widgets
