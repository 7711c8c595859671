#pragma once

#include <QFrame>
#include <QStringList>

class QButtonGroup;
class QPushButton;

namespace widgets {

// A row of joined buttons of which exactly one is chosen (a size, a
// position). Emits changed with the chosen text.
class Segmented : public QFrame {
    Q_OBJECT
public:
    Segmented(const QStringList &options, const QString &initial, QWidget *parent = nullptr);

    QString value() const;
    // Chooses an option by its text; an unknown text changes nothing.
    void set_value(const QString &text);
    QPushButton *button(const QString &text) const;

Q_SIGNALS:
    void changed(const QString &text);

private:
    QButtonGroup *group_;
};

} // namespace widgets
