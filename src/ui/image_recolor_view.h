/*
 * Declares the recolouring screen, which holds one input path, the result made from it and the
 * colours in use, and owns the engine that does the work. Public methods mirror the button
 * actions, and the three std::function members stand in for the dialogs, so the whole flow can be
 * driven without a user.
 */
#pragma once

#include "ui/view.h"

#include "tools/image_recolor.h"

#include <QColor>
#include <QImage>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class StatusLine;
namespace widgets {
class ColorSwatch;
class ImagePreview;
} // namespace widgets

// "Recolorir Imagem": one image, a mode (tint, replace, invert), colours, a
// preview beside the source, and "Salvar como..." in PNG, JPEG or WebP.
class ImageRecolorView : public View {
    Q_OBJECT
public:
    explicit ImageRecolorView(QWidget *parent = nullptr, Navigate navigate = {});
    ~ImageRecolorView() override;

    // Starts a new round: it discards the current result and opens the file asynchronously, so
    // source_preview() has no image yet when this returns.
    void _set_input(const QString &path);
    void _process();
    void _save_as();
    void _open_folder();
    void _set_target(const QColor &colour);
    void _set_source(const QColor &colour);

    // Dialogs; tests replace them. A null/empty answer means cancelled.
    std::function<QString(QWidget *)> choose_image;
    // initial is the colour now in use, and an invalid colour in return leaves it unchanged.
    std::function<QColor(QWidget *, const QColor &initial, const QString &title)> choose_color;
    std::function<QString(QWidget *, const QString &suggested)> choose_save_path;

    QString input_path() const { return input_; }
    QString last_saved() const { return last_saved_; }
    // True from the start of an open, process or save until its outcome has been handled on this
    // screen.
    bool busy() const { return busy_; }
    QComboBox *mode_combo() const { return mode_; }
    QSlider *tolerance_slider() const { return tolerance_; }
    QLabel *tolerance_label() const { return tolerance_value_; }
    QLabel *file_label() const { return file_label_; }
    QLabel *target_code() const { return target_code_; }
    QWidget *replace_group() const { return replace_group_; }
    QPushButton *apply_button() const { return apply_; }
    QPushButton *save_button() const { return save_; }
    QPushButton *open_button() const { return open_; }
    StatusLine *status() const { return status_; }
    widgets::ImagePreview *source_preview() const { return source_preview_; }
    widgets::ImagePreview *result_preview() const { return result_preview_; }
    // Null until a run succeeds for the current input, and null again as soon as another image is
    // chosen.
    QImage result() const { return result_; }

private:
    QString _mode() const;
    void _set_busy(bool busy);

    Navigate navigate_;
    // Callbacks started through it capture the view, so the destructor resets it before any other
    // member is destroyed.
    std::unique_ptr<ImageRecolor> engine_;
    QString input_;
    // Full size; the result preview shows a reduced copy. It is valid for saving only while
    // result_input_ equals input_.
    QImage result_;
    QString result_input_; // the input the result was made from
    QString last_saved_;
    // White as the target and black as the colour to replace, until the user picks others. The
    // constructor copies both into the swatches and hex labels.
    QColor target_{255, 255, 255};
    QColor source_{0, 0, 0};
    bool busy_ = false;

    QLabel *file_label_ = nullptr;
    QComboBox *mode_ = nullptr;
    widgets::ColorSwatch *target_swatch_ = nullptr;
    QLabel *target_code_ = nullptr;
    widgets::ColorSwatch *source_swatch_ = nullptr;
    QLabel *source_code_ = nullptr;
    QWidget *replace_group_ = nullptr;
    QSlider *tolerance_ = nullptr;
    QLabel *tolerance_value_ = nullptr;
    QPushButton *choose_ = nullptr;
    QPushButton *apply_ = nullptr;
    QPushButton *save_ = nullptr;
    QPushButton *open_ = nullptr;
    StatusLine *status_ = nullptr;
    widgets::ImagePreview *source_preview_ = nullptr;
    widgets::ImagePreview *result_preview_ = nullptr;
};
