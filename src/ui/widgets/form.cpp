#include "ui/widgets/form.h"

#include "ui/theme.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/painted.h"

#include <QFileDialog>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace widgets {

QLabel *field_label(const QString &text, QWidget *parent, int pixel_size, bool bold)
{
    auto *label = new QLabel(text, parent);
    label->setFont(theme::font(pixel_size, bold));
    return label;
}

QFrame *separator(QWidget *parent)
{
    // Drawn by the line itself: the sidebar shows one before the style sheet
    // is in force.
    auto *line = new Tile(theme::SEPARATOR, 0, parent);
    line->setFixedHeight(1);
    return line;
}

SettingsColumn settings_column(const QString &title, int min_width, QWidget *parent)
{
    SettingsColumn c;
    c.scroll = new QScrollArea(parent);
    c.scroll->setWidgetResizable(true);
    c.scroll->setFrameShape(QFrame::NoFrame);
    c.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    c.scroll->setMinimumWidth(min_width);
    c.panel = panel();
    // The scroll area sizes its widget from the minimum size a shrinkable
    // widget reports, which squeezed boxes in a column taller than the window
    // (the Gemini key box lost its button): with a vertical policy of
    // Minimum the column keeps its natural height and scrolls instead.
    c.panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    c.scroll->setWidget(c.panel);
    c.form = new QVBoxLayout(c.panel);
    c.form->setContentsMargins(14, 12, 14, 12);
    c.form->setSpacing(6);
    auto *heading = new QLabel(title, c.panel);
    heading->setFont(theme::font(14, true));
    c.form->addWidget(heading);
    return c;
}

VerticalScroll vertical_scroll(QWidget *parent)
{
    VerticalScroll v;
    v.scroll = new QScrollArea(parent);
    v.scroll->setWidgetResizable(true);
    v.scroll->setFrameShape(QFrame::NoFrame);
    v.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    v.body = new QWidget;
    v.body->setProperty("role", "scrollBody");
    v.layout = new QVBoxLayout(v.body);
    v.scroll->setWidget(v.body);
    // Transparent, as the style sheet makes every scroll area, also for the
    // screens shown before it is in force.
    v.scroll->viewport()->setAutoFillBackground(false);
    v.body->setAutoFillBackground(false);
    return v;
}

QString ask_save_path(QWidget *parent, const QString &title, const QString &suggested, const QString &filters,
                      const QString &default_suffix)
{
    QFileDialog dialog(parent, title, suggested, filters);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(default_suffix);
    dialog.selectFile(suggested);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}

} // namespace widgets
