/*
 * Declares a screen whose child widgets are all reached by plain pointers, while the engine alone
 * is held by a unique_ptr. Input goes in through _set_input, _process starts a run from it, and
 * the engine's callbacks feed the private row and finish methods. The accessors expose the
 * controls and state so that a caller can drive and inspect the screen without the mouse.
 */
#pragma once

#include "ui/view.h"

#include "tools/auto_cuts.h"

#include <QPair>
#include <QVector>

#include <functional>
#include <memory>

// Only pointers to these appear here; a caller that uses an accessor's result must include the
// widget's own header.
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QVBoxLayout;
class StatusLine;
class TranscribeProviderWidget;
namespace widgets {
class Segmented;
}

// "🎬 Cortes Automáticos": one long spoken video in, a few short captioned
// clips out, listed as they are ready.
class AutoCutsView : public View {
    Q_OBJECT
public:
    // (label, Whisper size), in the drop-down's order.
    static const QVector<QPair<QString, QString>> &WHISPER_OPTIONS();
    // "MM:SS" of whole minutes and seconds.
    static QString _mm_ss(double seconds);

    explicit AutoCutsView(QWidget *parent = nullptr);
    ~AutoCutsView() override;

    void _set_input(const QString &path);
    void _process();
    void _cancel();

    // Seams for tests: the file chooser and the system's open and reveal.
    std::function<QString(QWidget *parent)> choose_file;
    // The slots test this and reveal before calling them, so an empty function simply disables the
    // action.
    std::function<void(const QString &path)> open_file;
    std::function<void(const QString &path)> reveal;

    QString input_path() const { return input_; }
    // Empty from the start of a run until it succeeds, so a failed run leaves no folder behind.
    QString output_dir() const { return output_dir_; }
    bool busy() const { return busy_; }
    int row_count() const;

    QLabel *file_label() const { return file_label_; }
    QPushButton *choose_button() const { return choose_; }
    QSlider *count_slider() const { return count_; }
    QLabel *count_label() const { return count_label_; }
    QLineEdit *min_entry() const { return min_; }
    QLineEdit *max_entry() const { return max_; }
    QCheckBox *subtitles_box() const { return subtitles_; }
    widgets::Segmented *size_choice() const { return size_; }
    QCheckBox *vertical_box() const { return vertical_; }
    TranscribeProviderWidget *provider() const { return provider_; }
    QWidget *model_row() const { return model_row_; }
    QComboBox *model_combo() const { return model_; }
    QPushButton *run_button() const { return run_; }
    StatusLine *status() const { return status_; }
    QPushButton *cancel_button() const { return cancel_; }
    QPushButton *folder_button() const { return folder_; }
    QLabel *empty_hint() const { return empty_; }
    // The "▶" button of a row of the list (for tests), or null.
    QPushButton *play_button(int row) const;

private:
    void _add_row(const auto_cuts::Clip &clip);
    void _clear_rows();
    void _finish();

    QString input_;
    QString output_dir_;
    // True from an accepted _process until _finish, including the time spent waiting for a cancel
    // to take effect.
    bool busy_ = false;
    std::unique_ptr<AutoCuts> engine_;

    QLabel *file_label_ = nullptr;
    QPushButton *choose_ = nullptr;
    QSlider *count_ = nullptr;
    QLabel *count_label_ = nullptr;
    QLineEdit *min_ = nullptr;
    QLineEdit *max_ = nullptr;
    // Created as a widgets::Switch and handled through its QCheckBox base.
    QCheckBox *subtitles_ = nullptr;
    widgets::Segmented *size_ = nullptr;
    QCheckBox *vertical_ = nullptr;
    TranscribeProviderWidget *provider_ = nullptr;
    // Holds the label and the drop-down together, so one setVisible hides both.
    QWidget *model_row_ = nullptr;
    QComboBox *model_ = nullptr;
    QPushButton *run_ = nullptr;
    StatusLine *status_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QPushButton *folder_ = nullptr;
    // Always ends in a stretch item, which is not a row.
    QVBoxLayout *rows_ = nullptr;
    QLabel *empty_ = nullptr;
    // Borrowed pointers in row order; each button belongs to its row widget, so the list must be
    // emptied whenever the rows are.
    QVector<QPushButton *> play_buttons_;
};
