#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QString>

class QPainter;
class QWidget;

// The look of the whole program: the light/dark palettes, the one application
// style sheet, the named colours, fonts and emoji rendering. Screens never pick
// colours themselves; they tag widgets with a role (see widgets/) and the style
// sheet built here paints them. The few widgets of the main window's first
// screen (sidebar, home cards, status bar) draw themselves in the named
// colours below instead, since they are on screen before the sheet.
namespace theme {

// A colour given for the light and the dark mode.
struct Pair {
    QColor light;
    QColor dark;
};

// Tk-style gray levels: gray0 is black, gray100 white.
QColor gray(int level);

// The window's background, and that of the sidebar and of rounded panels.
inline const Pair WINDOW{gray(92), gray(14)};
inline const Pair FRAME{gray(86), gray(17)};
// The sidebar's entries: their text, and their background under the mouse
// and when their screen is the one shown.
inline const Pair NAV_TEXT{gray(10), gray(90)};
inline const Pair NAV_HOVER{gray(75), gray(30)};
inline const Pair NAV_ACTIVE{gray(75), gray(25)};
// The sidebar's section headings, thin separator lines, the status bar and
// the home screen's cards.
inline const Pair SECTION_HEADING{gray(45), gray(55)};
inline const Pair SEPARATOR{gray(80), gray(25)};
inline const Pair STATUS_BAR{gray(85), gray(15)};
inline const Pair CARD{gray(88), gray(17)};
// Scroll bars' handle, and under the mouse or dragged.
inline const Pair SCROLL_HANDLE{gray(72), gray(32)};
inline const Pair SCROLL_HANDLE_HOVER{gray(58), gray(45)};
// Secondary text (labels with the "muted" role), the same in both modes.
inline const Pair MUTED{QColor("#808080"), QColor("#808080")};

// The live meeting transcript: time stamps, the user's name, the other
// speakers' name, and text still waiting for its AI clean-up. The speakers'
// dark-mode colours are too pale on a light background, so light mode takes
// darker ones of the same hue.
inline const Pair TRANSCRIPT_TIME{QColor("#888888"), QColor("#888888")};
inline const Pair SPEAKER_SELF{QColor("#0969DA"), QColor("#58A6FF")};
inline const Pair SPEAKER_OTHER{QColor("#1A7F37"), QColor("#7EE787")};
inline const Pair PENDING_TEXT{QColor("#8C8C8C"), QColor("#999999")};

// On/off switches: the track when on (the accent) and off, and the knob.
inline const Pair SWITCH_ON{QColor("#3B8ED0"), QColor("#1F6AA5")};
inline const Pair SWITCH_OFF{QColor("#939BA2"), QColor("#4A4D50")};
inline const Pair SWITCH_KNOB{QColor("#5C5C5C"), QColor("#D5D9DE")};
inline const Pair SWITCH_KNOB_HOVER{QColor("#333333"), QColor("#FFFFFF")};

// Applies "dark", "light" or "system" to every window at once; any other value
// is taken as "dark". Safe to call again at any time.
void apply(const QString &setting);

// The same without the application style sheet (one in force is taken out),
// which is left for apply_style_sheet(). Polishing every widget against the
// style sheet is the largest single cost of building a window, so the program
// starts with the palette alone: the main window's first screen draws itself
// the same way under both, and the sheet follows once that window is shown.
void apply_palette(const QString &setting);
// Puts the application style sheet in force if it is not yet; anything that
// builds widgets styled by it calls this first.
void apply_style_sheet();
bool style_sheet_applied();

// The style sheet rule of text fields, for a field that is shown before the
// application style sheet is in force (given to the field itself).
QString line_edit_style();
// The rule giving a text field's clear button the program's own icon. Apart
// from line_edit_style() because reading it loads the SVG icon engine, which
// a field's first frame does not need.
QString clear_button_style();

// Gives a label the text colour a style sheet `color` gives it, kept up to
// date when the mode changes.
void set_text_colour(QWidget *widget, const Pair &colour);
// Fills a rectangle with rounded corners exactly as the style sheet draws a
// `border-radius` background.
void fill_rounded(QPainter &painter, const QRect &rect, const QColor &colour, int radius);

// The setting value in force ("dark", "light" or "system") and the mode it
// resolved to.
QString current_setting();
bool is_dark();

// The side of a pair for the mode in force.
QColor pick(const Pair &pair);

// The colour of a status-bus colour name: green #27AE60, red #E74C3C,
// orange #E67E22, anything else the theme's gray.
QColor status_colour(const QString &name);

// The grey of secondary text (labels with the "muted" role).
QColor muted_colour();

// Reads the emoji pictures kept on disk, which the first window shows. Once at
// start-up, after the font configuration is in place (font_config::init): the
// pictures are named after the emoji font's files, found through fontconfig.
void preload_emoji_pictures();

// A font of the interface family at a pixel size.
QFont font(int pixel_size, bool bold = false);

// An emoji drawn with the colour emoji font (Qt 6.4 otherwise draws some, such
// as ⚙️, in black and white from a text font).
QPixmap emoji_pixmap(const QString &emoji, int pixel_size);
QIcon emoji_icon(const QString &emoji, int pixel_size);

// Rich text for a label whose text holds emoji: the text HTML-escaped, each
// emoji run wrapped in a span of the colour emoji font.
QString rich_emoji(const QString &text);

// Emitted after the mode changed, for widgets that paint themselves.
class Notifier : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void changed();
};
Notifier *notifier();

} // namespace theme
