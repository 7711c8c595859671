#pragma once

#include "ui/view.h"

#include "tools/transcriber.h"
#include "tools/transcription_batch.h"

#include <QPair>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;
class StatusLine;
class TranscribeProviderWidget;

// "Áudio → Texto": transcribes one file into the text box (with SRT export
// after a local run) or a batch of files, each saved as a .txt beside it.
class AudioToTextView : public View {
    Q_OBJECT
public:
    static const QVector<QPair<QString, QString>> &LANGUAGES();     // label → code ("" = detect)
    static const QVector<QPair<QString, QString>> &MODEL_OPTIONS(); // label → size

    explicit AudioToTextView(QWidget *parent = nullptr, Navigate navigate = {});
    ~AudioToTextView() override;

    // Chooses one file and starts a run (used by "Converter e Transcrever").
    Q_INVOKABLE void transcribe_file(const QString &path);

    void set_files(const QStringList &paths);
    void start();
    void export_srt();
    void copy_text();
    void clear_text();

    // Dialogs; tests replace them.
    std::function<QStringList(QWidget *)> choose_files;
    std::function<QString(QWidget *, const QString &suggested)> choose_srt_path;

    bool busy() const { return busy_; }
    QStringList audio_paths() const { return paths_; }
    TranscribeProviderWidget *provider() const { return provider_; }
    QComboBox *model_combo() const { return model_; }
    QWidget *model_row() const { return model_row_; }
    QComboBox *language_combo() const { return language_; }
    QLabel *file_label() const { return file_label_; }
    QPushButton *choose_button() const { return choose_; }
    QPushButton *start_button() const { return start_; }
    QPushButton *srt_button() const { return srt_; }
    QPushButton *copy_button() const { return copy_; }
    StatusLine *status() const { return status_; }
    QPlainTextEdit *text_box() const { return text_; }

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void run_single(const QString &path);
    void run_batch(const QStringList &paths);
    void set_busy(bool busy);
    void append_segment(const QString &text);
    void on_progress(const QString &text);
    void on_error(const QString &message);

    Navigate navigate_;
    // The batch uses the transcriber, so it is declared after it: it goes
    // (cancelling and joining its run) first.
    std::unique_ptr<Transcriber> transcriber_;
    std::unique_ptr<TranscriptionBatch> batch_;
    QStringList paths_;
    bool busy_ = false;

    TranscribeProviderWidget *provider_ = nullptr;
    QWidget *model_row_ = nullptr;
    QComboBox *model_ = nullptr;
    QComboBox *language_ = nullptr;
    QLabel *file_label_ = nullptr;
    QPushButton *choose_ = nullptr;
    QPushButton *start_ = nullptr;
    StatusLine *status_ = nullptr;
    QPushButton *srt_ = nullptr;
    QPushButton *copy_ = nullptr;
    QPlainTextEdit *text_ = nullptr;
};
