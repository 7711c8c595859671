#pragma once

#include "ui/view.h"

#include "tools/converter.h"
#include "tools/transcriber.h"

#include <QPair>
#include <QVector>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class StatusLine;
class TranscribeProviderWidget;
class TranscriptionOptions;
namespace widgets {
class DropZone;
}

// "Vídeo → Áudio": extracts the sound of a video, or converts an audio file,
// into MP3, WAV, OGG, FLAC or M4A with an optional volume boost. "Converter e
// Transcrever" then transcribes the new audio file with the screen's own
// transcriber into the "Transcrição" box.
class VideoToAudioView : public View {
    Q_OBJECT
public:
    explicit VideoToAudioView(QWidget *parent = nullptr, Navigate navigate = {});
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
    TranscribeProviderWidget *provider() const;
    QWidget *model_row() const;
    QComboBox *model_combo() const;
    QComboBox *language_combo() const;
    QPlainTextEdit *text_box() const { return text_; }
    QPushButton *copy_button() const { return copy_; }
    QPushButton *clear_button() const { return clear_; }

private:
    void _start(bool then_transcribe);
    void _set_busy(bool busy);
    void _transcribe(const QString &audio);

    Navigate navigate_;
    QString input_;
    QString last_output_;
    bool busy_ = false;
    std::unique_ptr<Converter> converter_;
    std::unique_ptr<Transcriber> transcriber_;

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
    TranscriptionOptions *options_ = nullptr;
    QPlainTextEdit *text_ = nullptr;
    QPushButton *copy_ = nullptr;
    QPushButton *clear_ = nullptr;
};
