#pragma once

#include <QDialog>
#include <QString>
#include <QVector>

#include "tools/ai_chat.h"
#include "tools/roteiro.h"
#include "tools/tts.h"

#include <functional>
#include <memory>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class StatusLine;

// "Assistente de Roteiro com IA": the slideshow's narration script written
// by a chosen model, edited by the user, then spoken by a Gemini voice. The
// window stays open (and keeps its texts) until closed; it can be opened
// again from the screen.
class ScriptAssistant : public QDialog {
    Q_OBJECT
public:
    using Thinker = ai_chat::Thinker;
    static const std::vector<Thinker> &THINK_LABELS() { return ai_chat::THINKERS(); }
    static const QStringList &SCENE_COUNTS();

    explicit ScriptAssistant(QWidget *parent);
    ~ScriptAssistant() override;

    // The narration WAV is ready (with the script it was made from).
    std::function<void(const QString &wav, const QString &script)> on_narration;
    // "Só usar o texto", with the script box's text.
    std::function<void(const QString &script)> on_text_only;

    void open_window();
    void _write_script();
    void _make_narration();
    void _use_text_only();

    QComboBox *kind_combo() const { return kind_; }
    QComboBox *tone_combo() const { return tone_; }
    QLineEdit *about_edit() const { return about_; }
    QPlainTextEdit *facts_edit() const { return facts_; }
    QComboBox *thinker_combo() const { return thinker_; }
    QComboBox *scenes_combo() const { return scenes_; }
    QPushButton *write_button() const { return write_; }
    QPlainTextEdit *script_edit() const { return script_; }
    QComboBox *voice_combo() const { return voice_; }
    StatusLine *status() const { return status_; }
    QPushButton *narrate_button() const { return narrate_; }
    QPushButton *text_only_button() const { return text_only_; }
    bool writing() const { return writing_; }
    bool speaking() const { return speaking_; }

private:
    QComboBox *kind_ = nullptr;
    QComboBox *tone_ = nullptr;
    QLineEdit *about_ = nullptr;
    QPlainTextEdit *facts_ = nullptr;
    QComboBox *thinker_ = nullptr;
    QComboBox *scenes_ = nullptr;
    QPushButton *write_ = nullptr;
    QPlainTextEdit *script_ = nullptr;
    QComboBox *voice_ = nullptr;
    StatusLine *status_ = nullptr;
    QPushButton *narrate_ = nullptr;
    QPushButton *text_only_ = nullptr;
    bool writing_ = false;
    bool speaking_ = false;

    // Last: their requests end before the widgets they report to go.
    std::unique_ptr<ScriptWriter> writer_;
    std::unique_ptr<TTSService> tts_;
};
