/*
 * Builds small styled widgets and supplies a label and a combo box that shorten text too wide for
 * them. The builders mark widgets with a "role" property and take fonts from the theme. The label
 * keeps its full text apart from the shortened one it displays, and recomputes the latter when
 * text, size or font changes. The combo box shortens only while painting, so its items stay
 * untouched.
 */
#include "ui/widgets/basic.h"

#include "ui/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QVariant>

#include <algorithm>

namespace widgets {

QFrame *panel(QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setProperty("role", "panel");
    return frame;
}

QPushButton *outlined_button(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setProperty("role", "outlined");
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QPushButton *compact_outlined_button(const QString &text, QSize size, QWidget *parent)
{
    QPushButton *button = outlined_button(text, parent);
    button->setFixedSize(size);
    button->setStyleSheet("padding: 0;");
    return button;
}

QLabel *muted_label(const QString &text, int pixel_size, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    make_muted(label, pixel_size);
    return label;
}

// The role is set without a repolish, so call this before the label is first shown;
// set_style_property covers later changes.
void make_muted(QLabel *label, int pixel_size)
{
    label->setProperty("role", "muted");
    label->setFont(theme::font(pixel_size));
}

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget *parent) : QLabel(parent), mode_(mode)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void ElidedLabel::set_full_text(const QString &text)
{
    full_ = text;
    elide();
    // The size hint follows the full text, which can change while the shortened text stays the
    // same, so the layout is told explicitly.
    updateGeometry();
}

// Measured from the full text, not the shown one; otherwise a shortened label would never ask for
// its room back.
QSize ElidedLabel::sizeHint() const
{
    const QMargins m = contentsMargins();
    const QFontMetrics fm = fontMetrics();
    return {fm.horizontalAdvance(full_) + m.left() + m.right() + 2 * margin(), QLabel::sizeHint().height()};
}

// Room for a lone ellipsis is enough, which lets a layout squeeze the label below its text width.
QSize ElidedLabel::minimumSizeHint() const
{
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + m.left() + m.right() + 2 * margin(),
            QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        elide();
}

void ElidedLabel::elide()
{
    // With a contents width of 100 and a margin of 4, the text gets 92 pixels; the clamp keeps a
    // tiny label from passing a negative width.
    const QString shown = fontMetrics().elidedText(full_, mode_, std::max(0, contentsRect().width() - 2 * margin()));
    // Only a change is set: setting the text asks the layout again.
    if (shown != text())
        setText(shown);
}

ElidedComboBox::ElidedComboBox(QWidget *parent) : QComboBox(parent) {}

QString ElidedComboBox::shown_text() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return shown_text(option);
}

QString ElidedComboBox::shown_text(const QStyleOptionComboBox &option) const
{
    const QString text = currentIndex() < 0 && !placeholderText().isEmpty() ? placeholderText() : option.currentText;
    QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // The icon and the gap the styles leave after it.
    if (!option.currentIcon.isNull())
        field.setLeft(field.left() + option.iconSize.width() + 6);
    // A 120 pixel field with a 16 pixel icon loses 22 on the left, leaving 98 for the text.
    return fontMetrics().elidedText(text, Qt::ElideRight, std::max(0, field.width()));
}

void ElidedComboBox::paintEvent(QPaintEvent *event)
{
    if (isEditable()) {
        QComboBox::paintEvent(event);
        return;
    }
    // QComboBox's own painting, with the text elided to the field.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    // Changed after the frame is drawn, so the placeholder colour affects the label alone.
    if (currentIndex() < 0 && !placeholderText().isEmpty())
        option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
    // Replaces the text in this local option only; currentText() still returns the full item.
    option.currentText = shown_text(option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

QLabel *emoji_label(const QString &text, int pixel_size, bool bold, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    label->setText(theme::rich_emoji(text));
    label->setFont(theme::font(pixel_size, bold));
    return label;
}

QWidget *emoji_heading(const QString &emoji, const QString &text, int pixel_size, bool bold, QWidget *parent)
{
    auto *heading = new QWidget(parent);
    auto *row = new QHBoxLayout(heading);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto *picture = new QLabel(heading);
    picture->setPixmap(theme::emoji_pixmap(emoji, pixel_size));
    row->addWidget(picture);
    auto *label = new QLabel(text, heading);
    label->setFont(theme::font(pixel_size, bold));
    row->addWidget(label);
    row->addStretch(1);
    return heading;
}

// Style sheet rules that select on a property are not re-evaluated when it changes, so the widget
// is unpolished and polished again. An equal value returns early and skips that cost.
void set_style_property(QWidget *widget, const char *name, const QVariant &value)
{
    if (widget->property(name) == value)
        return;
    widget->setProperty(name, value);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

} // namespace widgets
