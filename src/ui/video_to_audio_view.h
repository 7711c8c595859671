#pragma once

#include "ui/view.h"

#include "tools/converter.h"

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QObject;
class QPushButton;
class QSlider;
class StatusLine;
namespace widgets {
class DropZone;
}

// "Vídeo → Áudio": extracts the sound of a video, or converts an audio file,
// into MP3, WAV, OGG, FLAC or M4A with an optional volume boost. "Converter e
// Transcrever" hands the new audio file to the "Áudio → Texto" screen.
class VideoToAudioView : public View {
    Q_OBJECT
public:
    // The screen of a view id (built on first use), or null when the program
    // has none.
    using ViewLookup = std::function<QObject *(const QString &view_id)>;

    explicit VideoToAudioView(QWidget *parent = nullptr, Navigate navigate = {}, ViewLookup lookup = {});
    ~VideoToAudioView() override;

    // "100% (normal)", or "{P}% (+{P−100}% mais alto)" for a gain.
    static QString _volume_label(double gain);

    void _set_input(const QString &path);
    void _on_format_change();
    void _convert();
    void _convert_and_transcribe();
    void _open_folder();

    // The file chooser; tests replace it.
    std::function<QString(QWidget *parent)> choose_file;

    QString input_path() const { return input_; }
    QString last_output() const { return last_output_; }
    double gain() const;
    bool busy() const { return busy_; }

    QComboBox *format_combo() const { return format_; }
    QComboBox *quality_combo() const { return quality_; }
    QLabel *quality_label() const { return quality_label_; }
    QSlider *volume_slider() const { return volume_; }
    QLabel *volume_label() const { return volume_value_; }
    QLabel *file_label() const { return file_label_; }
    QPushButton *choose_button() const { return choose_; }
    QPushButton *convert_button() const { return convert_; }
    QPushButton *transcribe_button() const { return transcribe_; }
    QPushButton *open_button() const { return open_; }
    StatusLine *status() const { return status_; }
    widgets::DropZone *drop_zone() const { return drop_; }

private:
    void _start(bool then_transcribe);
    void _set_busy(bool busy);
    void _hand_to_transcription(const QString &audio);
    void _show_result(const QString &output);

    Navigate navigate_;
    ViewLookup lookup_;
    QString input_;
    QString last_output_;
    bool busy_ = false;
    std::unique_ptr<Converter> converter_;

    QLabel *file_label_ = nullptr;
    QPushButton *choose_ = nullptr;
    QComboBox *format_ = nullptr;
    QLabel *quality_label_ = nullptr;
    QComboBox *quality_ = nullptr;
    QSlider *volume_ = nullptr;
    QLabel *volume_value_ = nullptr;
    QPushButton *convert_ = nullptr;
    QPushButton *transcribe_ = nullptr;
    QPushButton *open_ = nullptr;
    StatusLine *status_ = nullptr;
    widgets::DropZone *drop_ = nullptr;
    QLabel *selected_ = nullptr;
    QLabel *result_ = nullptr;
};
