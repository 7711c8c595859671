#include "ui/theme.h"

#include "ui/app_style.h"
#include "ui/emoji_cache.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPointer>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>

namespace theme {

namespace {

QString g_setting = "dark";
bool g_dark = true;
bool g_system_dark_known = false;
bool g_system_dark = false;
bool g_sheet_applied = false;

const Pair TEXT{gray(10), QColor("#DCE4EE")};
const Pair ENTRY{QColor("#F9F9FA"), QColor("#343638")};
const Pair BORDER{QColor("#979DA2"), QColor("#565B5E")};
const Pair ACCENT{QColor("#3B8ED0"), QColor("#1F6AA5")};
const Pair ACCENT_HOVER{QColor("#36719F"), QColor("#144870")};
const Pair DISABLED_TEXT{gray(60), gray(45)};
const QColor TOOLKIT_GRAY = MUTED.light;

QString css(const Pair &p)
{
    return pick(p).name();
}

// The mode's part of the names of the pictures the sheet draws.
QString mode_name()
{
    return g_dark ? QStringLiteral("dark") : QStringLiteral("light");
}

// The system's preference, read once from the palette the platform gave the
// application before we replaced it.
bool system_prefers_dark()
{
    if (!g_system_dark_known) {
        g_system_dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
        g_system_dark_known = true;
    }
    return g_system_dark;
}

QPalette build_palette()
{
    QPalette p;
    const QColor window = pick(WINDOW), text = pick(TEXT), entry = pick(ENTRY);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, entry);
    p.setColor(QPalette::AlternateBase, pick(FRAME));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, pick(FRAME));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::ToolTipBase, entry);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, TOOLKIT_GRAY);
    p.setColor(QPalette::Highlight, pick(ACCENT));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, pick(ACCENT));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, pick(DISABLED_TEXT));
    return p;
}

QString build_style_sheet()
{
    QString s;
    s += QString("QWidget#AppRoot, QDialog { background: %1; }").arg(css(WINDOW));
    s += "QScrollArea, QScrollArea > QWidget > QWidget[role=\"scrollBody\"] { background: transparent; border: none; }";
    s += "QLabel { background: transparent; }";

    // Plain buttons: the accent colour.
    s += QString("QPushButton { background: %1; color: white; border: none; border-radius: 6px; padding: 4px 12px; }"
                 "QPushButton:hover { background: %2; }"
                 "QPushButton:disabled { background: %3; color: %4; }")
             .arg(css(ACCENT), css(ACCENT_HOVER), css(Pair{gray(75), gray(30)}), css(DISABLED_TEXT));
    // Bordered transparent buttons.
    s += QString("QPushButton[role=\"outlined\"] { background: transparent; color: %1; border: 1px solid %2; }"
                 "QPushButton[role=\"outlined\"]:hover { background: %3; }")
             .arg(css(Pair{gray(20), gray(90)}), css(Pair{gray(60), gray(40)}), css(Pair{gray(80), gray(25)}));
    s += "QPushButton[role=\"outlined\"][tone=\"green\"], QPushButton[role=\"outlined\"][tone=\"green\"]:disabled { color: #27AE60; }";
    s += QString("QLabel[role=\"link\"] { color: %1; }").arg(css(Pair{QColor("#1F6FEB"), QColor("#58A6FF")}));
    // Segmented choices: a joined row whose chosen part takes the accent.
    s += QString("QFrame[role=\"segmented\"] { background: %1; border-radius: 6px; }"
                 "QPushButton[role=\"segment\"] { background: transparent; color: %2; border-radius: 5px; padding: 2px 4px; }"
                 "QPushButton[role=\"segment\"]:hover { background: %3; }"
                 "QPushButton[role=\"segment\"]:checked { background: %4; color: white; }")
             .arg(css(Pair{gray(78), gray(28)}), css(TEXT), css(Pair{gray(70), gray(35)}), css(ACCENT));
    // The header's back button.
    s += QString("QPushButton[role=\"back\"] { background: transparent; color: %1; border: none; border-radius: 6px; padding: 0; }"
                 "QPushButton[role=\"back\"]:hover { background: %2; }")
             .arg(css(Pair{gray(30), gray(70)}), css(Pair{gray(75), gray(30)}));

    // Status bar and status lines.
    for (const char *tone : {"gray", "green", "red", "orange"})
        s += QString("QLabel[tone=\"%1\"] { color: %2; }").arg(tone, status_colour(tone).name());
    s += QString("QLabel[role=\"muted\"] { color: %1; }").arg(TOOLKIT_GRAY.name());
    // Secondary figures beside bold ones (a timeline's selection length).
    s += QString("QLabel[role=\"secondary\"] { color: %1; }").arg(css(Pair{gray(30), gray(70)}));

    // Destructive actions: a red button, a red outlined one, and the small
    // "✕" of a list row that turns red under the mouse.
    s += QString("QPushButton[role=\"danger\"] { background: #D9534F; color: white; }"
                 "QPushButton[role=\"danger\"]:hover { background: #C9302C; }"
                 // Disabled like any button, so a red one that cannot be
                 // pressed (a recording running) does not look ready.
                 "QPushButton[role=\"danger\"]:disabled { background: %4; color: %2; }"
                 "QPushButton[role=\"stop\"] { background: #444444; color: white; }"
                 "QPushButton[role=\"stop\"]:hover { background: #222222; }"
                 "QPushButton[role=\"dangerOutlined\"] { background: transparent; color: #D9534F; border: 1px solid #D9534F; }"
                 "QPushButton[role=\"dangerOutlined\"]:hover { background: %1; }"
                 "QPushButton[role=\"dangerOutlined\"]:disabled { color: %2; border-color: %2; }"
                 "QPushButton[role=\"rowAction\"] { background: transparent; color: %3; border: none; border-radius: 4px; padding: 0; }"
                 "QPushButton[role=\"rowAction\"]:hover { background: #D9534F; color: white; }")
             .arg(css(Pair{gray(85), gray(20)}), css(DISABLED_TEXT), css(Pair{gray(40), gray(60)}),
                  css(Pair{gray(75), gray(30)}));
    // The small reordering buttons of a list row ("↑", "↓").
    s += QString("QPushButton[role=\"rowMove\"] { background: transparent; color: %1; border: none; border-radius: 4px; padding: 0; }"
                 "QPushButton[role=\"rowMove\"]:hover { background: %2; }")
             .arg(css(Pair{gray(40), gray(60)}), css(Pair{gray(75), gray(30)}));
    // A list row's remove button that is red from the start (the slideshow's
    // photo list, where it stands beside the reordering arrows).
    s += QString("QPushButton[role=\"rowRemove\"] { background: transparent; color: #E74C3C; border: none; border-radius: 4px; padding: 0; }"
                 "QPushButton[role=\"rowRemove\"]:hover { background: %1; }")
             .arg(css(Pair{gray(75), gray(30)}));
    // The AI assistant's entry button, violet to set it apart from the tool's own actions.
    s += "QPushButton[role=\"violet\"] { background: #7C3AED; color: white; border: none; border-radius: 6px; }"
         "QPushButton[role=\"violet\"]:hover { background: #6D28D9; }";

    // Cards and rounded panels.
    s += QString("QFrame[role=\"card\"] { background: %1; border-radius: 12px; }").arg(css(CARD));
    s += QString("QFrame[role=\"panel\"] { background: %1; border-radius: 10px; }").arg(css(FRAME));
    s += QString("QFrame[role=\"welcomeCard\"], QFrame[role=\"box\"] { background: %1; border-radius: 12px; }")
             .arg(css(Pair{gray(90), gray(17)}));
    s += QString("QFrame[role=\"keyBox\"], QFrame[role=\"infoCard\"] { background: %1; border-radius: 8px; }")
             .arg(css(Pair{gray(85), gray(22)}));
    // The strip that shows a running job's progress, with its spinner.
    s += QString("QFrame[role=\"liveStrip\"] { background: %1; border-radius: 10px; }"
                 "QLabel[role=\"spinner\"] { color: %2; }")
             .arg(css(Pair{QColor("#DDE9FF"), QColor("#1A2F4F")}), css(Pair{QColor("#1F6FEB"), QColor("#58A6FF")}));
    // A picture's place before it exists ("sem imagem"), and the rows and
    // choices of saved characters.
    s += QString("QLabel[role=\"thumbBox\"] { background: %1; border-radius: 8px; color: %2; }")
             .arg(css(Pair{gray(82), gray(25)}), TOOLKIT_GRAY.name());
    s += QString("QFrame[role=\"characterRow\"] { background: %1; border-radius: 8px; }").arg(css(Pair{gray(82), gray(22)}));
    s += QString("QPushButton[role=\"listChoice\"] { background: %1; color: %2; border: none; border-radius: 6px;"
                 " text-align: left; padding: 6px 10px; }"
                 "QPushButton[role=\"listChoice\"]:hover { background: %3; }")
             .arg(css(Pair{gray(85), gray(25)}), css(Pair{gray(10), gray(90)}), css(Pair{gray(75), gray(35)}));
    s += "QLabel[role=\"badge\"] { background: #1F6FEB; color: white; border-radius: 13px; }";

    // Text inputs.
    s += line_edit_style();
    s += clear_button_style();
    return s;
}

} // namespace

QString line_edit_style()
{
    // The drop-down's button is drawn by the sheet too: left to the style, it
    // was a square bevelled box over the field's rounded right end.
    return QString("QLineEdit, QPlainTextEdit, QTextEdit, QComboBox, QSpinBox, QDoubleSpinBox {"
                   " background: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: 2px 6px; }"
                   "QComboBox QAbstractItemView { background: %1; color: %2; selection-background-color: %4; }"
                   "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 16px;"
                   " border: none; }"
                   "QComboBox::down-arrow { image: url(:/kortavo/arrow-down-%7.svg); width: 10px; height: 6px; }"
                   "QComboBox::down-arrow:disabled { image: url(:/kortavo/arrow-down-%7-disabled.svg); }"
                   "QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled {"
                   " color: %5; background: %6; }")
        .arg(css(ENTRY), css(TEXT), css(BORDER), css(ACCENT), css(DISABLED_TEXT), css(FRAME), mode_name());
}

QString clear_button_style()
{
    // The style's own clear icon comes from the desktop's icon theme, whose
    // lookup took ~15 ms of the first second.
    return QString("QLineEdit { lineedit-clear-button-icon: url(:/kortavo/clear-%1.svg); }").arg(mode_name());
}

QColor gray(int level)
{
    const int v = static_cast<int>(std::lround(level * 255.0 / 100.0));
    return QColor(v, v, v);
}

namespace {

// The mode, the style and the palette; false when there is no application yet.
bool set_palette(const QString &setting)
{
    g_setting = (setting == "light" || setting == "system") ? setting : QStringLiteral("dark");
    if (g_setting == "system")
        g_dark = system_prefers_dark();
    else
        g_dark = g_setting == "dark";
    if (!qApp)
        return false;
    system_prefers_dark(); // remember the platform's palette before replacing it
    // Installed once: with the style sheet in force the application's style
    // is the sheet's wrapper around it, and setting a style again would
    // polish every widget once more.
    static QPointer<AppStyle> installed;
    if (!installed) {
        if (QStyle *fusion = QStyleFactory::create("Fusion")) {
            installed = new AppStyle(fusion);
            QApplication::setStyle(installed); // the application owns it from here
        }
    }
    QApplication::setPalette(build_palette());
    return true;
}

} // namespace

void apply(const QString &setting)
{
    if (!set_palette(setting))
        return;
    g_sheet_applied = false; // built again for the new mode
    apply_style_sheet();
    Q_EMIT notifier()->changed();
}

void apply_palette(const QString &setting)
{
    if (!set_palette(setting))
        return;
    if (g_sheet_applied) {
        g_sheet_applied = false;
        qApp->setStyleSheet(QString());
    }
    Q_EMIT notifier()->changed();
}

void apply_style_sheet()
{
    if (g_sheet_applied || !qApp)
        return;
    g_sheet_applied = true;
    qApp->setStyleSheet(build_style_sheet());
}

bool style_sheet_applied()
{
    return g_sheet_applied;
}

void set_text_colour(QWidget *widget, const Pair &colour)
{
    auto paint = [widget, colour] {
        QPalette p = widget->palette();
        p.setColor(QPalette::WindowText, pick(colour));
        widget->setPalette(p);
    };
    paint();
    QObject::connect(notifier(), &Notifier::changed, widget, paint);
}

void fill_rounded(QPainter &painter, const QRect &rect, const QColor &colour, int radius)
{
    // The outline the style sheet draws a rounded background along: four
    // quarter arcs joined by straight edges, the radius held to half the
    // shorter side.
    const QRectF r(rect);
    const qreal rx = std::min<qreal>(radius, r.width() / 2), ry = std::min<qreal>(radius, r.height() / 2);
    QPainterPath path;
    path.moveTo(r.x() + rx, r.y());
    path.lineTo(r.right() - rx, r.y());
    path.arcTo(r.right() - 2 * rx, r.y(), 2 * rx, 2 * ry, 90, -90);
    path.lineTo(r.right(), r.bottom() - ry);
    path.arcTo(r.right() - 2 * rx, r.bottom() - 2 * ry, 2 * rx, 2 * ry, 0, -90);
    path.lineTo(r.x() + rx, r.bottom());
    path.arcTo(r.x(), r.bottom() - 2 * ry, 2 * rx, 2 * ry, 270, -90);
    path.lineTo(r.x(), r.y() + ry);
    path.arcTo(r.x(), r.y(), 2 * rx, 2 * ry, 180, -90);
    path.closeSubpath();
    const bool antialiased = painter.testRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, colour);
    painter.setRenderHint(QPainter::Antialiasing, antialiased);
}

QString current_setting()
{
    return g_setting;
}

bool is_dark()
{
    return g_dark;
}

QColor pick(const Pair &pair)
{
    return g_dark ? pair.dark : pair.light;
}

QColor status_colour(const QString &name)
{
    if (name == "green")
        return QColor("#27AE60");
    if (name == "red")
        return QColor("#E74C3C");
    if (name == "orange")
        return QColor("#E67E22");
    return TOOLKIT_GRAY;
}

QColor muted_colour()
{
    return TOOLKIT_GRAY;
}

QFont font(int pixel_size, bool bold)
{
    QFont f = QApplication::font();
    f.setPixelSize(pixel_size);
    f.setBold(bold);
    return f;
}

namespace {

// Named after the colour emoji font's files, as fontconfig lists them: their
// paths, sizes and modification times change with each release of the font.
// Found without a font engine, which would load the whole font.
QString emoji_font_stamp()
{
    QStringList files;
    if (FcPattern *pattern = FcPatternCreate()) {
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>("Noto Color Emoji"));
        if (FcObjectSet *objects = FcObjectSetBuild(FC_FILE, nullptr)) {
            if (FcFontSet *set = FcFontList(nullptr, pattern, objects)) {
                for (int i = 0; i < set->nfont; ++i) {
                    FcChar8 *file = nullptr;
                    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch && file)
                        files << QString::fromUtf8(reinterpret_cast<const char *>(file));
                }
                FcFontSetDestroy(set);
            }
            FcObjectSetDestroy(objects);
        }
        FcPatternDestroy(pattern);
    }
    files.sort();
    QCryptographicHash digest(QCryptographicHash::Sha1);
    for (const QString &file : files) {
        struct stat st {};
        const QByteArray path = file.toUtf8();
        digest.addData(path);
        if (::stat(path.constData(), &st) == 0)
            digest.addData(QByteArray::number(qint64(st.st_size)) + ' ' + QByteArray::number(qint64(st.st_mtime)));
    }
    digest.addData(QByteArrayView(QT_VERSION_STR));
    return QString::fromLatin1(digest.result().toHex().left(16));
}

EmojiCache &emoji_cache()
{
    static EmojiCache cache(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/kortavo",
                            emoji_font_stamp());
    return cache;
}

QImage draw_emoji(const QString &emoji, int pixel_size, qreal dpr)
{
    const int side = static_cast<int>(std::ceil(pixel_size * 1.25));
    QImage image(QSize(side, side) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QFont f("Noto Color Emoji");
    f.setPixelSize(pixel_size);
    painter.setFont(f);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Qt 6.4 does not compose keycaps ("1️⃣" comes out as "1" beside an empty
    // key): the empty key is drawn and the character set on it.
    const QList<uint> codes = emoji.toUcs4();
    if (codes.size() == 3 && codes[1] == 0xFE0F && codes[2] == 0x20E3) {
        painter.drawText(QRect(0, 0, side, side), Qt::AlignCenter, QString(QChar(0x20E3)));
        QFont digit = font(static_cast<int>(pixel_size * 0.7), true);
        painter.setFont(digit);
        painter.setPen(Qt::white);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.drawText(QRect(0, 0, side, side), Qt::AlignCenter, QString::fromUcs4(reinterpret_cast<const char32_t *>(codes.constData()), 1));
        return image;
    }
    painter.drawText(QRect(0, 0, side, side), Qt::AlignCenter, emoji);
    return image;
}

} // namespace

void preload_emoji_pictures()
{
    emoji_cache().preload();
}

QPixmap emoji_pixmap(const QString &emoji, int pixel_size)
{
    const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    const QString key = emoji + '|' + QString::number(pixel_size) + '|' + QString::number(dpr);
    EmojiCache &cache = emoji_cache();
    const QImage image = cache.get(key, [&] { return draw_emoji(emoji, pixel_size, dpr); });
    // New pictures are written once the burst of a screen's construction is
    // over, in one file write.
    static bool save_pending = false;
    if (cache.dirty() && !save_pending && qApp) {
        save_pending = true;
        QTimer::singleShot(2000, qApp, [] {
            save_pending = false;
            emoji_cache().save();
        });
    }
    return QPixmap::fromImage(image);
}

QIcon emoji_icon(const QString &emoji, int pixel_size)
{
    return QIcon(emoji_pixmap(emoji, pixel_size));
}

namespace {

bool is_emoji_code(char32_t c)
{
    return c == 0x200D || c == 0xFE0F || c == 0x20E3 || (c >= 0x2300 && c <= 0x23FF)
           || (c >= 0x2460 && c <= 0x27BF) || (c >= 0x2900 && c <= 0x297F) || (c >= 0x2B00 && c <= 0x2BFF)
           || (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0xE0020 && c <= 0xE007F);
}

} // namespace

QString rich_emoji(const QString &text)
{
    QString out;
    QString run;
    auto flush = [&] {
        if (!run.isEmpty())
            out += "<span style=\"font-family:'Noto Color Emoji'\">" + run + "</span>";
        run.clear();
    };
    const QList<uint> codes = text.toUcs4();
    for (qsizetype i = 0; i < codes.size(); ++i) {
        const uint c = codes[i];
        const QString ch = QString::fromUcs4(reinterpret_cast<const char32_t *>(&c), 1);
        // A text character followed by the emoji presentation selector (ℹ️) is an emoji too.
        if (is_emoji_code(c) || (i + 1 < codes.size() && codes[i + 1] == 0xFE0F)) {
            run += ch;
        } else {
            flush();
            if (c == '\n')
                out += "<br>";
            else
                out += ch.toHtmlEscaped();
        }
    }
    flush();
    return out;
}

Notifier *notifier()
{
    static Notifier n;
    return &n;
}

} // namespace theme
