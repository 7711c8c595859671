#pragma once

#include "ui/view.h"

#include "tools/bg_remover.h"

#include <QImage>
#include <QStringList>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QSlider;
class StatusLine;
namespace widgets {
class DropZone;
class ImagePreview;
} // namespace widgets

// "Remover Fundo": a batch of images, a mode (photo through the AI
// component, or logo with the native border-colour removal), previews of the
// first source and the first result; each result is written beside its
// source as "{name}_sem_fundo.png".
class BgRemoverView : public View {
    Q_OBJECT
public:
    explicit BgRemoverView(QWidget *parent = nullptr, Navigate navigate = {});
    ~BgRemoverView() override;

    void _set_files(const QStringList &paths);
    void _on_drop(const QStringList &paths);
    void _set_mode(bool logo);
    void _process();
    void _open_folder();

    // Dialogs; tests replace them. An empty answer means cancelled.
    std::function<QStringList(QWidget *)> choose_files;
    // Opens the component's install dialog; on_success runs after an install.
    std::function<void(QWidget *, const QString &id, std::function<void()> on_success)> install_component;

    QStringList files() const { return files_; }
    QString last_output() const { return last_output_; }
    bool logo_mode() const { return logo_; }
    bool busy() const { return busy_; }
    QLabel *selection_label() const { return selection_; }
    QLabel *mode_hint() const { return hint_; }
    QLabel *tolerance_label() const { return tolerance_value_; }
    QSlider *tolerance_slider() const { return tolerance_; }
    QWidget *tolerance_row() const { return tolerance_row_; }
    QPushButton *photo_button() const { return mode_buttons_[0]; }
    QPushButton *logo_button() const { return mode_buttons_[1]; }
    QPushButton *process_button() const { return process_; }
    QPushButton *open_button() const { return open_; }
    StatusLine *status() const { return status_; }
    widgets::DropZone *drop_zone() const { return drop_; }
    widgets::ImagePreview *source_preview() const { return source_preview_; }
    widgets::ImagePreview *result_preview() const { return result_preview_; }

private:
    int _tolerance() const;
    void _restore_button();
    void _offer_download();

    Navigate navigate_;
    std::unique_ptr<BgRemover> engine_;
    QStringList files_;
    QString last_output_;
    bool logo_ = false;
    bool busy_ = false;

    widgets::DropZone *drop_ = nullptr;
    QLabel *selection_ = nullptr;
    QPushButton *mode_buttons_[2] = {nullptr, nullptr};
    QLabel *hint_ = nullptr;
    QWidget *tolerance_row_ = nullptr;
    QLabel *tolerance_value_ = nullptr;
    QSlider *tolerance_ = nullptr;
    QPushButton *process_ = nullptr;
    StatusLine *status_ = nullptr;
    QPushButton *open_ = nullptr;
    widgets::ImagePreview *source_preview_ = nullptr;
    widgets::ImagePreview *result_preview_ = nullptr;
};
