#include "ui/sidebar.h"

#include "ui/catalog.h"
#include "ui/theme.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

namespace {

// An entry's side padding, and the gap between its icon and its text (Qt's
// own gap for a push button's icon).
constexpr int NAV_PADDING = 6;
constexpr int NAV_ICON_GAP = 4;

} // namespace

NavButton::NavButton(const QString &text, QWidget *parent) : QPushButton(text, parent)
{
    setAttribute(Qt::WA_Hover);
    setProperty("active", false);
}

void NavButton::set_active(bool active)
{
    if (is_active() == active)
        return;
    setProperty("active", active);
    update();
}

bool NavButton::is_active() const
{
    return property("active").toBool();
}

QSize NavButton::sizeHint() const
{
    // Worked out directly rather than through the style: the padding, the
    // icon, the gap and the text, as a flat push button with left-aligned
    // text measures. The widest entry sets how wide the list is.
    if (!hint_.isValid()) {
        const QSize text = fontMetrics().size(Qt::TextShowMnemonic, this->text());
        const QSize icon = iconSize();
        hint_ = QSize(2 * NAV_PADDING + icon.width() + NAV_ICON_GAP + text.width(), std::max(icon.height(), text.height()));
    }
    return hint_;
}

QSize NavButton::minimumSizeHint() const
{
    return sizeHint();
}

void NavButton::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        hint_ = QSize();
    QPushButton::changeEvent(event);
}

void NavButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (is_active())
        theme::fill_rounded(painter, rect(), theme::pick(theme::NAV_ACTIVE), RADIUS);
    else if (underMouse())
        theme::fill_rounded(painter, rect(), theme::pick(theme::NAV_HOVER), RADIUS);

    // The icon at the left of the padded area, centred in height, and the
    // text 4 pixels after it.
    const QRect contents = rect().adjusted(NAV_PADDING, 0, -NAV_PADDING, 0);
    const QPixmap pixmap = icon().pixmap(iconSize(), devicePixelRatioF(), hasFocus() ? QIcon::Active : QIcon::Normal);
    const QSize picture = pixmap.deviceIndependentSize().toSize();
    const QRect icon_rect(contents.x(), contents.y() + (contents.height() - picture.height()) / 2, picture.width(),
                          picture.height());
    painter.drawPixmap(icon_rect, pixmap);
    QRect text_rect = contents;
    text_rect.setLeft(icon_rect.right() + 1 + NAV_ICON_GAP);
    painter.setPen(theme::pick(theme::NAV_TEXT));
    painter.drawText(text_rect, Qt::TextShowMnemonic | Qt::AlignVCenter | Qt::AlignLeft, text());

    if (hasFocus()) {
        // The style's focus frame, which it draws only after keyboard moves.
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = contents;
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

Sidebar::Sidebar(QWidget *parent, std::function<void(const QString &)> navigate)
    : QFrame(parent), navigate_(std::move(navigate))
{
    // The sidebar draws its background, and its headings and search field
    // carry their own colours and style: it is on screen before the
    // application style sheet is in force.
    connect(theme::notifier(), &theme::Notifier::changed, this, qOverload<>(&QWidget::update));
    setFixedWidth(220);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 16, 10, 10);
    layout->setSpacing(6);

    auto *name = new QLabel("Kortavo", this);
    name->setFont(theme::font(17, true));
    layout->addWidget(name);

    search_ = new QLineEdit(this);
    search_->setObjectName("sidebarSearch");
    search_->setFixedHeight(32);
    search_->setFont(theme::font(12));
    search_->setPlaceholderText("🔍  Buscar ferramenta...");
    search_->setAccessibleName("Buscar ferramenta");
    restyle_search();
    connect(theme::notifier(), &theme::Notifier::changed, this, &Sidebar::restyle_search);
    connect(search_, &QLineEdit::textChanged, this, &Sidebar::apply_search);
    layout->addWidget(search_);

    const auto &home = catalog::HOME_ITEM();
    layout->addWidget(make_entry(this, home.view_id, home.icon, home.label, 36));

    const auto area = widgets::vertical_scroll(this);
    QScrollArea *scroll = area.scroll;
    QWidget *list = area.body;
    QVBoxLayout *list_layout = area.layout;
    list_layout->setContentsMargins(0, 4, 0, 4);
    list_layout->setSpacing(2);

    for (const auto &section : catalog::SECTIONS()) {
        auto *heading = new QLabel(section.heading, list);
        theme::set_text_colour(heading, theme::SECTION_HEADING);
        heading->setFont(theme::font(10, true));
        heading->setContentsMargins(6, 10, 0, 2);
        list_layout->addWidget(heading);
        Heading h{heading, {}};
        for (const auto &item : section.items) {
            NavButton *b = make_entry(list, item.view_id, item.icon, item.label, 34);
            list_layout->addWidget(b);
            h.rows.push_back(rows_.size());
            rows_.push_back({b, &item, {}});
        }
        headings_.push_back(h);
    }
    empty_ = widgets::muted_label("Nenhuma ferramenta encontrada", 11, list);
    theme::set_text_colour(empty_, theme::MUTED);
    empty_->setContentsMargins(6, 10, 0, 0);
    empty_->hide();
    list_layout->addWidget(empty_);
    list_layout->addStretch(1);
    layout->addWidget(scroll, 1);

    layout->addWidget(widgets::separator(this));
    for (const auto &item : catalog::BOTTOM_ITEMS())
        layout->addWidget(make_entry(this, item.view_id, item.icon, item.label, 34));
}

void Sidebar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), theme::pick(theme::FRAME));
}

QString Sidebar::entry_text(const QString &icon, const QString &label)
{
    return "  " + icon + "  " + label;
}

NavButton *Sidebar::make_entry(QWidget *parent, const QString &view_id, const QString &icon, const QString &label, int height)
{
    // The icon is drawn with the colour emoji font; the button's text keeps the
    // label, and its accessible name the whole entry text.
    auto *b = new NavButton("  " + label, parent);
    b->setAccessibleName(entry_text(icon, label));
    b->setIcon(theme::emoji_icon(icon, 16));
    b->setIconSize(NavButton::ICON_SIZE);
    b->setFixedHeight(height);
    b->setFont(theme::font(12));
    b->setCursor(Qt::PointingHandCursor);
    connect(b, &QPushButton::clicked, this, [this, view_id] {
        if (navigate_)
            navigate_(view_id);
    });
    buttons_.insert(view_id, b);
    return b;
}

void Sidebar::apply_search()
{
    const QString query = search_->text();
    const bool empty_query = catalog::_norm(query.trimmed()).isEmpty();
    bool any = false;
    // Hidden first, shown in catalogue order, so the list never flickers
    // through a half-filtered layout.
    empty_->hide();
    if (!rows_.isEmpty() && rows_.front().search_text.isEmpty())
        for (Row &row : rows_)
            row.search_text = catalog::search_text(*row.item);
    for (const Heading &h : headings_) {
        bool section_has = false;
        for (int r : h.rows) {
            const bool match = catalog::matches(rows_[r].search_text, query);
            rows_[r].button->setVisible(match);
            section_has = section_has || match;
        }
        h.label->setVisible(section_has);
        any = any || section_has;
    }
    if (!empty_query && !any)
        empty_->show();
}

void Sidebar::enable_clear_button()
{
    clear_button_ = true;
    restyle_search();
}

void Sidebar::restyle_search()
{
    QString sheet = theme::line_edit_style();
    if (clear_button_)
        sheet += theme::clear_button_style();
    search_->setStyleSheet(sheet);
    if (clear_button_) {
        // The field takes its clear icon from the style when the button is
        // made, and keeps it: made again for the mode in force.
        search_->setClearButtonEnabled(false);
        search_->setClearButtonEnabled(true);
    }
}

void Sidebar::set_active(const QString &view_id)
{
    for (auto it = buttons_.cbegin(); it != buttons_.cend(); ++it)
        it.value()->set_active(it.key() == view_id);
}

QVector<QLabel *> Sidebar::headings() const
{
    QVector<QLabel *> out;
    for (const Heading &h : headings_)
        out.push_back(h.label);
    return out;
}
