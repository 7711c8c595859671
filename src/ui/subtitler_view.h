#pragma once

#include "ui/view.h"

#include "tools/subtitler.h"

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class StatusLine;
namespace widgets {
class DropZone;
class Segmented;
} // namespace widgets

// The mock-up of the chosen look: a dark "video" with one sample subtitle in
// the chosen font, size, position, colour and style.
class SubtitlePreview : public QWidget {
    Q_OBJECT
public:
    struct Look {
        QString font = "Arial";
        double size_fraction = 0.06;
        QString position = "Embaixo";
        QString style = "Clássico (branco c/ borda)";
        QString colour = "Branco";
        bool uppercase = false;
    };

    explicit SubtitlePreview(QWidget *parent = nullptr);
    void set_look(const Look &look);
    const Look &look() const { return look_; }

    // The mock-up colour of a colour name (white for an unknown one).
    static QColor preview_colour(const QString &name);
    // The sample's baseline-centre y for a position in a canvas `h` high.
    static int text_y(const QString &position, int h);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Look look_;
};

// "💬 Legendar Vídeo": pick a video, choose the look, and get a copy with the
// speech burnt in as subtitles (Documents/Kortavo/Legendados).
class SubtitlerView : public View {
    Q_OBJECT
public:
    explicit SubtitlerView(QWidget *parent = nullptr);
    ~SubtitlerView() override;

    void _set_input(const QString &path);
    // The first dropped path with a video extension, if any.
    void _on_drop(const QStringList &paths);
    void _run();
    void _update_preview();

    // Seams for tests: the file chooser and the system's open and reveal.
    std::function<QString(QWidget *parent)> choose_file;
    std::function<void(const QString &path)> open_file;
    std::function<void(const QString &path)> reveal;

    QString input_path() const { return input_; }
    QString last_output() const { return last_output_; }
    bool busy() const { return busy_; }
    // The options the controls give now.
    subtitler::AssOptions options() const;

    widgets::DropZone *drop_zone() const { return drop_; }
    QLabel *file_label() const { return file_label_; }
    QComboBox *font_combo() const { return font_; }
    widgets::Segmented *size_choice() const { return size_; }
    widgets::Segmented *position_choice() const { return position_; }
    QComboBox *style_combo() const { return style_; }
    QComboBox *colour_combo() const { return colour_; }
    QCheckBox *uppercase_box() const { return upper_; }
    QPushButton *run_button() const { return run_; }
    StatusLine *status() const { return status_; }
    QProgressBar *progress() const { return progress_; }
    SubtitlePreview *preview() const { return preview_; }
    QPushButton *open_button() const { return open_; }
    QPushButton *folder_button() const { return folder_; }
    Subtitler *engine() const { return engine_.get(); }

private:
    void _finish(bool ok);

    QString input_;
    QString last_output_;
    bool busy_ = false;
    std::unique_ptr<Subtitler> engine_;

    widgets::DropZone *drop_ = nullptr;
    QLabel *file_label_ = nullptr;
    QComboBox *font_ = nullptr;
    widgets::Segmented *size_ = nullptr;
    widgets::Segmented *position_ = nullptr;
    QComboBox *style_ = nullptr;
    QComboBox *colour_ = nullptr;
    QCheckBox *upper_ = nullptr;
    QPushButton *run_ = nullptr;
    StatusLine *status_ = nullptr;
    QProgressBar *progress_ = nullptr;
    SubtitlePreview *preview_ = nullptr;
    QPushButton *open_ = nullptr;
    QPushButton *folder_ = nullptr;
};
