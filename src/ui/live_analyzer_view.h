#pragma once

#include "ui/view.h"

#include "tools/ai_chat.h"

#include <functional>
#include <memory>
#include <vector>

class LiveAnalyzer;
class YouTubeDownloader;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class StatusLine;
class TranscribeProviderWidget;
class Transcriber;

// "🎥 Analisar Live/Aula": a long recording (a file, or a link to a video
// site) is transcribed, summarised by the chosen model, and then talked about
// in a chat whose context is the whole transcript.
class LiveAnalyzerView : public View {
    Q_OBJECT
public:
    explicit LiveAnalyzerView(QWidget *parent = nullptr, Navigate navigate = {});
    ~LiveAnalyzerView() override;

    void set_source_file(const QString &path);
    void start();
    void send();
    void save_summary();

    // The open and save dialogs; tests replace them. An empty answer means
    // cancelled.
    std::function<QString(QWidget *)> choose_file;
    std::function<QString(QWidget *)> choose_save_path;

    bool busy() const { return busy_; }
    bool chat_pending() const { return chat_pending_; }
    QString transcript() const { return transcript_; }
    const std::vector<ai_chat::Message> &chat_history() const { return history_; }
    QLabel *file_label() const { return file_label_; }
    QLineEdit *link_entry() const { return link_; }
    TranscribeProviderWidget *provider() const { return provider_; }
    QComboBox *thinker_combo() const { return thinker_; }
    QPushButton *start_button() const { return start_; }
    StatusLine *status() const { return status_; }
    QTabWidget *tabs() const { return tabs_; }
    QPlainTextEdit *chat_box() const { return chat_box_; }
    QLineEdit *question_entry() const { return question_; }
    QPushButton *send_button() const { return send_; }
    QPlainTextEdit *summary_box() const { return summary_; }
    QPushButton *save_button() const { return save_; }
    QPlainTextEdit *transcript_box() const { return transcript_box_; }

private:
    void download(const QString &url);
    void transcribe(const QString &path);
    void forget_download();
    void on_transcribed(const QString &text);
    void on_summary(const QString &summary);
    void on_failure(const QString &message);
    void on_answer(int live, const QString &question, const QString &answer, bool failed);
    void progress(const QString &text);
    void set_busy(bool busy);
    void update_send();
    void append_segment(const QString &text);

    Navigate navigate_;
    std::unique_ptr<Transcriber> transcriber_;
    std::unique_ptr<LiveAnalyzer> analyzer_;
    std::unique_ptr<YouTubeDownloader> downloader_;
    // The audio fetched for the running analysis, removed when it ends.
    QString downloaded_;
    QString source_file_;
    QString transcript_;
    std::vector<ai_chat::Message> history_;
    // Counts the transcripts this screen has held, so that an answer to a
    // question about an earlier one never joins the new chat's history.
    int live_ = 0;
    bool loaded_ = false;
    bool busy_ = false;
    bool chat_pending_ = false;
    QString thinking_provider_;

    QLabel *file_label_ = nullptr;
    QPushButton *choose_ = nullptr;
    QLineEdit *link_ = nullptr;
    TranscribeProviderWidget *provider_ = nullptr;
    QComboBox *thinker_ = nullptr;
    QPushButton *start_ = nullptr;
    StatusLine *status_ = nullptr;
    QTabWidget *tabs_ = nullptr;
    QPlainTextEdit *chat_box_ = nullptr;
    QLineEdit *question_ = nullptr;
    QPushButton *send_ = nullptr;
    QPlainTextEdit *summary_ = nullptr;
    QPushButton *save_ = nullptr;
    QPlainTextEdit *transcript_box_ = nullptr;
};
