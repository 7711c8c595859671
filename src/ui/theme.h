#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QString>

// The look of the whole program: the light/dark palettes, the one application
// style sheet, the named colours, fonts and emoji rendering. Screens never pick
// colours themselves; they tag widgets with a role (see widgets/) and the style
// sheet built here paints them.
namespace theme {

// A colour given for the light and the dark mode.
struct Pair {
    QColor light;
    QColor dark;
};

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

// Tk-style gray levels: gray0 is black, gray100 white.
QColor gray(int level);

// Applies "dark", "light" or "system" to every window at once; any other value
// is taken as "dark". Safe to call again at any time.
void apply(const QString &setting);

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
