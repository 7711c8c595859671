/*
 * Builds the home screen: a title over a scrolling column where each catalogue category gives one
 * heading and one grid of cards. Cards and headings paint themselves into rectangles computed from
 * the constants below. A card does not act on clicks: HomeView stores the view id on it as a
 * property, watches it through an event filter and hands the id to the navigate callback on a
 * left-button release. The card caches its row height and cut name until its fonts or width
 * change.
 */
#include "ui/home.h"

#include "ui/catalog.h"
#include "ui/theme.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"

#include <QEvent>
#include <QGridLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr const char *CARD_ID = "kortavoCardViewId";

// The card's parts, placed as the labels of a padded row and column were:
// a 14-pixel side margin and 12 at the top, the 22-pixel emoji's picture with
// the bold name 8 pixels beside it, the description 6 pixels below, at most
// 180 wide, top-aligned and wrapped.
constexpr int CARD_SIDE = 14, CARD_TOP = 12, CARD_ICON_GAP = 8, CARD_ROW_GAP = 6, CARD_DESCRIPTION_WIDTH = 180;
constexpr int CARD_ICON_SIZE = 22, CARD_MIN_WIDTH = 150;
// The heading's emoji sits 6 pixels in, with its label 6 pixels beside it,
// 12 pixels below the cards above and 2 above its own.
constexpr int HEADING_SIDE = 6, HEADING_TOP = 12, HEADING_BOTTOM = 2, HEADING_GAP = 6, HEADING_ICON_SIZE = 16;

QFont card_name_font()
{
    return theme::font(13, true);
}

QFont card_description_font()
{
    return theme::font(11);
}

QFont heading_font()
{
    return theme::font(15, true);
}

} // namespace

// ---------------------------------------------------------------- HomeCard

HomeCard::HomeCard(QWidget *parent, const QString &icon, const QString &name, const QString &description)
    : QFrame(parent), icon_(theme::emoji_pixmap(icon, CARD_ICON_SIZE)), name_(name), description_(description)
{
    setFixedHeight(HEIGHT);
    setMinimumWidth(CARD_MIN_WIDTH);
    setCursor(Qt::PointingHandCursor);
    // The texts are painted rather than held in labels, so assistive tools learn them from these
    // two properties.
    setAccessibleName(name);
    setAccessibleDescription(description);
}

int HomeCard::row_height() const
{
    // The taller of picture and bold name sets the row, so neither is cut. A negative value means
    // not measured yet.
    if (row_height_ < 0)
        row_height_ = std::max(icon_.deviceIndependentSize().toSize().height(), QFontMetrics(card_name_font()).height());
    return row_height_;
}

QRect HomeCard::icon_rect() const
{
    // A pixmap for a dense screen holds more pixels than it covers, so the layout uses its
    // device-independent size. The picture is centred: 22 high in a 26-pixel row, it starts at 12
    // + 2 = 14.
    const QSize icon = icon_.deviceIndependentSize().toSize();
    return {CARD_SIDE, CARD_TOP + (row_height() - icon.height()) / 2, icon.width(), icon.height()};
}

QRect HomeCard::name_rect() const
{
    // With a picture 22 wide, the name starts at 14 + 22 + 8 = 44, and a 200-pixel card leaves it
    // 200 - 14 - 44 = 142. A card too narrow gives 0, not a negative width.
    const int x = CARD_SIDE + icon_.deviceIndependentSize().toSize().width() + CARD_ICON_GAP;
    return {x, CARD_TOP, std::max(0, width() - CARD_SIDE - x), row_height()};
}

QRect HomeCard::description_rect() const
{
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. With a 22-pixel row the
    // name covers 12 to 33, so the description starts at 40 and has 120 - 12 - 40 = 68 pixels. Its
    // width is 122 on a 150-pixel card and stops growing at 180.
    const int top = name_rect().bottom() + 1 + CARD_ROW_GAP;
    return {CARD_SIDE, top, std::clamp(width() - 2 * CARD_SIDE, 0, CARD_DESCRIPTION_WIDTH),
            std::max(0, HEIGHT - CARD_TOP - top)};
}

QString HomeCard::shown_name() const
{
    const int width = name_rect().width();
    // name_rect() gives no width below 0, so the -1 set at the start and by changeEvent() cannot
    // match and forces a fresh cut.
    if (width != shown_width_) {
        shown_name_ = QFontMetrics(card_name_font()).elidedText(name_, Qt::ElideRight, width);
        shown_width_ = width;
    }
    return shown_name_;
}

bool HomeCard::event(QEvent *event)
{
    // Worked out when asked for: measuring every card's name while the window
    // is built would slow its start.
    if (event->type() == QEvent::ToolTip) {
        // A name drawn whole needs no tooltip; one still open from a neighbouring card is closed
        // instead.
        if (shown_name() != name_)
            QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), name_, this);
        else
            QToolTip::hideText();
        return true;
    }
    return QFrame::event(event);
}

void HomeCard::changeEvent(QEvent *event)
{
    // The card's fonts follow the application's.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange) {
        // Marks both measurements as out of date; the next paint or tooltip takes them again with
        // the new fonts.
        row_height_ = -1;
        shown_width_ = -1;
    }
    QFrame::changeEvent(event);
}

QSize HomeCard::sizeHint() const
{
    // The grid shares its width out equally among its four columns; the
    // description's widest line is what the card would like.
    return {2 * CARD_SIDE + CARD_DESCRIPTION_WIDTH, HEIGHT};
}

QSize HomeCard::minimumSizeHint() const
{
    return {CARD_MIN_WIDTH, HEIGHT};
}

void HomeCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    theme::fill_rounded(painter, rect(), theme::pick(theme::CARD), RADIUS);
    const QRect icon = icon_rect();
    painter.drawPixmap(icon.topLeft(), icon_);

    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(card_name_font());
    const QRect name = name_rect();
    // Each clip replaces the one before, so this one does not limit the description. There,
    // wrapped lines past the rectangle are cut off instead of running into the bottom margin.
    painter.setClipRect(name);
    painter.drawText(name, Qt::AlignLeft | Qt::AlignVCenter, shown_name());

    painter.setPen(theme::muted_colour());
    painter.setFont(card_description_font());
    const QRect description = description_rect();
    painter.setClipRect(description);
    painter.drawText(description, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, description_);
}

// ---------------------------------------------------------------- HomeHeading

HomeHeading::HomeHeading(QWidget *parent, const QString &heading) : QWidget(parent)
{
    // Splits at the first space: "🎙️ Áudio & Voz" gives the picture 🎙️ and the text "Áudio & Voz".
    // With no space (-1), or one in front (0), the whole string is text and icon_ stays null.
    const qsizetype space = heading.indexOf(' ');
    text_ = space > 0 ? heading.mid(space + 1) : heading;
    if (space > 0)
        icon_ = theme::emoji_pixmap(heading.left(space), HEADING_ICON_SIZE);
    setAccessibleName(text_);
}

QRect HomeHeading::text_rect() const
{
    const int icon = icon_.isNull() ? 0 : icon_.deviceIndependentSize().toSize().width() + HEADING_GAP;
    const int line = std::max(icon_.isNull() ? 0 : icon_.deviceIndependentSize().toSize().height(), QFontMetrics(heading_font()).height());
    return {HEADING_SIDE + icon, HEADING_TOP, std::max(0, width() - HEADING_SIDE - icon), line};
}

QSize HomeHeading::sizeHint() const
{
    // Takes just the left edge and height from text_rect(); its width follows the widget's current
    // size and would be no use as a hint.
    const QRect text = text_rect();
    return {text.left() + QFontMetrics(heading_font()).horizontalAdvance(text_), HEADING_TOP + text.height() + HEADING_BOTTOM};
}

QSize HomeHeading::minimumSizeHint() const
{
    return sizeHint();
}

void HomeHeading::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect text = text_rect();
    if (!icon_.isNull()) {
        const QSize icon = icon_.deviceIndependentSize().toSize();
        painter.drawPixmap(HEADING_SIDE, text.top() + (text.height() - icon.height()) / 2, icon_);
    }
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(heading_font());
    // No mnemonic flag is passed, so an "&" in the heading is painted as it stands.
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, text_);
}

// ---------------------------------------------------------------- HomeView

HomeView::HomeView(QWidget *parent, std::function<void(const QString &)> navigate)
    : View(parent), navigate_(std::move(navigate))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 8);
    layout->setSpacing(4);

    auto *title = new QLabel("Ferramentas", this);
    title->setFont(theme::font(26, true));
    layout->addWidget(title);
    QLabel *subtitle = widgets::muted_label("Selecione uma ferramenta para começar", 13, this);
    // Its colour is its own too: the home screen is drawn before the style
    // sheet is in force.
    theme::set_text_colour(subtitle, theme::MUTED);
    layout->addWidget(subtitle);
    layout->addSpacing(8);

    const auto area = widgets::vertical_scroll(this);
    QScrollArea *scroll = area.scroll;
    QWidget *body = area.body;
    QVBoxLayout *body_layout = area.layout;
    body_layout->setContentsMargins(0, 0, 8, 12);
    body_layout->setSpacing(6);

    for (const auto &category : catalog::CATEGORIES()) {
        auto *heading = new HomeHeading(body, category.heading);
        headings_.push_back(heading);
        body_layout->addWidget(heading);
        // Each card stands 6 pixels clear of its neighbours and of the edges.
        auto *grid_host = new QWidget(body);
        auto *grid = new QGridLayout(grid_host);
        grid->setContentsMargins(6, 6, 6, 6);
        grid->setSpacing(12);
        // Columns left without a card get their share too, so a short category has cards as wide
        // as a full one.
        for (int c = 0; c < catalog::COLUMNS; ++c)
            grid->setColumnStretch(c, 1);
        for (int i = 0; i < category.cards.size(); ++i) {
            const auto &entry = category.cards[i];
            auto *card = new HomeCard(grid_host, entry.icon, entry.name, entry.description);
            card->setProperty(CARD_ID, entry.view_id);
            card->installEventFilter(this);
            cards_.insert(entry.view_id, card);
            // Fills row by row: with four columns, index 5 goes to row 1, column 1.
            grid->addWidget(card, i / catalog::COLUMNS, i % catalog::COLUMNS);
        }
        body_layout->addWidget(grid_host);
    }
    body_layout->addStretch(1);
    layout->addWidget(scroll, 1);
}

bool HomeView::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const QVariant id = watched->property(CARD_ID);
        // A widget without the property gives an invalid variant, and an empty callback cannot be
        // called; those releases go on to the base class, as do other buttons'.
        if (mouse->button() == Qt::LeftButton && id.isValid() && navigate_) {
            navigate_(id.toString());
            return true;
        }
    }
    return View::eventFilter(watched, event);
}

HomeCard *HomeView::card(const QString &view_id) const
{
    return cards_.value(view_id);
}
