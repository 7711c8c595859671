#pragma once

#include "ui/view.h"

#include "tools/quick_recorder.h"
#include "tools/transcriber.h"

#include <QString>

#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class StatusLine;
class TranscribeProviderWidget;
namespace widgets {
class LevelBar;
}

// "⏺️ Gravador Rápido": one button records the default microphone into a WAV
// file, with a clock and a level meter, and the recording can be transcribed
// as soon as it stops.
class RecorderView : public View {
    Q_OBJECT
public:
    explicit RecorderView(QWidget *parent = nullptr);
    ~RecorderView() override;

    // "MM:SS" of whole seconds (each field at least two digits).
    static QString clock_text(int seconds);

    void toggle_record();
    // Saves what a failed capture had gathered.
    void save_partial();
    void play();
    void open_folder();

    // Outside actions; tests replace them.
    std::function<void(const QString &path)> open_file;
    std::function<void(const QString &path)> reveal;

    QuickRecorder &recorder() { return *recorder_; }
    Transcriber &transcriber() { return *transcriber_; }
    QString last_output() const { return last_output_; }
    QLabel *clock() const { return clock_; }
    widgets::LevelBar *meter() const { return meter_; }
    QPushButton *record_button() const { return record_; }
    QCheckBox *auto_transcribe() const { return auto_transcribe_; }
    TranscribeProviderWidget *provider() const { return provider_; }
    StatusLine *status() const { return status_; }
    QPushButton *play_button() const { return play_; }
    QPushButton *folder_button() const { return folder_; }
    QPushButton *save_partial_button() const { return save_partial_; }
    QPlainTextEdit *text_box() const { return text_; }
    QPushButton *copy_button() const { return copy_; }

private:
    void start_recording();
    void stop_recording();
    void set_idle_look();
    void saved(const QString &path);
    void capture_failed(const QString &message);
    void tick();
    void transcribe(const QString &path);

    std::unique_ptr<QuickRecorder> recorder_;
    std::unique_ptr<Transcriber> transcriber_;
    QString last_output_;
    QTimer *ticker_ = nullptr;
    QLabel *clock_ = nullptr;
    widgets::LevelBar *meter_ = nullptr;
    QPushButton *record_ = nullptr;
    QCheckBox *auto_transcribe_ = nullptr;
    TranscribeProviderWidget *provider_ = nullptr;
    StatusLine *status_ = nullptr;
    QPushButton *play_ = nullptr;
    QPushButton *folder_ = nullptr;
    QPushButton *save_partial_ = nullptr;
    QPlainTextEdit *text_ = nullptr;
    QPushButton *copy_ = nullptr;
};
