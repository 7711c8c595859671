#pragma once

#include "ui/view.h"

#include "tools/component_installer.h"
#include "tools/quick_recorder.h"
#include "tools/voice_clone.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTimer;
class QVBoxLayout;
class StatusLine;
namespace widgets {
class Segmented;
}

// "🗣️ Clonar Voz": the saved voices, adding one by recording it or from a
// file, installing the cloner when it is missing, and speech in the chosen
// voice as MP3 or WAV in Documents/Kortavo/Vozes Clonadas.
class VoiceCloneView : public View {
    Q_OBJECT
public:
    static constexpr const char *SAMPLE_TEXT =
        "Leia em voz natural: \"Oi! Estou gravando minha voz pra criar uma cópia digital dela. Gosto de dias de "
        "sol, mas também aprecio uma boa chuva à tarde. Um, dois, três, quatro, cinco. Que dia agradável pra "
        "testar tecnologia!\"";
    static constexpr const char *DEFAULT_TEXT = "Olá! Esta é a minha voz clonada pelo Kortavo. Incrível, né?";
    // A recording stops by itself at this length; a shorter one than
    // MIN_RECORDING_SECONDS is refused.
    static constexpr int MAX_RECORDING_SECONDS = 30;
    static constexpr int MIN_RECORDING_SECONDS = 6;

    explicit VoiceCloneView(QWidget *parent = nullptr);
    ~VoiceCloneView() override;

    void on_show() override;

    // Rebuilds the voices area from the library and the component state.
    void refresh_voices();
    void toggle_record();
    void add_from_file();
    void generate();
    void download_component();
    void delete_voice(const QString &name);
    void play();
    void open_folder();

    // Outside actions; tests replace them.
    std::function<bool(const QString &title, const QString &text)> confirm;
    std::function<QString(QWidget *owner)> choose_file;
    std::function<void(const QString &path)> open_file;
    std::function<void(const QString &path)> reveal;

    // Whether the cloner component loads: unknown until the background check
    // answers.
    std::optional<bool> available() const { return available_; }
    bool installing() const { return installing_; }
    bool generating() const { return generating_; }
    QString selected_voice() const { return selected_; }
    QString last_output() const { return last_output_; }
    // The voice names shown in the voices area, in order.
    QStringList shown_voices() const;

    QuickRecorder &recorder() { return *recorder_; }
    VoiceCloner &cloner() { return *cloner_; }
    QWidget *missing_box() const { return missing_box_; }
    QLabel *missing_text() const { return missing_text_; }
    QPushButton *download_button() const { return download_; }
    StatusLine *install_status() const { return install_status_; }
    QLabel *empty_label() const { return empty_label_; }
    QLineEdit *name_entry() const { return name_; }
    QPushButton *record_button() const { return record_; }
    QPushButton *file_button() const { return from_file_; }
    QLabel *reading_hint() const { return reading_hint_; }
    StatusLine *add_status() const { return add_status_; }
    QPlainTextEdit *text_box() const { return text_; }
    widgets::Segmented *format_choice() const { return format_; }
    QPushButton *generate_button() const { return generate_; }
    StatusLine *status() const { return status_; }
    QPushButton *play_button() const { return play_; }
    QPushButton *folder_button() const { return folder_; }
    // The row controls of a shown voice (null when not shown).
    QRadioButton *voice_radio(const QString &name) const;
    QPushButton *voice_delete_button(const QString &name) const;

private:
    void check_component();
    void start_recording();
    void stop_recording();
    void set_record_idle();
    void tick();
    void save_sample(const QString &name, const QString &sample, bool recorded);
    void voice_saved(const voice_clone::Voice &voice, bool recorded);
    void finish_generation();
    void install_done(bool ok, const QString &message);

    std::unique_ptr<QuickRecorder> recorder_;
    std::unique_ptr<VoiceCloner> cloner_;
    std::optional<bool> available_;
    bool installing_ = false;
    bool generating_ = false;
    QString selected_;
    QString last_output_;
    QTimer *ticker_ = nullptr;

    QWidget *missing_box_ = nullptr;
    QLabel *missing_text_ = nullptr;
    QPushButton *download_ = nullptr;
    StatusLine *install_status_ = nullptr;
    QLabel *empty_label_ = nullptr;
    QWidget *voice_list_ = nullptr;
    QVBoxLayout *voice_rows_ = nullptr;
    QButtonGroup *voice_group_ = nullptr;
    QLineEdit *name_ = nullptr;
    QPushButton *record_ = nullptr;
    QPushButton *from_file_ = nullptr;
    QLabel *reading_hint_ = nullptr;
    StatusLine *add_status_ = nullptr;
    QPlainTextEdit *text_ = nullptr;
    widgets::Segmented *format_ = nullptr;
    QPushButton *generate_ = nullptr;
    StatusLine *status_ = nullptr;
    QPushButton *play_ = nullptr;
    QPushButton *folder_ = nullptr;
    ComponentInstaller installer_; // last: pip is killed before the widgets go
};
