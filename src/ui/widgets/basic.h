#pragma once

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>

// Small shared building blocks; their look comes from the theme's style sheet.
namespace widgets {

// A rounded panel (the frame that groups a screen's controls).
QFrame *panel(QWidget *parent = nullptr);

// A transparent button with a thin border.
QPushButton *outlined_button(const QString &text, QWidget *parent = nullptr);

// An outlined button of a fixed size too small for the theme's padding (a
// "↻" in 30 x 26): without it, so the text has the room.
QPushButton *compact_outlined_button(const QString &text, QSize size, QWidget *parent = nullptr);

// A gray label in the given pixel size.
QLabel *muted_label(const QString &text, int pixel_size, QWidget *parent = nullptr);
// Makes `label` look as muted_label's do.
void make_muted(QLabel *label, int pixel_size);

// A one-line plain-text label that shows as much of its text as its width
// allows, with an ellipsis where it was cut (`mode` says which end gives
// way), and the whole text again when it is widened. A label elided once to
// a fixed width is cut off without its ellipsis when the layout makes it
// narrower than that.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(Qt::TextElideMode mode, QWidget *parent = nullptr);

    void set_full_text(const QString &text);
    QString full_text() const { return full_; }

    // As wide as the whole text; it can be made as narrow as an ellipsis.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void elide();

    QString full_;
    Qt::TextElideMode mode_;
};

// A drop-down that shows its current choice cut with an ellipsis when the
// field is too narrow for it, where a plain one cuts the text off mid-word.
// A choice that fits is drawn exactly as by a plain drop-down.
class ElidedComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ElidedComboBox(QWidget *parent = nullptr);

    // The text as drawn in the field.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString shown_text(const QStyleOptionComboBox &option) const;
};

// A label that shows emoji in colour (rich text), at a pixel size.
QLabel *emoji_label(const QString &text, int pixel_size, bool bold = false, QWidget *parent = nullptr);

// A heading that starts with one emoji drawn as a picture (a keycap such as
// "1️⃣" cannot be drawn as text), then the text, at a pixel size.
QWidget *emoji_heading(const QString &emoji, const QString &text, int pixel_size, bool bold = true,
                       QWidget *parent = nullptr);

// Sets a dynamic style property and repolishes the widget so the style sheet
// picks up the change.
void set_style_property(QWidget *widget, const char *name, const QVariant &value);

} // namespace widgets
