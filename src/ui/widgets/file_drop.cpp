/*
 * Turns dropped files or text into paths and shows a list of paths as rows. The drop zone keeps no
 * paths: it emits what was dropped, or a click. The list likewise only emits the path whose button
 * was pressed; its rows stay as they are until set_files is called, which rebuilds them all.
 * Counting rows and looking up their buttons rely on the object names given during that rebuild.
 */
#include "ui/widgets/file_drop.h"

#include "tools/format.h"
#include "ui/theme.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/painted.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace widgets {

namespace {

const theme::Pair ZONE_FILL{theme::gray(90), theme::gray(20)};
const theme::Pair ZONE_BORDER{theme::gray(70), theme::gray(35)};
const theme::Pair ZONE_TEXT{theme::gray(30), theme::gray(60)};
const theme::Pair ROW_FILL{theme::gray(85), theme::gray(22)};

} // namespace

// Collects characters in one pass and closes a path at a closing brace or at a space outside
// braces. For "{/a b.png} c.png" the inner space is kept, the brace stores "/a b.png", the next
// space finds nothing collected and adds nothing, and "c.png" is stored after the loop.
QStringList _parse_drop_paths(const QString &text)
{
    QStringList paths;
    QString current;
    bool in_braces = false;
    for (const QChar c : text) {
        if (c == '{') {
            in_braces = true;
        } else if (c == '}') {
            in_braces = false;
            if (!current.isEmpty())
                paths << current;
            current.clear();
        } else if (c == ' ' && !in_braces) {
            if (!current.isEmpty())
                paths << current;
            current.clear();
        } else {
            current += c;
        }
    }
    // The last path has no space after it to close it, so it is stored here.
    if (!current.isEmpty())
        paths << current;
    return paths;
}

DropZone::DropZone(const QString &text, int height, QWidget *parent) : QFrame(parent)
{
    setFixedHeight(height);
    setAcceptDrops(true);
    setCursor(Qt::PointingHandCursor);
    auto *layout = new QVBoxLayout(this);
    // Plain text keeps the double spaces of the invitation (rich text would
    // collapse them); the emoji it starts with comes from the emoji font.
    label_ = new QLabel(text, this);
    label_->setFont(theme::font(14));
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    // Clicks on the label belong to the zone.
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(label_);
    theme::set_text_colour(label_, ZONE_TEXT);
    connect(theme::notifier(), &theme::Notifier::changed, this, qOverload<>(&QWidget::update));
}

void DropZone::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme::pick(ZONE_BORDER), 2));
    painter.setBrush(theme::pick(ZONE_FILL));
    // The 2-pixel pen is centred on the outline, so an inset of 1 keeps the whole border inside
    // the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
}

void DropZone::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        Q_EMIT clicked();
    QFrame::mousePressEvent(event);
}

void DropZone::dragEnterEvent(QDragEnterEvent *event)
{
    // Qt delivers the drop only if the drag was accepted here. The contents are not examined yet,
    // so a drop may still turn out to hold no usable path.
    if (event->mimeData()->hasUrls() || event->mimeData()->hasText())
        event->acceptProposedAction();
}

void DropZone::dropEvent(QDropEvent *event)
{
    QStringList paths;
    const QMimeData *mime = event->mimeData();
    // URLs take precedence over text: when there are some but none is a local file, the text is
    // not tried and no signal is emitted.
    if (mime->hasUrls()) {
        for (const QUrl &url : mime->urls())
            if (url.isLocalFile())
                paths << url.toLocalFile();
    } else if (mime->hasText()) {
        paths = _parse_drop_paths(mime->text().trimmed());
    }
    event->acceptProposedAction();
    if (!paths.isEmpty())
        Q_EMIT files_dropped(paths);
}

FileList::FileList(const QString &title, const QString &empty_text, QWidget *parent)
    : QFrame(parent), empty_text_(empty_text)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(6);
    auto *heading = new QLabel(title, this);
    heading->setFont(theme::font(13, true));
    outer->addWidget(heading);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    auto *body = new QWidget;
    body->setProperty("role", "scrollBody");
    rows_ = new QVBoxLayout(body);
    rows_->setContentsMargins(0, 0, 4, 0);
    rows_->setSpacing(4);
    rows_->addStretch(1);
    scroll_->setWidget(body);
    outer->addWidget(scroll_, 1);
    // Shows the empty line from the start; this needs rows_ and scroll_, so it comes last.
    set_files({});
}

void FileList::set_files(const QStringList &paths)
{
    // The stretch added in the constructor stays the last item and keeps the rows at the top, so
    // clearing stops at one item and new rows go in before it.
    while (rows_->count() > 1) {
        QLayoutItem *item = rows_->takeAt(0);
        if (item->widget())
            item->widget()->deleteLater(); // may be the sender of the click being handled
        delete item;
    }
    QWidget *body = scroll_->widget();
    if (paths.isEmpty()) {
        auto *empty = muted_label(empty_text_, 12, body);
        empty->setObjectName("emptyLine");
        rows_->insertWidget(0, empty);
        return;
    }
    int index = 0;
    for (const QString &path : paths) {
        auto *row = new Tile(ROW_FILL, 6, body);
        row->setObjectName("fileRow");
        row->setFixedHeight(34);
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(10, 2, 4, 2);
        auto *name = new QLabel(QFileInfo(path).fileName(), row);
        name->setFont(theme::font(12));
        name->setToolTip(path);
        name->setMinimumWidth(40);
        // With an Ignored width a long file name cannot widen the row; the label takes whatever
        // space the size and the button leave.
        name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        h->addWidget(name, 1);
        const QFileInfo info(path);
        auto *size = muted_label(format::fmt_bytes(info.exists() ? info.size() : 0), 11, row);
        h->addWidget(size);
        auto *remove = new QPushButton("✕", row);
        remove->setObjectName("removeButton");
        remove->setProperty("role", "rowAction");
        remove->setFixedSize(28, 24);
        remove->setCursor(Qt::PointingHandCursor);
        // The path is captured by value because the connection outlives this loop.
        connect(remove, &QPushButton::clicked, this, [this, path] { Q_EMIT remove_requested(path); });
        h->addWidget(remove);
        rows_->insertWidget(index++, row);
    }
}

int FileList::row_count() const
{
    int n = 0;
    // The stretch has no widget and the empty line has another object name, so neither is counted.
    for (int i = 0; i < rows_->count(); ++i)
        if (QWidget *w = rows_->itemAt(i)->widget(); w && w->objectName() == "fileRow")
            ++n;
    return n;
}

QWidget *FileList::remove_button(int row) const
{
    // itemAt gives null for an index out of range; the name check also rejects the empty line,
    // which sits at index 0 when there are no files.
    QLayoutItem *item = rows_->itemAt(row);
    if (!item || !item->widget() || item->widget()->objectName() != "fileRow")
        return nullptr;
    return item->widget()->findChild<QPushButton *>("removeButton");
}

} // namespace widgets
