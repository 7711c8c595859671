#pragma once

#include "ui/view.h"

#include "tools/job_runner.h"
#include "tools/screen_recorder.h"
#include "tools/transcriber.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class RegionBorder;
class StatusLine;
class TranscribeProviderWidget;

// "Gravar Tela": the whole desktop or a dragged rectangle into an MP4, with
// the computer's sound and a microphone, a running clock, the red frame
// around the recorded rectangle, and the transcription of the recording.
class ScreenRecorderView : public View {
    Q_OBJECT
public:
    using Region = screen_recorder::Region;

    explicit ScreenRecorderView(QWidget *parent = nullptr, Navigate navigate = {});
    ~ScreenRecorderView() override;

    // The disk line: "💾 Livre: 12.3 GB de 100.0 GB  •  cabe ~1h05min de gravação".
    static QString disk_text(std::int64_t free_bytes, std::int64_t total_bytes, double minutes);

    void start_recording();
    void stop_recording();
    void detect_microphones();
    void change_folder();
    void open_folder();
    // Opens the region picker as the area choice does (main window hidden first).
    void pick_region();
    void set_region(std::optional<Region> region);

    // Outside actions; tests replace them.
    std::function<QString(QWidget *parent, const QString &current)> choose_folder;
    std::function<void(const QString &path)> reveal;

    ScreenRecorder &recorder() { return *recorder_; }
    Transcriber &transcriber() { return *transcriber_; }
    std::optional<Region> region() const { return region_; }
    QString output_folder() const { return folder_; }
    QString last_output() const { return last_output_; }
    const RegionBorder *border() const { return border_.get(); }

    QComboBox *area_combo() const { return area_; }
    QLabel *region_label() const { return region_label_; }
    QComboBox *fps_combo() const { return fps_; }
    QCheckBox *cursor_box() const { return cursor_; }
    QCheckBox *system_audio_box() const { return system_audio_; }
    QComboBox *mic_combo() const { return mic_; }
    QLabel *folder_label() const { return folder_label_; }
    QLabel *disk_label() const { return disk_label_; }
    QCheckBox *auto_transcribe_box() const { return auto_transcribe_; }
    QFrame *provider_frame() const { return provider_frame_; }
    TranscribeProviderWidget *provider() const { return provider_; }
    QLabel *clock() const { return clock_; }
    StatusLine *state_line() const { return state_; }
    QPushButton *start_button() const { return start_; }
    QPushButton *stop_button() const { return stop_; }
    StatusLine *status() const { return status_; }
    QPushButton *folder_button() const { return open_folder_; }
    QFrame *transcript_frame() const { return transcript_frame_; }
    QPlainTextEdit *transcript() const { return transcript_; }

private:
    void area_changed(int index);
    void update_disk_estimate();
    void tick();
    void set_idle_state();
    void saved(const QString &path);
    void transcribe(const QString &path);
    void set_microphones(const std::vector<std::pair<QString, QString>> &devices, bool report);

    std::unique_ptr<ScreenRecorder> recorder_;
    std::unique_ptr<Transcriber> transcriber_;
    std::unique_ptr<RegionBorder> border_;
    std::optional<Region> region_;
    QString folder_;
    QString last_output_;
    QStringList mic_ids_;
    bool stopping_ = false;

    QComboBox *area_ = nullptr;
    QLabel *region_label_ = nullptr;
    QComboBox *fps_ = nullptr;
    QCheckBox *cursor_ = nullptr;
    QCheckBox *system_audio_ = nullptr;
    QComboBox *mic_ = nullptr;
    QLabel *folder_label_ = nullptr;
    QLabel *disk_label_ = nullptr;
    QCheckBox *auto_transcribe_ = nullptr;
    QFrame *provider_frame_ = nullptr;
    TranscribeProviderWidget *provider_ = nullptr;
    QLabel *clock_ = nullptr;
    StatusLine *state_ = nullptr;
    QPushButton *start_ = nullptr;
    QPushButton *stop_ = nullptr;
    StatusLine *status_ = nullptr;
    QPushButton *open_folder_ = nullptr;
    QFrame *transcript_frame_ = nullptr;
    QPlainTextEdit *transcript_ = nullptr;
    QTimer *ticker_ = nullptr;
    // Counts the disk estimates asked for: only the newest may show, since an
    // older one can finish after it (a slow statvfs, a busy machine).
    int estimate_seq_ = 0;
    JobRunner jobs_; // microphone detection and the disk estimate; last, so they end first
};
