#pragma once

#include "ui/view.h"

#include "tools/meeting_assistant.h"

#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTextEdit;
class QTimer;
class StatusLine;
namespace widgets {
class LevelBar;
}

// "Assistente de Reuniões": records the microphone and the computer's sound,
// shows both speakers' lines live (coloured per speaker, cleaned segments
// replaced in place), meters and a clock; summarises the meeting with Gemini
// and saves transcript and summary to a text file.
class MeetingView : public View {
    Q_OBJECT
public:
    // Drop-down label → provider id, and label → Whisper size, in order.
    static const QVector<std::pair<QString, QString>> &PROVIDERS();
    static const QVector<std::pair<QString, QString>> &MODEL_OPTIONS();

    explicit MeetingView(QWidget *parent = nullptr, Navigate navigate = {});
    ~MeetingView() override;

    // "HH:MM:SS" of whole seconds.
    static QString clock_text(int seconds);
    // The key as the key box shows it.
    static QString key_status_text(const QString &key);

    void toggle_record();
    void summarize();
    void copy_summary();
    void save();
    void clear_live();

    // Where the file is saved; tests replace the dialog.
    std::function<QString(const QString &suggested)> ask_save_path;

    MeetingAssistant &engine() { return *engine_; }
    bool is_recording() const { return recording_; }
    QLabel *status_label() const { return status_; }
    QLabel *clock() const { return clock_; }
    widgets::LevelBar *mic_meter() const { return mic_meter_; }
    widgets::LevelBar *sys_meter() const { return sys_meter_; }
    QComboBox *provider_box() const { return provider_; }
    QComboBox *model_box() const { return model_; }
    QFrame *whisper_frame() const { return whisper_frame_; }
    QFrame *gemini_frame() const { return gemini_frame_; }
    QFrame *cleanup_box() const { return cleanup_box_; }
    QCheckBox *cleanup_switch() const { return cleanup_; }
    StatusLine *key_status() const { return key_status_; }
    QPushButton *key_button() const { return key_button_; }
    QPushButton *record_button() const { return record_; }
    QPushButton *summary_button() const { return summary_; }
    QPushButton *save_button() const { return save_; }
    StatusLine *action_status() const { return action_; }
    QTextEdit *live_box() const { return live_; }
    QPushButton *clear_button() const { return clear_; }
    QPlainTextEdit *summary_box() const { return summary_box_; }
    QPushButton *copy_button() const { return copy_; }

    void refresh_key_status();
    void save_choice(const std::function<void()> &write);

private:
    void provider_changed();
    void open_key_dialog();
    void start_recording();
    void stop_recording(bool by_error = false);
    void set_idle_look();
    void tick();
    void add_segment(const QString &speaker, const QString &text, const QString &time, int id);
    void update_segment(int id, const QString &text);
    void engine_error(const QString &message);

    std::unique_ptr<MeetingAssistant> engine_;
    bool recording_ = false;
    // Counts recordings: a posted report of an earlier one is dropped, so a
    // recording still draining never writes into the next one's box.
    int generation_ = 0;
    // Where each segment's text lies in the live box: from its first
    // character to just after its line feed. Appending the next segment
    // leaves these ranges alone; replacing one shifts those after it.
    QMap<int, std::pair<int, int>> marks_;

    QTimer *ticker_ = nullptr;
    QLabel *status_ = nullptr;
    QLabel *clock_ = nullptr;
    widgets::LevelBar *mic_meter_ = nullptr;
    widgets::LevelBar *sys_meter_ = nullptr;
    QComboBox *provider_ = nullptr;
    QComboBox *model_ = nullptr;
    QFrame *whisper_frame_ = nullptr;
    QFrame *gemini_frame_ = nullptr;
    QFrame *cleanup_box_ = nullptr;
    QCheckBox *cleanup_ = nullptr;
    StatusLine *key_status_ = nullptr;
    QPushButton *key_button_ = nullptr;
    QPushButton *record_ = nullptr;
    QPushButton *summary_ = nullptr;
    QPushButton *save_ = nullptr;
    StatusLine *action_ = nullptr;
    QTextEdit *live_ = nullptr;
    QPushButton *clear_ = nullptr;
    QPlainTextEdit *summary_box_ = nullptr;
    QPushButton *copy_ = nullptr;
};
