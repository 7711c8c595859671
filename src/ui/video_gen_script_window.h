#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>

#include "tools/kling_video.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class StatusLine;
class VideoGenerator;
namespace widgets {
class Segmented;
}

// "Roteiro pronto → vídeo (Kling)": a pasted script with CENA headers and one
// picture become one Kling clip per scene, joined into one video. Independent
// of the storyboard flow; it shares only the settings and the output folder.
class ScriptModeWindow : public QDialog {
    Q_OBJECT
public:
    explicit ScriptModeWindow(QWidget *parent = nullptr);
    ~ScriptModeWindow() override;

    // The image chooser, the file manager and Kling's waits; tests replace them.
    std::function<QString(QWidget *)> choose_image;
    std::function<void(const QString &path)> reveal;
    video_gen::PollSleeper poll_sleeper;

    void _choose_image();
    void _run();

    QString image() const { return image_; }
    QLabel *image_label() const { return image_label_; }
    QPlainTextEdit *script_box() const { return script_; }
    widgets::Segmented *duration() const { return duration_; }
    StatusLine *status() const { return status_; }
    QPushButton *run_button() const { return run_; }

private:
    void join(const QStringList &clips);
    void finish(const QString &result, int clips);
    void restore();

    QString image_;
    QLabel *image_label_ = nullptr;
    QPlainTextEdit *script_ = nullptr;
    widgets::Segmented *duration_ = nullptr;
    StatusLine *status_ = nullptr;
    QPushButton *run_ = nullptr;
    std::unique_ptr<VideoGenerator> engine_; // last: its jobs end before the widgets go
};
