/*
 * Declares the compression screen, which owns its ImageOptimizer and the list of paths to
 * compress. The underscore methods are the slots behind the widgets, and they are public so that
 * code outside can drive the screen without clicks. Widget pointers start null and are filled by
 * the constructor.
 */
#pragma once

#include "ui/view.h"

#include "tools/image_optimizer.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class StatusLine;
namespace widgets {
class DropZone;
class FileList;
} // namespace widgets

// "Comprimir Imagens": a batch of images dropped or chosen, presets for
// quality / maximum side / format, and the totals of the last batch.
class ImageCompressorView : public View {
    Q_OBJECT
public:
    explicit ImageCompressorView(QWidget *parent = nullptr, Navigate navigate = {});
    ~ImageCompressorView() override;

    // Static and free of state, so the wording for a value can be checked without building a
    // screen.
    static QString _quality_label(int value);
    static QString _size_label(int value);

    // The batch, in the order added, without repeats.
    QStringList files() const { return files_; }
    // Empty until a batch has returned at least one result; afterwards it is the first dst of the
    // latest such batch.
    QString last_output() const { return last_output_dir_; }

    void _add_files(const QStringList &paths);
    void _remove_file(const QString &path);
    void _clear_files();
    void _on_preset_change(int index);
    void _compress();
    void _open_folder();

    // The file chooser; tests replace it.
    std::function<QStringList(QWidget *parent)> choose_files;

    // The accessors lend widgets that belong to their Qt parents, so a caller must not delete
    // them.
    QComboBox *preset_combo() const { return preset_; }
    QComboBox *format_combo() const { return format_; }
    QSlider *size_slider() const { return size_slider_; }
    QSlider *quality_slider() const { return quality_slider_; }
    QLabel *size_label() const { return size_value_; }
    QLabel *quality_label() const { return quality_value_; }
    QPushButton *compress_button() const { return compress_; }
    QPushButton *open_button() const { return open_; }
    StatusLine *status() const { return status_; }
    widgets::DropZone *drop_zone() const { return drop_; }
    widgets::FileList *file_list() const { return list_; }

private:
    void _on_done(const std::vector<image_optimizer::Result> &results);
    void _restore_button();
    QString _format_value() const;

    Navigate navigate_;
    // Changes go through _add_files, _remove_file and _clear_files, each of which also refreshes
    // list_; changing it elsewhere would leave the display behind.
    QStringList files_;
    QString last_output_dir_;
    // Reset explicitly in the destructor, before the other members go, because its callbacks
    // capture the view.
    std::unique_ptr<ImageOptimizer> optimizer_;

    QComboBox *preset_ = nullptr;
    QComboBox *format_ = nullptr;
    QSlider *size_slider_ = nullptr;
    QSlider *quality_slider_ = nullptr;
    QLabel *size_value_ = nullptr;
    QLabel *quality_value_ = nullptr;
    QPushButton *compress_ = nullptr;
    QPushButton *clear_ = nullptr;
    QPushButton *open_ = nullptr;
    StatusLine *status_ = nullptr;
    widgets::DropZone *drop_ = nullptr;
    widgets::FileList *list_ = nullptr;
};
