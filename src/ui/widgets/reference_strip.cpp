/*
 * Shows a list of picture paths as a row of cells, each a thumbnail above a remove button. The row
 * is rebuilt from scratch whenever the paths are set. A click on a button only emits its path; the
 * cell goes when the owner sets a new list.
 */
#include "ui/widgets/reference_strip.h"

#include "ui/theme.h"
#include "ui/widgets/thumbnail.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace widgets {

ReferenceStrip::ReferenceStrip(int side, QWidget *parent) : QWidget(parent), side_(side), row_(new QHBoxLayout(this))
{
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(6);
    row_->addStretch(1);
}

void ReferenceStrip::set_paths(const QStringList &paths)
{
    paths_ = paths;
    // Takes out everything, the stretch included, which is why a new one is added at the end.
    while (QLayoutItem *item = row_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Deleted later: the "✕" being clicked may be inside.
            w->hide();
            // Detaching the old cell at once matters: the new cells reuse the same object names,
            // and findChild would otherwise still reach the old ones until they are deleted.
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    for (int i = 0; i < paths.size(); ++i) {
        auto *cell = new QWidget(this);
        auto *column = new QVBoxLayout(cell);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        auto *picture = new Thumbnail(QSize(side_, side_), "🖼️", cell);
        // The index in the name is how thumbnail() and remove_button() find their widgets again.
        picture->setObjectName(QString("ref_thumb_%1").arg(i));
        picture->setFont(theme::font(side_ / 2));
        picture->set_path(paths[i]);
        column->addWidget(picture, 0, Qt::AlignHCenter);
        auto *remove = new QPushButton("✕", cell);
        remove->setObjectName(QString("ref_remove_%1").arg(i));
        remove->setProperty("role", "rowAction");
        remove->setFixedSize(20, 16);
        remove->setFont(theme::font(9));
        remove->setCursor(Qt::PointingHandCursor);
        remove->setToolTip("Remover");
        const QString path = paths[i];
        // Queued: the screen rebuilds the strip, this button included.
        connect(remove, &QPushButton::clicked, this, [this, path] { Q_EMIT remove_requested(path); },
                Qt::QueuedConnection);
        column->addWidget(remove, 0, Qt::AlignHCenter);
        row_->addWidget(cell);
    }
    row_->addStretch(1);
}

Thumbnail *ReferenceStrip::thumbnail(int index) const
{
    return findChild<Thumbnail *>(QString("ref_thumb_%1").arg(index));
}

QPushButton *ReferenceStrip::remove_button(int index) const
{
    return findChild<QPushButton *>(QString("ref_remove_%1").arg(index));
}

bool ReferenceStrip::settled() const
{
    // Stops at the first thumbnail still pending. An empty strip counts as settled, and an index
    // without a thumbnail does not hold it up.
    for (int i = 0; i < paths_.size(); ++i)
        if (const Thumbnail *t = thumbnail(i); t && !t->settled())
            return false;
    return true;
}

} // namespace widgets
