#pragma once

#include "ui/view.h"

#include "tools/tts.h"

#include <QString>

#include <functional>
#include <memory>

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QUrl;
class StatusLine;

// "Texto → Voz": a text spoken by one of Gemini's prebuilt voices and saved as
// WAV. Its key box is also where other screens send the user to save the
// Gemini key.
class TTSView : public View {
    Q_OBJECT
public:
    static constexpr const char *SAMPLE_TEXT =
        "Diga animadamente: Bem-vindo ao Kortavo! Esta é uma demonstração de texto para voz.";

    explicit TTSView(QWidget *parent = nullptr, Navigate navigate = {});
    ~TTSView() override;

    void on_show() override;

    // A folder path as shown under "Pasta de saída:": whole up to 40
    // characters, else ".../<parent>/<name>".
    static QString short_path(const QString &path);
    // The text shown for a failed generation: a rejected key gets the fixed
    // invalid-key message, anything else its own text.
    static QString error_message(const QString &error_text);
    // The label first selected for a stored voice name (Kore's for none).
    static int voice_index(const QString &stored_voice);

    void generate();
    void save_key();
    void clear_text();
    void toggle_key_visibility();
    void change_folder();
    void play();
    void open_folder();
    // Opens the modal "how to get a key" window and returns it.
    QDialog *show_help();

    // Outside actions; tests replace them.
    std::function<QString(QWidget *, const QString &current)> choose_folder;
    std::function<void(const QUrl &)> open_url;
    std::function<void(const QString &path)> reveal;

    bool busy() const { return busy_; }
    QString last_result() const { return last_result_; }
    QString output_dir() const { return output_dir_; }
    QPlainTextEdit *text_box() const { return text_; }
    QLabel *counter() const { return counter_; }
    QLineEdit *key_entry() const { return key_; }
    QPushButton *eye_button() const { return eye_; }
    QComboBox *voice_combo() const { return voice_; }
    QLabel *folder_label() const { return folder_label_; }
    QPushButton *generate_button() const { return generate_; }
    QPushButton *play_button() const { return play_; }
    QPushButton *folder_button() const { return open_folder_; }
    StatusLine *status() const { return status_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void update_counter();
    void set_output_dir(const QString &dir);
    void finish();
    // Saves a setting; a failed write (a full disk, a read-only data folder)
    // is shown as "Erro: …" and gives false.
    bool save_setting(const char *key, const QString &value);

    Navigate navigate_;
    std::unique_ptr<TTSService> service_;
    bool busy_ = false;
    QString last_result_;
    QString output_dir_;
    QString shown_key_; // the stored key as last put in the entry
    QPlainTextEdit *text_ = nullptr;
    QLabel *counter_ = nullptr;
    QLineEdit *key_ = nullptr;
    QPushButton *eye_ = nullptr;
    QComboBox *voice_ = nullptr;
    QLabel *folder_label_ = nullptr;
    QPushButton *generate_ = nullptr;
    StatusLine *status_ = nullptr;
    QPushButton *play_ = nullptr;
    QPushButton *open_folder_ = nullptr;
};
