/*
 * Builds a dialog that takes the user's facts to a written script and then to a spoken WAV. The
 * write step gathers the form into one request for the writer, whose result lands in the script
 * box; the narration step reads that box back, so a script typed by hand works without the write
 * step. Both report through the same status line, and their callbacks reach the widgets through
 * ui::post. The owner gets results through two optional callbacks, one with the WAV and its
 * script, the other with the script text alone.
 */
#include "ui/script_assistant.h"

#include "tools/config.h"
#include "tools/converter.h"
#include "tools/settings_keys.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/status_line.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>

using widgets::field_label;

namespace {

// Shared by the constructor and both outcomes of the narration, so the button returns to the same
// words after its waiting text.
const char *NARRATE_TEXT = "🔊  Gerar narração em voz e usar no vídeo";

QPushButton *big_button(const QString &text, int height, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFixedHeight(height);
    button->setFont(theme::font(13, true));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Entries must be plain digits, because _write_script turns the chosen text into a
// number.
const QStringList &ScriptAssistant::SCENE_COUNTS()
{
    static const QStringList counts = {"5", "6", "8", "10", "12"};
    return counts;
}

// Lays the form out from top to bottom and connects the buttons last. No request starts here; the
// services stay idle until a button asks for them.
ScriptAssistant::ScriptAssistant(QWidget *parent)
    : QDialog(parent), writer_(std::make_unique<ScriptWriter>()), tts_(std::make_unique<TTSService>())
{
    setWindowTitle("Assistente de Roteiro com IA");
    resize(760, 680);
    // Above the main window, which takes no input while it is open.
    setWindowModality(Qt::ApplicationModal);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(6);
    auto *title = widgets::emoji_label("✨ Roteiro + Narração com IA", 20, true, this);
    layout->addWidget(title);
    layout->addWidget(widgets::muted_label(
        "Conte os detalhes — a IA escreve a narração e gera a voz pro seu vídeo.", 12, this));

    auto *choices = new QHBoxLayout;
    auto *kind_column = new QVBoxLayout;
    kind_column->addWidget(field_label("Tipo de vídeo:", this));
    kind_ = new widgets::ElidedComboBox(this);
    kind_->addItems(roteiro::KINDS);
    kind_column->addWidget(kind_);
    choices->addLayout(kind_column, 1);
    auto *tone_column = new QVBoxLayout;
    tone_column->addWidget(field_label("Tom:", this));
    tone_ = new widgets::ElidedComboBox(this);
    tone_->addItems(roteiro::TONES);
    tone_column->addWidget(tone_);
    choices->addLayout(tone_column, 1);
    layout->addLayout(choices);

    auto *about_caption = field_label("Sobre quem / o quê (nome, ocasião):", this);
    layout->addWidget(about_caption);
    about_ = new QLineEdit(this);
    about_->setFixedHeight(34);
    about_caption->setBuddy(about_);
    about_->setPlaceholderText("Ex: Zuzilene (Zuzi), homenagem de aniversário");
    layout->addWidget(about_);
    auto *facts_caption = field_label("Fatos e detalhes importantes (família, datas, momentos):", this);
    layout->addWidget(facts_caption);
    facts_ = new QPlainTextEdit(this);
    facts_->setFixedHeight(90);
    facts_caption->setBuddy(facts_);
    facts_->setFont(theme::font(12));
    facts_->setWordWrapMode(QTextOption::WordWrap);
    layout->addWidget(facts_);

    auto *ai_row = new QHBoxLayout;
    ai_row->addWidget(field_label("IA que escreve:", this));
    thinker_ = new widgets::ElidedComboBox(this);
    // Entries go in the order of THINK_LABELS, because _write_script uses the selected row as an
    // index into that list. Sorting or filtering here would pick the wrong model.
    for (const Thinker &t : THINK_LABELS())
        thinker_->addItem(t.label);
    thinker_->setFixedWidth(170);
    ai_row->addWidget(thinker_);
    ai_row->addSpacing(16);
    ai_row->addWidget(field_label("Nº de cenas:", this));
    scenes_ = new widgets::ElidedComboBox(this);
    scenes_->addItems(SCENE_COUNTS());
    // The text has to match an entry of SCENE_COUNTS. Without a match the first one, "5", would
    // stay selected.
    scenes_->setCurrentText("8");
    scenes_->setFixedWidth(70);
    ai_row->addWidget(scenes_);
    ai_row->addStretch(1);
    layout->addLayout(ai_row);

    write_ = big_button("📝  Gerar roteiro", 38, this);
    layout->addWidget(write_);
    script_ = new QPlainTextEdit(this);
    // The box has no caption with a buddy, unlike the two fields above, so screen readers need the
    // name set here.
    script_->setAccessibleName("Roteiro gerado");
    script_->setFont(theme::font(12));
    script_->setWordWrapMode(QTextOption::WordWrap);
    // The only row with a stretch factor, so the script box takes the extra height when the window
    // grows.
    layout->addWidget(script_, 1);

    auto *voice_row = new QHBoxLayout;
    voice_row->addWidget(field_label("Voz:", this));
    voice_ = new widgets::ElidedComboBox(this);
    voice_->addItems(tts::VOICE_LABELS);
    voice_row->addWidget(voice_);
    voice_row->addStretch(1);
    layout->addLayout(voice_row);
    status_ = new StatusLine(this, 11);
    status_->setWordWrap(true);
    status_->setMaximumWidth(700);
    layout->addWidget(status_);

    auto *actions = new QHBoxLayout;
    narrate_ = big_button(NARRATE_TEXT, 40, this);
    actions->addWidget(narrate_, 1);
    text_only_ = widgets::outlined_button("Só usar o texto", this);
    text_only_->setFixedSize(130, 40);
    actions->addWidget(text_only_);
    layout->addLayout(actions);

    connect(write_, &QPushButton::clicked, this, &ScriptAssistant::_write_script);
    connect(narrate_, &QPushButton::clicked, this, &ScriptAssistant::_make_narration);
    connect(text_only_, &QPushButton::clicked, this, &ScriptAssistant::_use_text_only);
}

ScriptAssistant::~ScriptAssistant()
{
    // Requests in flight are cancelled and joined while the window is whole.
    tts_.reset();
    writer_.reset();
}

// Shows without blocking and returns at once. On a window already open show() changes nothing, so
// raise() and activateWindow() bring it to the front and give it the keyboard.
void ScriptAssistant::open_window()
{
    show();
    raise();
    activateWindow();
}

void ScriptAssistant::_write_script()
{
    // An empty selection has index -1, which the max turns into 0, the first model; a negative
    // index cast to size_t would become a huge one.
    const Thinker &thinker = THINK_LABELS()[static_cast<size_t>(std::max(0, thinker_->currentIndex()))];
    // Trimming makes a key of only spaces count as absent. This check and the next run before the
    // script box is cleared, so a refused request leaves the text there untouched.
    if (config::get(thinker.setting).trimmed().isEmpty()) {
        status_->show_status("Configure a chave de " + thinker.label + " em ⚙️ Configurações.", "orange");
        return;
    }
    const QString about = about_->text().trimmed();
    const QString facts = facts_->toPlainText().trimmed();
    // One of the two fields is enough: a name without facts passes, and so do facts without a
    // name.
    if (about.isEmpty() && facts.isEmpty()) {
        status_->show_status("Conte ao menos sobre quem é o vídeo.", "orange");
        return;
    }
    status_->show_status("Escrevendo o roteiro...");
    script_->clear();
    ScriptWriter::Request request;
    request.kind = kind_->currentText();
    request.tone = tone_->currentText();
    request.about = about;
    request.facts = facts;
    request.n_scenes = scenes_->currentText().toInt();
    request.provider = thinker.provider;
    request.keys = ai_chat::keys_from_settings();
    writing_ = true;
    ScriptWriter::Callbacks cb;
    // Each lambda captures its message by value, since the reference it was given may be gone when
    // the posted work runs. The posted part receives the dialog as `a` and touches the widgets
    // through it.
    cb.on_progress = [this](const QString &m) {
        ui::post(this, [m](ScriptAssistant *a) { a->status_->show_status(m); });
    };
    cb.on_done = [this](const QString &script) {
        ui::post(this, [script](ScriptAssistant *a) {
            a->writing_ = false;
            a->script_->setPlainText(script);
            a->status_->show_status("✓ Roteiro pronto! Edite à vontade e depois gere a narração.", "green");
        });
    };
    cb.on_error = [this](const QString &message) {
        ui::post(this, [message](ScriptAssistant *a) {
            a->writing_ = false;
            a->status_->show_status("Erro: " + message, "red");
        });
    };
    writer_->write(std::move(request), std::move(cb));
}

void ScriptAssistant::_make_narration()
{
    // Reads the box as it stands now, so the user's edits are what gets spoken.
    const QString script = script_->toPlainText().trimmed();
    if (script.isEmpty()) {
        status_->show_status("Gere ou escreva o roteiro primeiro.", "orange");
        return;
    }
    // The voice is Gemini's whatever model wrote the script.
    const QString key = config::get(settings::GEMINI_API_KEY).trimmed();
    if (key.isEmpty()) {
        status_->show_status(
            "A narração em voz usa o Gemini — configure a chave do Gemini em ⚙️ Configurações.", "orange");
        return;
    }
    // A script can hold text and still give no narration, hence a second empty check after the one
    // above.
    const QString text = roteiro::narration_only(script);
    if (text.isEmpty()) {
        status_->show_status("Não achei texto de narração no roteiro.", "orange");
        return;
    }
    QString folder;
    try {
        // The folder lookup can throw. It runs before the button is disabled and speaking_ is set,
        // so the early return has no state to undo.
        folder = converter::_work_dir() + "/narracao";
    } catch (const std::exception &e) {
        status_->show_status(QString("Erro ao gerar voz: ") + e.what(), "red");
        return;
    }
    // The combo shows labels while the service wants a voice name. A label not found in the map
    // falls back to the first voice in the table.
    const auto voice = tts::LABEL_TO_VOICE.find(voice_->currentText());
    const QString voice_name = voice == tts::LABEL_TO_VOICE.end() ? QString(tts::VOICES[0].name) : voice->second;
    // From here until one of the two outcome callbacks runs, the disabled button blocks a second
    // click. Both callbacks must undo these three changes, or the button would stay stuck on the
    // waiting text.
    speaking_ = true;
    narrate_->setEnabled(false);
    narrate_->setText("⏳  Gerando voz...");
    status_->show_status("Gerando a narração em voz... (pode levar alguns segundos)");
    tts_->synthesize(
        text, voice_name, key, folder,
        [this](const QString &m) { ui::post(this, [m](ScriptAssistant *a) { a->status_->show_status(m); }); },
        [this, script](const QString &wav) {
            // Passes on the whole trimmed script captured at the start, not the narration-only
            // text, so the owner gets the version the voice came from even if the box was edited
            // meanwhile.
            ui::post(this, [wav, script](ScriptAssistant *a) {
                a->speaking_ = false;
                a->narrate_->setEnabled(true);
                a->narrate_->setText(NARRATE_TEXT);
                // The owner may leave this unset, and calling an empty std::function throws. The
                // button is restored first, so it is usable whatever the owner does with the file.
                if (a->on_narration)
                    a->on_narration(wav, script);
                a->status_->show_status("✓ Narração pronta e adicionada ao vídeo! Pode fechar esta janela.", "green");
            });
        },
        [this](const QString &message) {
            ui::post(this, [message](ScriptAssistant *a) {
                a->speaking_ = false;
                a->narrate_->setEnabled(true);
                a->narrate_->setText(NARRATE_TEXT);
                a->status_->show_status("Erro ao gerar voz: " + message, "red");
            });
        });
}

void ScriptAssistant::_use_text_only()
{
    // The text is read before closing and handed over as typed, neither trimmed nor checked, so
    // the owner can receive an empty string.
    const QString script = script_->toPlainText();
    close();
    if (on_text_only)
        on_text_only(script);
}
