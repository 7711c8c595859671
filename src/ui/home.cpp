#include "ui/home.h"

#include "ui/catalog.h"
#include "ui/theme.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

constexpr const char *CARD_ID = "kortavoCardViewId";
constexpr int CARD_HEIGHT = 120;

// A card's description, drawn exactly as the word-wrapped label it is, but
// without a height that follows the width: the card has a fixed height and
// the text is top-aligned, so the label may simply take the room below the
// name. Laying out every description again for each width the scroll area
// and the grids ask about was a large share of the work before the first
// window. The widths stay the label's own, so the columns share space as
// before.
class CardDescription : public QLabel {
public:
    using QLabel::QLabel;
    bool hasHeightForWidth() const override { return false; }
    QSize sizeHint() const override { return {QLabel::sizeHint().width(), CARD_HEIGHT}; }
    QSize minimumSizeHint() const override { return {QLabel::minimumSizeHint().width(), 0}; }
};

} // namespace

HomeView::HomeView(QWidget *parent, std::function<void(const QString &)> navigate)
    : View(parent), navigate_(std::move(navigate))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 8);
    layout->setSpacing(4);

    auto *title = new QLabel("Ferramentas", this);
    title->setFont(theme::font(26, true));
    layout->addWidget(title);
    layout->addWidget(widgets::muted_label("Selecione uma ferramenta para começar", 13, this));
    layout->addSpacing(8);

    const auto area = widgets::vertical_scroll(this);
    QScrollArea *scroll = area.scroll;
    QWidget *body = area.body;
    QVBoxLayout *body_layout = area.layout;
    body_layout->setContentsMargins(0, 0, 8, 12);
    body_layout->setSpacing(6);

    for (const auto &category : catalog::CATEGORIES()) {
        body_layout->addWidget(make_heading(body, category.heading));
        auto *grid_host = new QWidget(body);
        auto *grid = new QGridLayout(grid_host);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setSpacing(0);
        for (int c = 0; c < catalog::COLUMNS; ++c)
            grid->setColumnStretch(c, 1);
        for (int i = 0; i < category.cards.size(); ++i) {
            const auto &card = category.cards[i];
            grid->addWidget(make_card(grid_host, card.view_id, card.icon, card.name, card.description), i / catalog::COLUMNS,
                            i % catalog::COLUMNS);
        }
        body_layout->addWidget(grid_host);
    }
    body_layout->addStretch(1);
    layout->addWidget(scroll, 1);
}

// "🎙️ Áudio & Voz" as the emoji's picture beside a plain label: a rich-text
// label would lay out a text document and draw the emoji through the colour
// font (decoding its PNG glyphs), a large part of the work before the first
// window for seven headings.
QWidget *HomeView::make_heading(QWidget *parent, const QString &heading)
{
    const qsizetype space = heading.indexOf(' ');
    const QString emoji = space > 0 ? heading.left(space) : QString();
    const QString text = space > 0 ? heading.mid(space + 1) : heading;
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(6, 12, 0, 2);
    layout->setSpacing(6);
    if (!emoji.isEmpty()) {
        auto *icon = new QLabel(row);
        icon->setPixmap(theme::emoji_pixmap(emoji, 16));
        layout->addWidget(icon);
    }
    auto *label = new QLabel(text, row);
    label->setFont(theme::font(15, true));
    layout->addWidget(label, 1);
    return row;
}

QWidget *HomeView::make_card(QWidget *parent, const QString &view_id, const QString &icon, const QString &name,
                            const QString &description)
{
    // The 6-pixel gap around each card is the outer frame's margin.
    auto *cell = new QWidget(parent);
    auto *cell_layout = new QVBoxLayout(cell);
    cell_layout->setContentsMargins(6, 6, 6, 6);

    auto *card = new QFrame(cell);
    card->setProperty("role", "card");
    card->setFixedHeight(CARD_HEIGHT);
    card->setMinimumWidth(150);
    cell_layout->addWidget(card);

    auto *inner = new QVBoxLayout(card);
    inner->setContentsMargins(14, 12, 14, 12);
    inner->setSpacing(6);
    auto *top = new QHBoxLayout;
    top->setSpacing(8);
    auto *icon_label = new QLabel(card);
    icon_label->setPixmap(theme::emoji_pixmap(icon, 22));
    top->addWidget(icon_label);
    auto *name_label = new QLabel(name, card);
    name_label->setFont(theme::font(13, true));
    top->addWidget(name_label, 1);
    inner->addLayout(top);
    auto *desc = new CardDescription(description, card);
    desc->setProperty("role", "muted");
    desc->setFont(theme::font(11));
    desc->setWordWrap(true);
    desc->setMaximumWidth(180);
    desc->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    inner->addWidget(desc);
    inner->addStretch(1);

    // Every part of the card answers a click the same way.
    for (QWidget *w : {static_cast<QWidget *>(card), static_cast<QWidget *>(icon_label), static_cast<QWidget *>(name_label),
                       static_cast<QWidget *>(desc)}) {
        w->setCursor(Qt::PointingHandCursor);
        w->setProperty(CARD_ID, view_id);
        w->installEventFilter(this);
    }
    cards_.insert(view_id, card);
    return cell;
}

bool HomeView::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const QVariant id = watched->property(CARD_ID);
        if (mouse->button() == Qt::LeftButton && id.isValid() && navigate_) {
            navigate_(id.toString());
            return true;
        }
    }
    return View::eventFilter(watched, event);
}

QFrame *HomeView::card(const QString &view_id) const
{
    return cards_.value(view_id);
}
