#include "ui/widgets/status_line.h"

#include "ui/theme.h"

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
    // The colour is set directly rather than through the style sheet's tone
    // rule: the status bar is on screen before the sheet is in force, and a
    // running job's messages would repolish the label at every step.
    setProperty("tone", tone);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, theme::status_colour(tone));
    setPalette(p);
}

QString StatusLine::colour() const
{
    return property("tone").toString();
}
