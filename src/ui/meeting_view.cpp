/*
 * Builds the meeting screen and drives a MeetingAssistant engine from it. Controls sit on the
 * left, the live transcript and the summary on the right. A recording hands the engine a set of
 * callbacks, and each one goes through ui::post before it touches a widget. Segments are appended
 * to the live box while marks_ keeps their positions, so a corrected segment can replace the first
 * one in place; the box and marks_ must therefore change together. Summary and saving take the
 * transcript from the engine, not from the box.
 */
#include "ui/meeting_view.h"

#include "tools/config.h"
#include "tools/settings_keys.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/status_line.h"
#include "ui/widgets/switch.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace {

// Shared by the constructor and the code that puts a button's words back after a temporary text,
// so both places stay the same.
const QString RECORD_TEXT = QStringLiteral("🔴  Iniciar gravação");
const QString STOP_TEXT = QStringLiteral("⏹️  Parar gravação");
const QString SUMMARY_TEXT = QStringLiteral("🤖  Resumir reunião");
const QString COPY_TEXT = QStringLiteral("Copiar resumo");

// Read from the settings at each call, so a key changed in the dialog counts from the next click
// on. Trimming makes a key of blanks count as none.
QString key_now()
{
    return config::get(settings::GEMINI_API_KEY).trimmed();
}

// Sets the text colour and nothing else, so the font stays that of the box. The colour is picked
// when the text is inserted.
QTextCharFormat coloured(const theme::Pair &pair)
{
    QTextCharFormat f;
    f.setForeground(theme::pick(pair));
    return f;
}

// A rounded box in the key-box colours, with its own column.
QFrame *box(QWidget *parent, QVBoxLayout *&layout)
{
    auto *frame = new QFrame(parent);
    frame->setProperty("role", "keyBox");
    // Handed back through the reference parameter, so the caller can fill the box after it is
    // returned.
    layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);
    return frame;
}

// Wraps at the given width, so a long hint grows downwards and does not widen the narrow settings
// column.
QLabel *wrapped_hint(const QString &text, int pixel_size, int width, QWidget *parent)
{
    QLabel *label = widgets::muted_label(text, pixel_size, parent);
    label->setWordWrap(true);
    label->setMaximumWidth(width);
    return label;
}

// A panel of the right column: a heading with a small button at its right,
// above a text box.
QFrame *text_panel(const QString &title, QPushButton *button, QWidget *box_widget, QWidget *parent)
{
    // The heading is a separate label, so the text box needs the title as its own name for screen
    // readers.
    box_widget->setAccessibleName(title);
    auto *frame = widgets::panel(parent);
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(14, 12, 14, 14);
    layout->setSpacing(8);
    auto *row = new QHBoxLayout;
    QLabel *heading = widgets::field_label(title, frame, 14, true);
    row->addWidget(heading);
    row->addStretch(1);
    row->addWidget(button);
    layout->addLayout(row);
    // The stretch gives the text box the spare height; the heading row keeps its natural one.
    layout->addWidget(box_widget, 1);
    return frame;
}

} // namespace

// The table is built on the first call. Its order is that of the drop-down, and the default label
// must stay first, because the constructor falls back to row 0. The label is what gets stored; the
// id travels as item data and goes to the engine.
const QVector<std::pair<QString, QString>> &MeetingView::PROVIDERS()
{
    static const QVector<std::pair<QString, QString>> table = {
        {settings::PROVIDER_LABEL_DEFAULT, MeetingAssistant::PROVIDER_GEMINI},
        {"💻 Whisper local — funciona offline", MeetingAssistant::PROVIDER_WHISPER},
    };
    return table;
}

// The constructor selects no row, so the box starts on the first one, "small". Moving another size
// to the top changes the default.
const QVector<std::pair<QString, QString>> &MeetingView::MODEL_OPTIONS()
{
    static const QVector<std::pair<QString, QString>> table = {
        {"Small — recomendado para PT-BR", "small"},
        {"Base — meio termo", "base"},
        {"Tiny — só pra CPU fraca (qualidade ruim)", "tiny"},
        {"Medium — melhor qualidade (CPU forte)", "medium"},
    };
    return table;
}

// Creates all widgets before it calls provider_changed() and refresh_key_status(), which use the
// frames, the key box and the action line without null checks.
MeetingView::MeetingView(QWidget *parent, Navigate navigate) : View(parent), engine_(std::make_unique<MeetingAssistant>())
{
    ask_save_path = [this](const QString &suggested) {
        return widgets::ask_save_path(this, "Salvar transcrição", suggested, "Texto (*.txt);;Todos (*.*)", "txt");
    };

    QHBoxLayout *columns = tool_screen_layout(this, "Assistente de Reuniões",
                                              "Grava mic + áudio do sistema, transcreve ao vivo e resume com IA", std::move(navigate));

    // ---- left: controls
    auto column = widgets::settings_column("Controles", 280, this);
    column.scroll->setFixedWidth(280);
    QWidget *panel = column.panel;
    QVBoxLayout *form = column.form;

    auto *status_box = new widgets::Tile({theme::gray(85), theme::gray(22)}, 10, panel);
    auto *status_layout = new QVBoxLayout(status_box);
    status_layout->setContentsMargins(14, 10, 14, 12);
    status_layout->setSpacing(4);
    status_ = new QLabel("Pronto para gravar", status_box);
    status_->setFont(theme::font(13, true));
    status_->setWordWrap(true);
    status_->setAlignment(Qt::AlignCenter);
    status_layout->addWidget(status_);
    clock_ = new QLabel(clock_text(0), status_box);
    clock_->setFont(theme::font(22, true));
    clock_->setAlignment(Qt::AlignCenter);
    status_layout->addWidget(clock_);
    form->addWidget(status_box);

    form->addWidget(widgets::emoji_label("🎤 Microfone", 11, false, panel));
    mic_meter_ = new widgets::LevelBar(8, panel);
    mic_meter_->set_colour(QColor("#27AE60"));
    form->addWidget(mic_meter_);
    form->addWidget(widgets::emoji_label("🔊 Áudio do sistema", 11, false, panel));
    sys_meter_ = new widgets::LevelBar(8, panel);
    sys_meter_->set_colour(QColor("#27AE60"));
    form->addWidget(sys_meter_);
    form->addWidget(widgets::separator(panel));

    form->addWidget(widgets::field_label("Provedor de transcrição:", panel));
    provider_ = new widgets::ElidedComboBox(panel);
    // Long labels must not widen the 280-pixel column; the list shows them whole.
    provider_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    provider_->setMinimumContentsLength(12);
    for (const auto &[label, id] : PROVIDERS())
        provider_->addItem(label, id);
    // A stored label that is not one of ours falls back to the default one.
    const int stored = provider_->findText(config::get(settings::MEETING_PROVIDER_LABEL, settings::PROVIDER_LABEL_DEFAULT));
    // findText() answers -1 for an unknown label; max() turns that into 0, the first row of
    // PROVIDERS().
    provider_->setCurrentIndex(std::max(0, stored));
    form->addWidget(provider_);

    // This frame and gemini_frame_ share one place in the column: provider_changed() shows one and
    // hides the other.
    whisper_frame_ = new QFrame(panel);
    auto *whisper_layout = new QVBoxLayout(whisper_frame_);
    whisper_layout->setContentsMargins(0, 0, 0, 0);
    whisper_layout->setSpacing(6);
    whisper_layout->addWidget(widgets::field_label("Modelo Whisper:", whisper_frame_));
    model_ = new widgets::ElidedComboBox(whisper_frame_);
    model_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    model_->setMinimumContentsLength(12);
    for (const auto &[label, size] : MODEL_OPTIONS())
        model_->addItem(label, size);
    whisper_layout->addWidget(model_);
    whisper_layout->addWidget(
        wrapped_hint("Roda offline. Qualidade depende do modelo.\nModelos maiores = mais precisão, mais lento.", 10, 240, whisper_frame_));
    form->addWidget(whisper_frame_);

    gemini_frame_ = new QFrame(panel);
    auto *gemini_layout = new QVBoxLayout(gemini_frame_);
    gemini_layout->setContentsMargins(0, 0, 0, 0);
    QLabel *gemini_hint = widgets::emoji_label(
        "✨ Cada chunk de áudio vai pro Gemini Flash.\nQualidade muito superior em PT-BR.\nRequer API key configurada e internet.", 11,
        false, gemini_frame_);
    gemini_hint->setWordWrap(true);
    gemini_hint->setMaximumWidth(240);
    gemini_layout->addWidget(gemini_hint);
    form->addWidget(gemini_frame_);

    // Filled in by box() through its reference parameter.
    QVBoxLayout *key_layout = nullptr;
    QFrame *key_box = box(panel, key_layout);
    key_layout->addWidget(widgets::emoji_label("🔑 API key do Gemini", 12, true, key_box));
    key_status_ = new StatusLine(key_box, 10);
    key_status_->setWordWrap(true);
    key_status_->setMaximumWidth(230);
    key_layout->addWidget(key_status_);
    key_button_ = widgets::outlined_button("Configurar / Trocar key", key_box);
    key_button_->setFixedHeight(28);
    connect(key_button_, &QPushButton::clicked, this, &MeetingView::open_key_dialog);
    key_layout->addWidget(key_button_);
    form->addWidget(key_box);

    QVBoxLayout *cleanup_layout = nullptr;
    cleanup_box_ = box(panel, cleanup_layout);
    auto *cleanup_row = new QHBoxLayout;
    cleanup_row->addWidget(widgets::emoji_label("✨ Limpar com IA", 12, true, cleanup_box_));
    cleanup_row->addStretch(1);
    cleanup_ = new widgets::Switch(cleanup_box_);
    // Its words are the label beside it, which a screen reader does not tie to it.
    cleanup_->setAccessibleName("Limpar com IA");
    // Set before the signal is connected, so loading the stored value neither writes it back nor
    // refreshes the key box.
    cleanup_->setChecked(config::get_bool(settings::MEETING_AI_CLEANUP, settings::MEETING_AI_CLEANUP_DEFAULT));
    connect(cleanup_, &QCheckBox::toggled, this, [this](bool on) {
        save_choice([&] { config::set_bool(settings::MEETING_AI_CLEANUP, on); });
        refresh_key_status();
    });
    cleanup_row->addWidget(cleanup_);
    cleanup_layout->addLayout(cleanup_row);
    cleanup_layout->addWidget(wrapped_hint("Cada fala do Whisper é corrigida pelo Gemini em tempo real.", 10, 230, cleanup_box_));
    form->addWidget(cleanup_box_);

    form->addWidget(widgets::separator(panel));
    record_ = new QPushButton(RECORD_TEXT, panel);
    record_->setProperty("role", "danger");
    record_->setFixedHeight(48);
    record_->setFont(theme::font(15, true));
    connect(record_, &QPushButton::clicked, this, &MeetingView::toggle_record);
    form->addWidget(record_);
    summary_ = new QPushButton(SUMMARY_TEXT, panel);
    summary_->setFixedHeight(40);
    summary_->setFont(theme::font(13, true));
    connect(summary_, &QPushButton::clicked, this, &MeetingView::summarize);
    form->addWidget(summary_);
    save_ = widgets::outlined_button("💾  Salvar transcrição", panel);
    save_->setFixedHeight(32);
    connect(save_, &QPushButton::clicked, this, &MeetingView::save);
    form->addWidget(save_);
    action_ = new StatusLine(panel, 11);
    action_->setWordWrap(true);
    action_->setMaximumWidth(240);
    form->addWidget(action_);
    form->addStretch(1);
    columns->addWidget(column.scroll, 1);

    // ---- right: live transcript over the summary
    auto *right = new QVBoxLayout;
    right->setSpacing(12);
    live_ = new QTextEdit(this);
    // marks_ holds character positions in this document, and typing by the user would shift them.
    // Cursors used from code can still edit a read-only box.
    live_->setReadOnly(true);
    live_->setFont(theme::font(13));
    live_->setLineWrapMode(QTextEdit::WidgetWidth);
    clear_ = widgets::outlined_button("Limpar", this);
    clear_->setFixedSize(70, 28);
    connect(clear_, &QPushButton::clicked, this, &MeetingView::clear_live);
    right->addWidget(text_panel("Transcrição ao vivo", clear_, live_, this), 2);
    // Left editable: copying and saving take what the box holds at that moment, including the
    // user's corrections.
    summary_box_ = new QPlainTextEdit(this);
    summary_box_->setFont(theme::font(12));
    summary_box_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    copy_ = widgets::outlined_button(COPY_TEXT, this);
    copy_->setFixedHeight(28);
    copy_->setMinimumWidth(110);
    connect(copy_, &QPushButton::clicked, this, &MeetingView::copy_summary);
    right->addWidget(text_panel("Resumo da reunião", copy_, summary_box_, this), 1);
    columns->addLayout(right, 2);

    // Only refreshes the clock. It starts with a recording and not here.
    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, &MeetingView::tick);
    // Connected after the box is filled and the stored row chosen, because both steps change the
    // index and provider_changed() needs widgets that were not there yet.
    connect(provider_, &QComboBox::currentIndexChanged, this, &MeetingView::provider_changed);

    // No signal has run it so far, so the frames are matched to the chosen provider by hand. This
    // also stores the label again, which replaces an unknown one with the default.
    provider_changed();
    refresh_key_status();
}

// Members are destroyed before the QWidget base, so engine_ goes while the child widgets still
// exist.
MeetingView::~MeetingView() = default;

// Example: 3725 seconds give 3725 / 3600 = 1 hour, 62 % 60 = 2 minutes and 5 seconds, so
// "01:02:05". Negative input counts as 0. Two digits are a minimum width: 360000 seconds give
// "100:00:00".
QString MeetingView::clock_text(int seconds)
{
    seconds = std::max(0, seconds);
    return QString("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QChar('0'))
        .arg((seconds / 60) % 60, 2, 10, QChar('0'))
        .arg(seconds % 60, 2, 10, QChar('0'));
}

// A key of more than 12 characters shows its first six and last four, so at least three stay
// hidden: "abcdefghijklmnopqrst" becomes "abcdef...qrst". A shorter one would be shown nearly
// whole, so only a word stands for it. Expects a trimmed key, since blanks would count as a key.
QString MeetingView::key_status_text(const QString &key)
{
    if (key.isEmpty())
        return "⚠️ API key não configurada";
    return "✓ API key: " + (key.size() > 12 ? key.left(6) + "..." + key.right(4) : QStringLiteral("configurada"));
}

// Reads the key again and sets both the line and the button from it, so the two cannot disagree.
// Call it after anything that may have changed the stored key.
void MeetingView::refresh_key_status()
{
    const QString key = key_now();
    key_status_->show_status(key_status_text(key), key.isEmpty() ? "orange" : "green");
    key_button_->setText(key.isEmpty() ? "🔑  Configurar API key" : "🔑  Trocar API key");
}

// Decides by the item's id, not its label. The cleanup box is shown for Whisper only, matching
// start_recording(), which asks for cleanup with that provider alone.
void MeetingView::provider_changed()
{
    const QString provider = provider_->currentData().toString();
    const bool whisper = provider == MeetingAssistant::PROVIDER_WHISPER;
    whisper_frame_->setVisible(whisper);
    gemini_frame_->setVisible(!whisper);
    cleanup_box_->setVisible(whisper);
    // The label is stored, not the id, so rewording a label in PROVIDERS() makes the old setting
    // unknown and the constructor falls back to the first row.
    save_choice([&] { config::set_value(settings::MEETING_PROVIDER_LABEL, provider_->currentText()); });
}

// Runs the write before it returns, so callers may capture locals by reference. Exceptions stop
// here because they must not travel out of a Qt slot. The action line must already exist.
void MeetingView::save_choice(const std::function<void()> &write)
{
    // The choice still applies to this session; only remembering it failed.
    try {
        write();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "meeting: setting not saved: %s\n", e.what());
        action_->show_status("Erro: " + ui_utils::clean_error(QString::fromUtf8(e.what())), "red");
    }
}

void MeetingView::open_key_dialog()
{
    ui_utils::KeyDialogTexts texts;
    texts.title = "Configurar API key do Gemini";
    texts.heading = "API key do Gemini";
    texts.subtitle = "Usada pela limpeza por IA e pelo resumo da reunião.";
    texts.placeholder = "AIzaSy...";
    texts.size = QSize(500, 320);
    texts.allow_empty = true; // an empty key clears the stored one
    texts.close_delay_ms = 800;
    // Becomes null when the view is deleted, so a save reported after that does nothing.
    QPointer<MeetingView> self(this);
    texts.on_saved = [self](const QString &) {
        if (self)
            self->refresh_key_status();
    };
    ui_utils::ask_key(this, "gemini", texts);
}

// Goes by recording_ and not by the button's text. An engine error also resets the flag, so the
// next click then starts a new recording.
void MeetingView::toggle_record()
{
    if (recording_)
        stop_recording();
    else
        start_recording();
}

// Empties the box, checks the key, raises the generation and only then starts the engine, so the
// first reports already carry the current number.
void MeetingView::start_recording()
{
    clear_live();
    recording_ = true;
    record_->setText(STOP_TEXT);
    widgets::set_style_property(record_, "role", "stop");

    const QString provider = provider_->currentData().toString();
    const QString size = model_->currentData().toString();
    const QString key = key_now();
    // A refused start puts the flag and the button back before it leaves; the engine has not been
    // called and generation_ has not moved.
    if (provider == MeetingAssistant::PROVIDER_GEMINI && key.isEmpty()) {
        action_->show_status("⚠️ Provedor Gemini precisa de API key. Configure ali em cima.", "orange");
        recording_ = false;
        set_idle_look();
        return;
    }
    // Needs all three conditions. With the switch on but no key stored, Whisper still records and
    // the text simply stays uncorrected.
    const bool cleanup = provider == MeetingAssistant::PROVIDER_WHISPER && cleanup_->isChecked() && !key.isEmpty();

    // Each callback keeps its own copy: those of the first recording hold 1 and no longer match
    // once a second start makes the counter 2. The comparison sits inside the posted function,
    // because the counter may move between posting and running.
    const int gen = ++generation_;
    MeetingAssistant::Callbacks cb;
    cb.on_segment = [this, gen](const QString &speaker, const QString &text, const QString &time, int id) {
        ui::post(this, [=](MeetingView *v) {
            if (v->generation_ == gen)
                v->add_segment(speaker, text, time, id);
        });
    };
    // Speaker and time are ignored because they stand before the marked range and stay as first
    // written.
    cb.on_segment_updated = [this, gen](int id, const QString &, const QString &text, const QString &) {
        ui::post(this, [=](MeetingView *v) {
            if (v->generation_ == gen)
                v->update_segment(id, text);
        });
    };
    // Only the generation is checked, so messages that arrive after the stop, while the engine
    // finishes, are still shown.
    cb.on_status = [this, gen](const QString &message) {
        ui::post(this, [=](MeetingView *v) {
            if (v->generation_ == gen)
                v->status_->setText(message);
        });
    };
    cb.on_warning = [this, gen](const QString &message) {
        ui::post(this, [=](MeetingView *v) {
            if (v->generation_ == gen)
                v->action_->show_status("⚠️ " + message, "orange");
        });
    };
    cb.on_error = [this, gen](const QString &message) {
        ui::post(this, [=](MeetingView *v) {
            if (v->generation_ == gen)
                v->engine_error(message);
        });
    };
    cb.on_meter = [this, gen](const QString &source, double level) {
        // A level of 0.02 fills half the bar; 0.04 and above fills it whole.
        const double scaled = std::min(1.0, level * 25);
        ui::post(this, [=](MeetingView *v) {
            // recording_ is checked too: a level posted just before the stop would otherwise
            // refill a bar that set_idle_look() has emptied. Any source other than "mic" goes to
            // the system bar.
            if (v->generation_ == gen && v->recording_)
                (source == "mic" ? v->mic_meter_ : v->sys_meter_)->set_value(scaled);
        });
    };
    engine_->start(size, provider, cb, cleanup, key);
    clock_->setText(clock_text(0));
    ticker_->start();
}

// Changes the look only. recording_ is the caller's job, and the clock keeps its last text because
// the ticker stops without resetting it.
void MeetingView::set_idle_look()
{
    record_->setText(RECORD_TEXT);
    widgets::set_style_property(record_, "role", "danger");
    ticker_->stop();
    mic_meter_->set_value(0);
    sys_meter_->set_value(0);
}

// Clears the flag first, so meter reports still waiting are ignored. The generation stays, so
// segments that arrive after the stop are still added and corrected. by_error leaves the action
// line free for the error's own message.
void MeetingView::stop_recording(bool by_error)
{
    recording_ = false;
    set_idle_look();
    engine_->stop();
    // The clock keeps the recording's length.
    clock_->setText(clock_text(engine_->elapsed()));
    if (!by_error)
        action_->show_status("Gravação parada. Clique em 'Resumir reunião' pra gerar um resumo.", "gray");
}

// Also handles errors that arrive after the recording has ended, when there is nothing to stop.
// The stop comes before the offer because the offer's callback starts a new recording. If an offer
// was made, the red line is left out.
void MeetingView::engine_error(const QString &message)
{
    if (recording_)
        stop_recording(true);
    if (ui_utils::maybe_offer_fix(this, message, [this] { start_recording(); }))
        return;
    action_->show_status("⚠️ " + ui_utils::clean_error(message), "red");
}

// Asks the engine for the time and does not count ticks, so a late or skipped timeout causes no
// drift.
void MeetingView::tick()
{
    clock_->setText(clock_text(engine_->elapsed()));
    if (!recording_)
        ticker_->stop();
}

// Writes through a cursor of its own at the end of the document, so text the user has selected is
// not replaced.
void MeetingView::add_segment(const QString &speaker, const QString &text, const QString &time, int id)
{
    QTextCursor cursor(live_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText("[" + time + "] ", coloured(theme::TRANSCRIPT_TIME));
    cursor.insertText(speaker + ": ",
                      coloured(speaker == MeetingAssistant::SPEAKER_MIC ? theme::SPEAKER_SELF : theme::SPEAKER_OTHER));
    // Taken after the prefix, so the range covers only the text and its line feed. In an empty
    // box, "[10:00] " takes 8 characters and "Ana: " 5, so "Sim" starts at 13 and the range ends
    // at 17.
    const int start = cursor.position();
    // The pending colour stays until update_segment() replaces the text. A negative id marks a
    // segment that gets no range and so cannot be replaced later.
    const bool pending = engine_->ai_cleanup_enabled() && id >= 0;
    // The empty format is passed on purpose: without one, the text would take over the speaker's
    // colour.
    cursor.insertText(text + "\n", pending ? coloured(theme::PENDING_TEXT) : QTextCharFormat());
    if (id >= 0)
        marks_.insert(id, {start, cursor.position()});
    // Keeps the newest line in view, even if the user had scrolled up.
    live_->verticalScrollBar()->setValue(live_->verticalScrollBar()->maximum());
}

void MeetingView::update_segment(int id, const QString &text)
{
    // An id without a range is ignored, as when the box was cleared before the correction arrived.
    const auto it = marks_.find(id);
    if (it == marks_.end())
        return;
    // A copy, so end still holds the old value after the range is overwritten below.
    const auto [start, end] = *it;
    // Qt counts a final paragraph mark even in an empty document, so the last valid cursor
    // position is one less than the count.
    const int length = live_->document()->characterCount() - 1;
    if (start > end || end > length)
        return; // the box no longer holds what the marks point at
    QTextCursor edit(live_->document());
    edit.setPosition(start);
    // Selects the old text with its line feed, and inserting replaces the selection; that is why
    // the line feed is written again.
    edit.setPosition(end, QTextCursor::KeepAnchor);
    edit.insertText(text + "\n", QTextCharFormat());
    // Negative when the new text is shorter. Example: range 13 to 17 with "Sim" replaced by "Sim,
    // claro" ends at 24, so the shift is 7 and a later segment that began at 30 now begins at 37.
    const int shift = edit.position() - end;
    it->second = edit.position();
    for (auto &range : marks_) {
        // Chosen by position, not by id, so corrections may arrive in any order. The replaced
        // range already has its new end and must not move again.
        if (range.first >= end && &range != &*it) {
            range.first += shift;
            range.second += shift;
        }
    }
}

// Both must go together: ranges left behind would point into text added later. The engine keeps
// its transcript, so summary and saving still work after this.
void MeetingView::clear_live()
{
    live_->clear();
    marks_.clear();
}

// Checks the key first, then the transcript, and leaves the summary box untouched if either is
// missing.
void MeetingView::summarize()
{
    const QString key = key_now();
    if (key.isEmpty()) {
        action_->show_status("Configure a API key do Gemini na aba 'Texto → Voz' primeiro.", "orange");
        return;
    }
    if (engine_->full_transcript().isEmpty()) {
        action_->show_status("Nenhuma transcrição pra resumir. Grave algo primeiro.", "orange");
        return;
    }
    // Blocks a second request while one runs. Both the success and the error callback have to
    // enable the button and restore its text.
    summary_->setEnabled(false);
    summary_->setText("⏳  Gerando resumo...");
    summary_box_->clear();
    engine_->summarize(
        key,
        [this](const QString &summary) {
            ui::post(this, [summary](MeetingView *v) {
                // A new cursor stands at the start of the document, so anything typed while
                // waiting stays, below the summary.
                QTextCursor top(v->summary_box_->document());
                top.insertText(summary);
                v->action_->show_status("✓ Resumo pronto!", "green");
                v->summary_->setEnabled(true);
                v->summary_->setText(SUMMARY_TEXT);
            });
        },
        [this](const QString &message) {
            ui::post(this, [message](MeetingView *v) {
                v->action_->show_status("Erro: " + ui_utils::friendly_error(message), "red");
                v->summary_->setEnabled(true);
                v->summary_->setText(SUMMARY_TEXT);
            });
        },
        [this](const QString &message) {
            ui::post(this, [message](MeetingView *v) { v->action_->show_status(message, "gray"); });
        });
}

// A box with only blanks leaves the clipboard as it was.
void MeetingView::copy_summary()
{
    const QString text = summary_box_->toPlainText().trimmed();
    if (text.isEmpty())
        return;
    QApplication::clipboard()->setText(text);
    copy_->setText("✓ Copiado!");
    // The button is the timer's context object, so nothing runs if it is destroyed within the two
    // seconds.
    QTimer::singleShot(2000, copy_, [b = copy_] { b->setText(COPY_TEXT); });
}

void MeetingView::save()
{
    if (engine_->full_transcript().isEmpty()) {
        action_->show_status("Nada pra salvar ainda.", "orange");
        return;
    }
    // Taken once, so the suggested file name and the text inside use the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    const QString path = ask_save_path("reuniao_" + now.toString("yyyyMMdd_HHmm") + ".txt");
    // An empty path means the dialog was cancelled.
    if (path.isEmpty())
        return;
    QFile file(path);
    // The summary is taken from the box with the user's edits, the transcript from the engine.
    const QByteArray bytes = MeetingAssistant::meeting_file_text(summary_box_->toPlainText(), engine_->get_full_text(), now).toUtf8();
    // Writes are buffered, so a full disk may show only at flush(); all three steps must succeed
    // before the save is reported. An existing file is emptied on opening.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush()) {
        std::fprintf(stderr, "meeting view: cannot write %s: %s\n", qPrintable(path), qPrintable(file.errorString()));
        action_->show_status("Erro: não consegui salvar " + QFileInfo(path).fileName() + ".", "red");
        return;
    }
    action_->show_status("✓ Salvo: " + QFileInfo(path).fileName(), "green");
}
