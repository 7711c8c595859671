/*
 * Shows the history as painted rows and turns mouse events into open and reveal requests. The
 * model holds the items, the delegate paints them, and the list tracks which button is under the
 * pointer and which was pressed. Painting and hit testing take their rectangles from the same
 * helper functions, so a button reacts exactly where it is drawn. Mouse handlers update hover_ and
 * pressed_ and ask for a repaint, and the delegate reads both to choose each button's look.
 */
#include "ui/history_list.h"

#include "ui/theme.h"

#include <QAbstractListModel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>

namespace {

const theme::Pair ROW_BG{theme::gray(88), theme::gray(20)};
const theme::Pair LABEL_PRESENT{theme::gray(10), theme::gray(90)};
const theme::Pair LABEL_GONE{theme::gray(50), theme::gray(50)};

constexpr int GAP = 4;      // between rows
constexpr int PAD_X = 14;   // text inset
constexpr int RADIUS = 8;
constexpr int OPEN_W = 70, REVEAL_W = 36, BUTTON_H = 30, BUTTON_GAP = 6, RIGHT_PAD = 10;

QRect row_rect(const QRect &cell)
{
    // Each row gives up half the gap at the top and half at the bottom: a 56-pixel cell holds a
    // 52-pixel panel, and neighbouring panels stand 4 apart.
    return cell.adjusted(0, GAP / 2, 0, -GAP / 2);
}

QRect reveal_rect(const QRect &row)
{
    // right() is the last pixel inside the rectangle, hence the + 1. In a row from x = 0 to 399
    // the button starts at 399 - 10 - 36 + 1 = 354 and ends at 389, leaving 10 pixels free.
    return QRect(row.right() - RIGHT_PAD - REVEAL_W + 1, row.center().y() - BUTTON_H / 2 + 1, REVEAL_W, BUTTON_H);
}

QRect open_rect(const QRect &row)
{
    const QRect reveal = reveal_rect(row);
    // Placed from the reveal button, so moving that one moves both: with reveal at 354, this one
    // starts at 354 - 6 - 70 = 278.
    return QRect(reveal.left() - BUTTON_GAP - OPEN_W, reveal.top(), OPEN_W, BUTTON_H);
}

} // namespace

class HistoryList::Model : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // A flat list: rows exist only under the invalid root index, and a row has no children of its
    // own.
    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : int(items.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= items.size())
            return {};
        if (role == Qt::DisplayRole)
            return items[index.row()].entry.label;
        // The whole path on hover; escaped, since paths come from outside and
        // a tool tip would otherwise read "<b>" in a name as markup.
        if (role == Qt::ToolTipRole)
            return "<span>" + items[index.row()].entry.path.toHtmlEscaped() + "</span>";
        return {};
    }
    void reset(QVector<Item> fresh)
    {
        // The reset pair tells the view to drop its indexes and layout; swapping the items without
        // it would leave the view working with the old row count.
        beginResetModel();
        items = std::move(fresh);
        endResetModel();
    }

    QVector<Item> items;
};

class HistoryList::Delegate : public QStyledItemDelegate {
public:
    explicit Delegate(HistoryList *list) : QStyledItemDelegate(list), list_(list) {}

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        return QSize(200, ROW_HEIGHT);
    }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const int row = index.row();
        if (row < 0 || row >= list_->count())
            return;
        const Item &item = list_->item(row);
        const QRect r = row_rect(option.rect);

        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        p->setPen(Qt::NoPen);
        p->setBrush(theme::pick(ROW_BG));
        p->drawRoundedRect(r, RADIUS, RADIUS);

        // Text stops 10 pixels before the open button, or at the right inset when the row has no
        // buttons. In a row from 0 to 399 that gives widths of 268 - 14 = 254 and 385 - 14 = 371.
        // A very narrow row is held at zero.
        const int text_right = item.exists ? open_rect(r).left() - 10 : r.right() - PAD_X;
        const int text_w = std::max(0, text_right - r.left() - PAD_X);
        const QFont label_font = theme::font(12, true);
        const QFont meta_font = theme::font(10);
        const QFontMetrics label_fm(label_font), meta_fm(meta_font);
        // Both lines and the 3 pixels between them are centred as one block, so the text stays in
        // the middle whatever the font heights.
        const int block = label_fm.height() + 3 + meta_fm.height();
        const int top = r.top() + (r.height() - block) / 2;

        p->setFont(label_font);
        p->setPen(theme::pick(item.exists ? LABEL_PRESENT : LABEL_GONE));
        p->drawText(QRect(r.left() + PAD_X, top, text_w, label_fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    label_fm.elidedText(list_->label_text(row), Qt::ElideMiddle, text_w));
        p->setFont(meta_font);
        p->setPen(theme::status_colour("gray"));
        p->drawText(QRect(r.left() + PAD_X, top + label_fm.height() + 3, text_w, meta_fm.height()),
                    Qt::AlignLeft | Qt::AlignVCenter, meta_fm.elidedText(list_->meta_text(row), Qt::ElideRight, text_w));
        p->restore();

        if (item.exists) {
            draw_button(p, list_->open_look_, open_rect(r), "▶ Abrir", QIcon(), {row, Part::Open});
            draw_button(p, list_->reveal_look_, reveal_rect(r), QString(), theme::emoji_icon("📂", 18), {row, Part::Reveal});
        }
    }

private:
    void draw_button(QPainter *p, QPushButton *look, const QRect &rect, const QString &text, const QIcon &icon,
                     const Hit &hit) const
    {
        QStyleOptionButton opt;
        // Takes palette, font metrics and direction from the hidden button. Its own state says
        // nothing about the painted one, so the state flags are set by hand below.
        opt.initFrom(look);
        opt.rect = rect;
        opt.text = text;
        opt.icon = icon;
        opt.iconSize = QSize(20, 20);
        opt.state |= QStyle::State_Enabled | QStyle::State_Raised;
        opt.state &= ~QStyle::State_HasFocus;
        if (list_->hover_ == hit)
            opt.state |= QStyle::State_MouseOver;
        // Sunken only while the pointer is still on the pressed part: dragging off lifts the
        // button, and dragging back pushes it in again.
        if (list_->pressed_ == hit && list_->hover_ == hit)
            opt.state |= QStyle::State_Sunken;
        p->save();
        p->setFont(look->font());
        // The hidden button is passed as the widget so that style sheet rules, including those on
        // its "role" property, apply to the painted one.
        look->style()->drawControl(QStyle::CE_PushButton, &opt, p, look);
        p->restore();
    }

    HistoryList *list_;
};

HistoryList::HistoryList(QWidget *parent) : QListView(parent)
{
    model_ = new Model(this);
    setModel(model_);
    setItemDelegate(new Delegate(this));
    // Lets the view measure one row for all, which holds because sizeHint() is the same for every
    // row.
    setUniformItemSizes(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(24);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setSpacing(0);
    // The rounded panel behind the list shows through.
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // Without tracking, move events arrive only while a mouse button is held, and hovering would
    // not be noticed.
    viewport()->setMouseTracking(true);

    open_look_ = new QPushButton(this);
    open_look_->setFont(theme::font(12));
    open_look_->hide();
    reveal_look_ = new QPushButton(this);
    reveal_look_->setProperty("role", "back"); // transparent, gray text, gray hover
    reveal_look_->setFont(theme::font(12));
    reveal_look_->hide();
    // Row colours are picked during painting, so a repaint is enough to bring them up to date.
    connect(theme::notifier(), &theme::Notifier::changed, viewport(), qOverload<>(&QWidget::update));
}

HistoryList::~HistoryList() = default;

void HistoryList::set_items(QVector<Item> items)
{
    // Hits are stored as row numbers, which would point at other entries once the items are
    // replaced.
    hover_ = pressed_ = Hit{};
    viewport()->unsetCursor();
    model_->reset(std::move(items));
}

int HistoryList::count() const
{
    return int(model_->items.size());
}

const HistoryList::Item &HistoryList::item(int row) const
{
    // The row is not checked here; callers must pass one from 0 to count() - 1.
    return model_->items.at(row);
}

QString HistoryList::label_text(int row) const
{
    // One painted line: a label with line breaks would be clipped.
    return item(row).entry.label.simplified();
}

QString HistoryList::meta_text(int row) const
{
    const Item &it = item(row);
    QString meta = it.entry.tool + "  •  " + it.entry.date;
    if (!it.exists)
        meta += "  •  (arquivo movido/apagado)";
    return meta;
}

QRect HistoryList::part_rect(int row, Part part) const
{
    // The range is tested before item(row) is read, so the order of these conditions matters.
    if (row < 0 || row >= count() || !item(row).exists || part == Part::None)
        return {};
    // visualRect() already includes the scroll offset, so the result can be compared directly with
    // mouse positions in the viewport.
    const QRect r = row_rect(visualRect(model_->index(row)));
    return part == Part::Open ? open_rect(r) : reveal_rect(r);
}

HistoryList::Hit HistoryList::hit_at(const QPoint &pos) const
{
    const QModelIndex index = indexAt(pos);
    if (!index.isValid())
        return {};
    // A row whose file is gone has empty rectangles, which contain no point, so it always ends as
    // Part::None. A position outside every row gives row -1 instead.
    for (Part part : {Part::Open, Part::Reveal})
        if (part_rect(index.row(), part).contains(pos))
            return {index.row(), part};
    return {index.row(), Part::None};
}

void HistoryList::set_hover(Hit hit)
{
    // Moves within the same part stop here, without a cursor change or repaint.
    if (hit == hover_)
        return;
    hover_ = hit;
    if (hit.part == Part::None)
        viewport()->unsetCursor();
    else
        viewport()->setCursor(Qt::PointingHandCursor);
    viewport()->update();
}

void HistoryList::mouseMoveEvent(QMouseEvent *event)
{
    set_hover(hit_at(event->position().toPoint()));
    QListView::mouseMoveEvent(event);
}

void HistoryList::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        pressed_ = hit_at(event->position().toPoint());
        // Set here as well, since the sunken look needs hover_ and pressed_ to be equal, even when
        // no move event came first.
        hover_ = pressed_;
        viewport()->update();
    }
    QListView::mousePressEvent(event);
}

void HistoryList::mouseReleaseEvent(QMouseEvent *event)
{
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    const Hit hit = hit_at(event->position().toPoint());
    // Copied and cleared before the checks below, so that a release anywhere ends the press.
    const Hit pressed = pressed_;
    pressed_ = Hit{};
    viewport()->update();
    // A click counts only when the button is released on the same part of the same row where it
    // went down.
    if (hit.part == Part::None || !(hit == pressed))
        return;
    // A copy, not a reference: a slot may call set_items() and replace the entry while the signal
    // is still being handled.
    const QString path = item(hit.row).entry.path;
    if (hit.part == Part::Open)
        Q_EMIT open_requested(path);
    else
        Q_EMIT reveal_requested(path);
}

void HistoryList::leaveEvent(QEvent *event)
{
    set_hover(Hit{});
    QListView::leaveEvent(event);
}
