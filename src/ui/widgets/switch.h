#pragma once

#include <QCheckBox>

namespace widgets {

// An on/off switch: a rounded track with a sliding knob, its text on the
// right. It is a check box underneath (checked, toggled, setChecked), so
// screens and tests use it as one; only the look differs.
class Switch : public QCheckBox {
    Q_OBJECT
public:
    explicit Switch(const QString &text = {}, QWidget *parent = nullptr);
    explicit Switch(QWidget *parent) : Switch(QString(), parent) {}

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    // The whole widget, text included, answers a click.
    bool hitButton(const QPoint &pos) const override;
};

} // namespace widgets
