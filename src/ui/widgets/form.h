#pragma once

#include <QString>

class QFrame;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class QWidget;

// Building blocks of a tool screen's settings column.
namespace widgets {

// A caption above a control ("Preset:", "Modo:"), 12 pixels unless told.
QLabel *field_label(const QString &text, QWidget *parent, int pixel_size = 12, bool bold = false);

// A 1-pixel horizontal rule in the theme's separator colour.
QFrame *separator(QWidget *parent);

// A scrollable panel titled in 14-pixel bold (e.g. "Configurações") whose
// column layout the caller fills. The panel scrolls vertically only.
struct SettingsColumn {
    QScrollArea *scroll = nullptr; // add this to the screen
    QFrame *panel = nullptr;       // parent of the controls
    QVBoxLayout *form = nullptr;   // add the controls here
};
SettingsColumn settings_column(const QString &title, int min_width, QWidget *parent);

// A vertical scroll area with no frame and a transparent body whose column
// layout the caller fills.
struct VerticalScroll {
    QScrollArea *scroll = nullptr;
    QWidget *body = nullptr;
    QVBoxLayout *layout = nullptr;
};
VerticalScroll vertical_scroll(QWidget *parent);

// The platform's save dialog with a default suffix and a suggested name (a
// bare name or a full path); an empty string when cancelled.
QString ask_save_path(QWidget *parent, const QString &title, const QString &suggested, const QString &filters,
                      const QString &default_suffix);

} // namespace widgets
