#include "ui/widgets/status_line.h"

#include "ui/theme.h"
#include "ui/widgets/basic.h"

StatusLine::StatusLine(QWidget *parent, int pixel_size) : QLabel(parent)
{
    setFont(theme::font(pixel_size));
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    show_status(QString(), "gray");
}

void StatusLine::show_status(const QString &text, const QString &colour)
{
    static const QStringList tones = {"gray", "green", "red", "orange"};
    const QString tone = tones.contains(colour) ? colour : QStringLiteral("gray");
    setText(text);
    widgets::set_style_property(this, "tone", tone);
    // Also set directly: the status bar is on screen before the style sheet
    // is in force.
    QPalette p = palette();
    p.setColor(QPalette::WindowText, theme::status_colour(tone));
    setPalette(p);
}

QString StatusLine::colour() const
{
    return property("tone").toString();
}
