#include "ui/widgets/status_line.h"

#include "ui/theme.h"
#include "ui/widgets/basic.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScrollArea>
#include <QTimer>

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
    // Once the application style sheet is in force its tone rule decides the
    // colour, as matched when the label was last polished: a new tone is
    // polished again (only a change of tone, so a job's gray progress steps
    // cost nothing). The palette carries the colour before the sheet is in
    // force (the main window's first frame).
    widgets::set_style_property(this, "tone", tone);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, theme::status_colour(tone));
    setPalette(p);
    if (!text.isEmpty() && tone != "gray") {
        // After the layout has given the new text its height.
        QTimer::singleShot(0, this, &StatusLine::scroll_into_view);
    }
    Q_EMIT shown(text, tone);
}

void StatusLine::scroll_into_view()
{
    for (QWidget *w = parentWidget(); w; w = w->parentWidget()) {
        if (auto *area = qobject_cast<QScrollArea *>(w)) {
            if (area->widget() && area->widget()->isAncestorOf(this) && isVisibleTo(area)) {
                // The new text's lines first move what is below them and
                // the scroll range: settle the layouts, then scroll.
                for (int pass = 0; pass < 3; ++pass)
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                area->ensureWidgetVisible(this, 0, 8);
            }
            return;
        }
    }
}

QString StatusLine::colour() const
{
    return property("tone").toString();
}
