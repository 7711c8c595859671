#pragma once

#include "ui/view.h"

#include "tools/transcriber.h"
#include "tools/youtube_downloader.h"

#include <QTimer>

#include <functional>
#include <memory>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class StatusLine;
class TranscriptionOptions;

// "Baixar do YouTube": paste a link, see the video's title, channel and
// length, download the video or its audio into a folder, or download the
// audio and transcribe it, the text arriving live on the right. A strip with
// a spinner and "✕ Cancelar" shows the progress while it runs.
class YouTubeView : public View {
    Q_OBJECT
public:
    explicit YouTubeView(QWidget *parent = nullptr, Navigate navigate = {});
    ~YouTubeView() override;

    // "" for 0; "1h05min" with hours; "4min07s" without.
    static QString fmt_duration(double seconds);
    // A path of more than 40 characters as ".../parent/name"; else whole.
    static QString short_folder(const QString &path);

    void _paste();
    void _change_folder();
    void _download();
    void _download_and_transcribe();
    void _cancel();
    void _open_folder();

    // The folder dialog; tests replace it.
    std::function<QString(QWidget *parent, const QString &start)> choose_folder;

    bool busy() const { return busy_; }
    // Whether the downloader runs anything (a download or an information read).
    bool downloader_busy() const { return downloader_->busy(); }
    QString output_dir() const { return output_dir_; }
    QString last_result() const { return last_result_; }
    QString spinner_char() const;

    QLineEdit *link_entry() const { return link_; }
    QPushButton *paste_button() const { return paste_; }
    QFrame *video_card() const { return card_; }
    QLabel *card_title() const { return card_title_; }
    QLabel *card_meta() const { return card_meta_; }
    QComboBox *format_combo() const { return format_; }
    QLabel *folder_label() const { return folder_label_; }
    TranscriptionOptions *options() const { return options_; }
    QPushButton *download_button() const { return download_; }
    QPushButton *transcribe_button() const { return transcribe_; }
    StatusLine *status() const { return status_; }
    QPushButton *open_button() const { return open_; }
    QFrame *live_strip() const { return strip_; }
    QLabel *strip_text() const { return strip_text_; }
    QPushButton *cancel_button() const { return cancel_; }
    QPlainTextEdit *text_box() const { return text_; }
    QPushButton *copy_button() const { return copy_; }
    QPushButton *clear_button() const { return clear_; }

private:
    QWidget *build_settings();
    QWidget *build_output();
    bool validate(QString &url);
    void start(bool then_transcribe);
    void set_busy(bool busy);
    void idle_buttons();
    void on_progress(const QString &text);
    void fail(const QString &message);
    void transcribe(const QString &audio);
    void show_info(const youtube_downloader::VideoInfo &info);

    Navigate navigate_;
    QString output_dir_;
    QString last_result_;
    bool busy_ = false;
    int spinner_pos_ = 0;
    QTimer spinner_;

    QLineEdit *link_ = nullptr;
    QPushButton *paste_ = nullptr;
    QFrame *card_ = nullptr;
    QLabel *card_title_ = nullptr;
    QLabel *card_meta_ = nullptr;
    QComboBox *format_ = nullptr;
    QLabel *folder_label_ = nullptr;
    TranscriptionOptions *options_ = nullptr;
    QPushButton *download_ = nullptr;
    QPushButton *transcribe_ = nullptr;
    StatusLine *status_ = nullptr;
    QPushButton *open_ = nullptr;
    QFrame *strip_ = nullptr;
    QLabel *spinner_label_ = nullptr;
    QLabel *strip_text_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QPlainTextEdit *text_ = nullptr;
    QPushButton *copy_ = nullptr;
    QPushButton *clear_ = nullptr;

    // Last: they stop (killing yt-dlp, the engine host) while the screen is whole.
    std::unique_ptr<Transcriber> transcriber_;
    std::unique_ptr<YouTubeDownloader> downloader_;
};
