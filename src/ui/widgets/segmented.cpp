/*
 * Offers a row of options of which one at a time can be checked. The button group enforces the
 * single choice and holds the state: the value is read from its checked button, and options are
 * identified by their text.
 */
#include "ui/widgets/segmented.h"

#include "ui/theme.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>

namespace widgets {

Segmented::Segmented(const QStringList &options, const QString &initial, QWidget *parent)
    : QFrame(parent), group_(new QButtonGroup(this))
{
    setProperty("role", "segmented");
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(2);
    group_->setExclusive(true);
    for (const QString &text : options) {
        auto *b = new QPushButton(text, this);
        b->setProperty("role", "segment");
        b->setCheckable(true);
        // If no option equals the initial text, nothing is checked and value() is empty.
        b->setChecked(text == initial);
        b->setCursor(Qt::PointingHandCursor);
        b->setFont(theme::font(12));
        b->setFixedHeight(28);
        // Equal shares of the row, however long each word is.
        b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        group_->addButton(b);
        row->addWidget(b, 1);
    }
    // A switch toggles two buttons, one off and one on; only the second is reported. Connecting
    // after the loop keeps the initial choice silent.
    connect(group_, &QButtonGroup::buttonToggled, this, [this](QAbstractButton *b, bool on) {
        if (on)
            Q_EMIT changed(b->text());
    });
}

QString Segmented::value() const
{
    auto *b = group_->checkedButton();
    return b ? b->text() : QString();
}

// Emits changed like a click does, unless the option is already checked; an unknown text leaves
// the choice alone.
void Segmented::set_value(const QString &text)
{
    if (auto *b = button(text))
        b->setChecked(true);
}

QPushButton *Segmented::button(const QString &text) const
{
    for (auto *b : group_->buttons())
        if (b->text() == text)
            return static_cast<QPushButton *>(b);
    return nullptr;
}

} // namespace widgets
