/*
 * Runs the voice cloning screen: voice samples are added under a name on the left, and the
 * selected voice speaks a text into an audio file on the right. Recording and file choice meet in
 * save_sample(), and a saved voice becomes selected_, which generate() uses. The jobs of cloner_
 * and installer_ report through callbacks that reach the widgets by ui::post. refresh_voices()
 * draws the left column from available_, installing_, selected_ and the stored voices, so it is
 * called after a voice is added or removed and when availability changes. installing_ and
 * generating_ keep a second job of the same kind from starting.
 */
#include "ui/voice_clone_view.h"

#include "tools/error_text.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/status_line.h"

#include <QButtonGroup>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Idle captions of the three buttons whose text changes while they work; the same constants put
// the text back afterwards.
const QString RECORD_TEXT = QStringLiteral("🎙️  Gravar voz agora");
const QString GENERATE_TEXT = QStringLiteral("🗣️  Gerar fala com a voz selecionada");
const QString DOWNLOAD_TEXT = QStringLiteral("⬇  Baixar agora (2.8 GB)");
const theme::Pair ROW_COLOURS{theme::gray(82), theme::gray(22)};

// Wrapping together with a maximum width makes long hints break into lines inside the narrow
// column instead of widening it.
QLabel *wrapped_muted(const QString &text, int pixel_size, int width, QWidget *parent)
{
    QLabel *label = widgets::muted_label(text, pixel_size, parent);
    label->setWordWrap(true);
    label->setMaximumWidth(width);
    return label;
}

} // namespace

VoiceCloneView::VoiceCloneView(QWidget *parent)
    : View(parent), recorder_(std::make_unique<QuickRecorder>()), cloner_(std::make_unique<VoiceCloner>())
{
    // Only "Yes" counts as consent. This hook and the three after it are called without a test for
    // an empty function, so a replacement has to be callable.
    confirm = [this](const QString &title, const QString &text) {
        return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    choose_file = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Áudio com a voz (15–30s falando)", {},
                                            "Áudio (*.wav *.mp3 *.m4a *.ogg *.flac *.opus);;Todos (*.*)");
    };
    open_file = [](const QString &path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    reveal = [](const QString &path) { ui_utils::reveal_in_explorer(path); };

    QHBoxLayout *columns = tool_screen_layout(
        this, "🗣️ Clonar Voz", "Clone uma voz com ~15s de áudio e faça ela falar qualquer texto — 100% local", {});
    // Opened from the sidebar only: its header has no way back.
    if (auto *header = findChild<ToolHeader *>())
        header->back_button()->hide();

    // Left: the voices and adding one.
    auto column = widgets::settings_column("Minhas vozes", 280, this);
    column.scroll->setFixedWidth(280);
    QWidget *panel = column.panel;
    QVBoxLayout *form = column.form;

    missing_box_ = new QWidget(panel);
    auto *missing_layout = new QVBoxLayout(missing_box_);
    missing_layout->setContentsMargins(0, 0, 0, 0);
    missing_layout->setSpacing(6);
    missing_text_ = widgets::emoji_label("⚠️ Componente de clonagem de voz ainda não baixado.\n"
                                         "É uma IA de ~2.8 GB que roda 100% no seu PC.",
                                         11, false, missing_box_);
    missing_text_->setWordWrap(true);
    missing_text_->setMaximumWidth(240);
    widgets::set_style_property(missing_text_, "tone", "orange");
    missing_layout->addWidget(missing_text_);
    download_ = new QPushButton(DOWNLOAD_TEXT, missing_box_);
    download_->setFixedHeight(38);
    download_->setFont(theme::font(13, true));
    connect(download_, &QPushButton::clicked, this, &VoiceCloneView::download_component);
    missing_layout->addWidget(download_);
    install_status_ = new StatusLine(missing_box_, 10);
    install_status_->setMaximumWidth(240);
    missing_layout->addWidget(install_status_);
    // From here on refresh_voices() shows or hides the box according to available_.
    missing_box_->hide();
    form->addWidget(missing_box_);

    empty_label_ = widgets::muted_label("Nenhuma voz ainda — adicione abaixo.", 11, panel);
    empty_label_->setWordWrap(true);
    form->addWidget(empty_label_);
    voice_list_ = new QWidget(panel);
    voice_rows_ = new QVBoxLayout(voice_list_);
    voice_rows_->setContentsMargins(0, 0, 0, 0);
    voice_rows_->setSpacing(4);
    form->addWidget(voice_list_);
    voice_group_ = new QButtonGroup(this);
    // Qt makes radio buttons exclusive by themselves only among siblings. Here each one sits in a
    // row widget of its own, so the group is what limits the choice to one voice.
    voice_group_->setExclusive(true);

    form->addWidget(widgets::separator(panel));
    form->addWidget(widgets::emoji_label("➕ Adicionar voz", 13, true, panel));
    form->addWidget(wrapped_muted("Áudio de 15–30s da pessoa falando, sem música nem ruído. Pode gravar no Gravador Rápido.",
                                  10, 230, panel));
    name_ = new QLineEdit(panel);
    name_->setPlaceholderText("Nome da voz (ex: Marco)");
    name_->setAccessibleName("Nome da nova voz");
    form->addWidget(name_);
    record_ = new QPushButton(RECORD_TEXT, panel);
    record_->setProperty("role", "danger");
    record_->setFixedHeight(34);
    connect(record_, &QPushButton::clicked, this, &VoiceCloneView::toggle_record);
    form->addWidget(record_);
    from_file_ = widgets::outlined_button("🎵  Ou escolher um áudio", panel);
    from_file_->setFixedHeight(30);
    connect(from_file_, &QPushButton::clicked, this, &VoiceCloneView::add_from_file);
    form->addWidget(from_file_);
    reading_hint_ = wrapped_muted(QString::fromUtf8(SAMPLE_TEXT), 10, 230, panel);
    // Something to read aloud: start_recording() shows it and set_record_idle() hides it.
    reading_hint_->hide();
    form->addWidget(reading_hint_);
    add_status_ = new StatusLine(panel, 11);
    add_status_->setMaximumWidth(230);
    form->addWidget(add_status_);
    form->addStretch(1);
    columns->addWidget(column.scroll, 1);

    // Right: the text and the generation.
    QFrame *right = widgets::panel(this);
    auto *right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(16, 16, 16, 12);
    right_layout->setSpacing(8);
    auto *heading = new QLabel("Texto pra voz falar", right);
    heading->setFont(theme::font(14, true));
    right_layout->addWidget(heading);
    text_ = new QPlainTextEdit(right);
    heading->setBuddy(text_);
    text_->setFont(theme::font(13));
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text_->setPlainText(QString::fromUtf8(DEFAULT_TEXT));
    right_layout->addWidget(text_, 1);
    auto *format_row = new QHBoxLayout;
    format_row->addWidget(widgets::field_label("Formato:", right));
    // generate() compares the value with "MP3" and takes anything else as WAV, so a new or renamed
    // entry needs a change there too.
    format_ = new widgets::Segmented({"MP3", "WAV"}, "MP3", right);
    format_->setFixedWidth(140);
    format_row->addWidget(format_);
    format_row->addStretch(1);
    right_layout->addLayout(format_row);
    generate_ = new QPushButton(GENERATE_TEXT, right);
    generate_->setFixedHeight(44);
    generate_->setFont(theme::font(14, true));
    connect(generate_, &QPushButton::clicked, this, &VoiceCloneView::generate);
    right_layout->addWidget(generate_);
    status_ = new StatusLine(right, 12);
    status_->setMaximumWidth(520);
    right_layout->addWidget(status_);
    auto *result_row = new QHBoxLayout;
    play_ = widgets::outlined_button("▶️  Tocar", right);
    play_->setFixedSize(110, 32);
    connect(play_, &QPushButton::clicked, this, &VoiceCloneView::play);
    result_row->addWidget(play_);
    folder_ = widgets::outlined_button("📂  Abrir pasta", right);
    folder_->setFixedSize(120, 32);
    connect(folder_, &QPushButton::clicked, this, &VoiceCloneView::open_folder);
    result_row->addWidget(folder_);
    result_row->addStretch(1);
    right_layout->addLayout(result_row);
    // There is nothing to play or show until a generation succeeds.
    play_->setEnabled(false);
    folder_->setEnabled(false);
    columns->addWidget(right, 2);

    ticker_ = new QTimer(this);
    // Two ticks a second keep the counter of whole seconds close to the real time and bound how
    // far a recording runs past its limit.
    ticker_->setInterval(500);
    connect(ticker_, &QTimer::timeout, this, &VoiceCloneView::tick);

    // The column is drawn at once with what is known, then again when the check delivers its
    // answer.
    refresh_voices();
    check_component();
}

// The recorder and the cloner are members, so they are destroyed before the base class deletes the
// child widgets.
VoiceCloneView::~VoiceCloneView() = default;

void VoiceCloneView::on_show()
{
    // The component may have been installed from the settings meanwhile.
    if (available_ == false && !installing_)
        check_component();
}

void VoiceCloneView::check_component()
{
    // Loading the component starts its runtime: never on this thread.
    cloner_->check_available([this](bool available) {
        ui::post(this, [available](VoiceCloneView *v) {
            if (v->installing_)
                return; // the install's own outcome decides
            v->available_ = available;
            v->refresh_voices();
        });
    });
}

// Reads the names back from the radio buttons, so the list is empty while the component is
// missing, when no rows are built.
QStringList VoiceCloneView::shown_voices() const
{
    QStringList names;
    for (QAbstractButton *b : voice_group_->buttons())
        names << b->text();
    return names;
}

// Compares the whole caption, which is the voice's name; nullptr when no such voice is shown.
QRadioButton *VoiceCloneView::voice_radio(const QString &name) const
{
    for (QAbstractButton *b : voice_group_->buttons())
        if (b->text() == name)
            return qobject_cast<QRadioButton *>(b);
    return nullptr;
}

// The delete buttons all read "✕", so they are told apart by the "voice" property that
// refresh_voices() sets on them.
QPushButton *VoiceCloneView::voice_delete_button(const QString &name) const
{
    for (QPushButton *b : voice_list_->findChildren<QPushButton *>())
        if (b->property("voice").toString() == name)
            return b;
    return nullptr;
}

void VoiceCloneView::refresh_voices()
{
    // Rows are rebuilt whole: a refresh follows every change of the library.
    for (QAbstractButton *b : voice_group_->buttons())
        voice_group_->removeButton(b);
    while (QLayoutItem *item = voice_rows_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Later: the row's own "✕" may be what is running now.
            w->hide();
            // Without a parent the old row is no longer found below voice_list_, so
            // voice_delete_button() can't return a button that is about to be deleted.
            w->setParent(nullptr);
            w->deleteLater();
        }
        // takeAt() passes ownership of the layout item to the caller, and deleting the item
        // doesn't delete its widget.
        delete item;
    }

    // selected_ is left alone here, so an earlier choice returns once the component is back and
    // the voice is still listed.
    if (available_ == false) {
        missing_box_->show();
        empty_label_->hide();
        voice_list_->hide();
        // The box may be redrawn while a download runs, so the button's state is derived from
        // installing_ instead of being assumed idle.
        download_->setEnabled(!installing_);
        download_->setText(installing_ ? QStringLiteral("⏳ Baixando...") : DOWNLOAD_TEXT);
        return;
    }
    missing_box_->hide();

    const QList<voice_clone::Voice> voices = voice_clone::list_voices();
    empty_label_->setVisible(voices.isEmpty());
    voice_list_->setVisible(!voices.isEmpty());
    if (voices.isEmpty())
        return;
    // Keeps the selection if that voice is still listed and otherwise falls back to the first one.
    // With "Ana" and "Marco" listed and a selected_ of "Bia", "Ana" is chosen; an empty selected_
    // ends the same way.
    bool selected_shown = false;
    for (const voice_clone::Voice &v : voices)
        selected_shown = selected_shown || v.name == selected_;
    if (!selected_shown)
        selected_ = voices.first().name;

    for (const voice_clone::Voice &v : voices) {
        auto *row = new widgets::Tile(ROW_COLOURS, 6, voice_list_);
        auto *row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(8, 3, 4, 3);
        auto *radio = new QRadioButton(v.name, row);
        radio->setFont(theme::font(12));
        // Checked before the signal is connected, so drawing the rows doesn't run the handler that
        // writes selected_.
        radio->setChecked(v.name == selected_);
        voice_group_->addButton(radio);
        // A switch emits toggled from both the old and the new radio. Only the one turned on
        // writes, so the order of the two signals doesn't matter. The name is captured by value
        // because v ends with the loop.
        connect(radio, &QRadioButton::toggled, this, [this, name = v.name](bool on) {
            if (on)
                selected_ = name;
        });
        row_layout->addWidget(radio, 1);
        auto *remove = new QPushButton("✕", row);
        remove->setProperty("role", "rowAction");
        remove->setProperty("voice", v.name);
        remove->setFixedSize(26, 22);
        remove->setToolTip("Excluir voz");
        connect(remove, &QPushButton::clicked, this, [this, name = v.name] { delete_voice(name); });
        row_layout->addWidget(remove);
        voice_rows_->addWidget(row);
    }
}

void VoiceCloneView::delete_voice(const QString &name)
{
    if (!confirm("Excluir voz", "Excluir a voz '" + name + "'?"))
        return;
    // If the deletion throws, the list and the selection stay as they were and the error is shown
    // under the add controls.
    try {
        voice_clone::delete_voice(name);
    } catch (const std::exception &e) {
        add_status_->show_status("Erro: " + ui_utils::friendly_error(QString::fromUtf8(e.what())), "red");
        return;
    }
    // Needed when the last voice goes: refresh_voices() then returns before it picks a new
    // selection, and generate() would go on with the deleted name instead of asking for a voice.
    if (selected_ == name)
        selected_.clear();
    refresh_voices();
}

void VoiceCloneView::download_component()
{
    if (installing_)
        return;
    const QString question = QStringList{"Vai baixar a IA de clonagem de voz (XTTS v2), ~2.8 GB, e instalar no seu PC.", "",
                                         "Depois disso funciona 100% offline. Pode levar alguns minutos dependendo da internet.",
                                         "", "Deseja continuar?"}
                                 .join('\n');
    // Asked before any state changes, so a refusal leaves the button ready for another click.
    if (!confirm("Baixar Clonar Voz", question))
        return;
    // Set before the install starts, because check_component() drops answers that arrive while it
    // is true.
    installing_ = true;
    download_->setEnabled(false);
    download_->setText("⏳ Baixando...");
    install_status_->show_status("Iniciando...", "gray");

    ComponentInstaller::InstallCallbacks cb;
    // The first argument is ignored, as a single component is requested below.
    cb.on_progress = [this](const QString &, const QString &line) {
        ui::post(this, [line](VoiceCloneView *v) { v->install_status_->show_status(line, "gray"); });
    };
    cb.on_installed = [this](const QString &) {
        ui::post(this, [](VoiceCloneView *v) { v->install_done(true, {}); });
    };
    cb.on_failed = [this](const QString &, const QString &message) {
        ui::post(this, [message](VoiceCloneView *v) { v->install_done(false, message); });
    };
    cb.on_error = [this](const QString &message) {
        ui::post(this, [message](VoiceCloneView *v) { v->install_done(false, message); });
    };
    installer_.install({voice_clone::COMPONENT_ID}, std::move(cb));
}

// Common end of a download, reached from on_installed, on_failed and on_error.
void VoiceCloneView::install_done(bool ok, const QString &message)
{
    // The first outcome counts; it clears installing_, so a further callback of the same install
    // finds nothing to do.
    if (!installing_)
        return;
    installing_ = false;
    if (ok) {
        // The install checked that the component loads.
        available_ = true;
        install_status_->show_status({}, "gray");
        // Hides the box with the download button still reading "⏳ Baixando...". The caption is set
        // anew by refresh_voices() if the box is ever shown again.
        refresh_voices();
        return;
    }
    // available_ is not changed by a failure, so the box stays and the download can be tried
    // again.
    download_->setEnabled(true);
    download_->setText(DOWNLOAD_TEXT);
    install_status_->show_status("Erro: " + ui_utils::friendly_error(message), "red");
}

// The recorder's own state decides, not the caption, so the button also acts correctly after the
// time limit has stopped a recording.
void VoiceCloneView::toggle_record()
{
    if (recorder_->recording())
        stop_recording();
    else
        start_recording();
}

void VoiceCloneView::start_recording()
{
    // The sample is saved under this name as soon as the recording stops, so it is asked for
    // before the user starts speaking.
    if (name_->text().trimmed().isEmpty()) {
        add_status_->show_status("Dê um nome pra voz antes de gravar.", "orange");
        return;
    }
    add_status_->show_status({}, "gray");
    reading_hint_->show();
    record_->setText("⏹️  Parar gravação (0s)");
    widgets::set_style_property(record_, "role", "stop");
    // The button already shows the recording state at this point, so a microphone error has to
    // take it back through set_record_idle().
    recorder_->start({}, [this](const QString &message) {
        ui::post(this, [message](VoiceCloneView *v) {
            v->set_record_idle();
            v->add_status_->show_status("Erro no microfone: " + ui_utils::friendly_error(message), "red");
        });
    });
    ticker_->start();
}

// Updates the counter while recording, ends the recording at the time limit, and stops its own
// timer once the recorder is no longer running.
void VoiceCloneView::tick()
{
    if (!recorder_->recording()) {
        ticker_->stop();
        return;
    }
    const int seconds = recorder_->elapsed();
    // Reaching the limit is treated like a click on stop: the recording is kept and saved as a
    // voice.
    if (seconds >= MAX_RECORDING_SECONDS) {
        stop_recording();
        return;
    }
    record_->setText("⏹️  Parar gravação (" + QString::number(seconds) + "s)");
}

// Undoes what start_recording() changed on the button, the timer and the hint. The status line is
// left to the caller, which has its own message to show.
void VoiceCloneView::set_record_idle()
{
    ticker_->stop();
    record_->setText(RECORD_TEXT);
    widgets::set_style_property(record_, "role", "danger");
    reading_hint_->hide();
}

void VoiceCloneView::stop_recording()
{
    // Taken while the recording is still open, for the length check after it has been stopped.
    const int seconds = recorder_->elapsed();
    QString path;
    try {
        path = recorder_->stop_and_save();
    } catch (const std::exception &e) {
        // The button goes back to idle on failure as well, otherwise it would keep offering to
        // stop.
        set_record_idle();
        add_status_->show_status("Erro: " + ui_utils::friendly_error(QString::fromUtf8(e.what())), "red");
        return;
    }
    set_record_idle();
    // A recording below the minimum isn't passed on to the cloner. The figure in the message is
    // fixed text, not taken from MIN_RECORDING_SECONDS, so the two have to be changed together.
    if (seconds < MIN_RECORDING_SECONDS) {
        add_status_->show_status("Gravação muito curta — grave pelo menos 10 segundos.", "orange");
        return;
    }
    // The name is read only now, so an edit made during the recording is the one that counts.
    save_sample(name_->text().trimmed(), path, true);
}

void VoiceCloneView::add_from_file()
{
    const QString name = name_->text().trimmed();
    // Tested before the file dialog opens, so no file is picked in vain.
    if (name.isEmpty()) {
        add_status_->show_status("Dê um nome pra voz primeiro.", "orange");
        return;
    }
    const QString file = choose_file(this);
    if (file.isEmpty())
        return;
    save_sample(name, file, false);
}

// Both ways of adding a voice end here. recorded travels twice: to add_voice(), which treats a
// recording differently from the user's own file, and to voice_saved() for the wording of the
// message. On an error the name stays in its field for another try.
void VoiceCloneView::save_sample(const QString &name, const QString &sample, bool recorded)
{
    add_status_->show_status("Processando amostra...", "gray");
    VoiceCloner::AddCallbacks cb;
    cb.on_done = [this, recorded](const voice_clone::Voice &voice) {
        ui::post(this, [voice, recorded](VoiceCloneView *v) { v->voice_saved(voice, recorded); });
    };
    cb.on_error = [this](const QString &message) {
        ui::post(this, [message](VoiceCloneView *v) {
            v->add_status_->show_status("Erro: " + ui_utils::friendly_error(message), "red");
        });
    };
    // A recording was made for this voice only: it goes once the voice is saved.
    cloner_->add_voice(name, sample, recorded, std::move(cb));
}

void VoiceCloneView::voice_saved(const voice_clone::Voice &voice, bool recorded)
{
    add_status_->show_status("✓ Voz '" + voice.name + (recorded ? "' gravada e salva!" : "' salva!"), "green");
    name_->clear();
    // Selected before the redraw, so that refresh_voices() checks the radio of the new voice.
    selected_ = voice.name;
    refresh_voices();
}

// Each condition is tested before anything is locked, so a refused call leaves only a message
// behind.
void VoiceCloneView::generate()
{
    if (generating_)
        return;
    if (available_ == false) {
        status_->show_status("Componente não instalado — use o botão 'Baixar agora' no painel de vozes à esquerda.", "orange");
        return;
    }
    if (selected_.isEmpty()) {
        status_->show_status("Selecione ou adicione uma voz primeiro.", "orange");
        return;
    }
    const QString text = text_->toPlainText().trimmed();
    if (text.isEmpty()) {
        status_->show_status("Escreva o texto que a voz vai falar.", "orange");
        return;
    }
    generating_ = true;
    generate_->setEnabled(false);
    generate_->setText("⏳  Gerando...");
    // These act on last_output_, which still names the previous result during the run.
    // finish_generation() doesn't enable them; that is done by on_done alone, once the new path is
    // stored.
    play_->setEnabled(false);
    folder_->setEnabled(false);
    const QString extension = format_->value() == "MP3" ? ".mp3" : ".wav";

    VoiceCloner::GenerateCallbacks cb;
    cb.on_status = [this](const QString &text) {
        ui::post(this, [text](VoiceCloneView *v) { v->status_->show_status(text, "gray"); });
    };
    cb.on_done = [this](const QString &path) {
        ui::post(this, [path](VoiceCloneView *v) {
            v->last_output_ = path;
            v->status_->show_status("✓ Pronto: " + QFileInfo(path).fileName(), "green");
            v->play_->setEnabled(true);
            v->folder_->setEnabled(true);
            v->finish_generation();
        });
    };
    cb.on_error = [this](const QString &message) {
        ui::post(this, [message](VoiceCloneView *v) {
            // Comes before the branch, so the button is unlocked for a missing component as well
            // as for other errors.
            v->finish_generation();
            if (error_text::component_id(message)) {
                // Found missing only now (removed meanwhile): the voices
                // panel offers the download.
                v->available_ = false;
                v->refresh_voices();
                v->status_->show_status(
                    "Componente não instalado — use o botão 'Baixar agora' no painel de vozes à esquerda.", "orange");
                return;
            }
            v->status_->show_status("Erro: " + ui_utils::friendly_error(message), "red");
        });
    };
    cloner_->generate(text, selected_, extension, QString::fromStdString(voice_clone::OUTPUT_DIR().string()),
                      std::move(cb));
}

// Shared by the success and the error handler; it unlocks the generate button and leaves the
// status and the result buttons to them.
void VoiceCloneView::finish_generation()
{
    generating_ = false;
    generate_->setEnabled(true);
    generate_->setText(GENERATE_TEXT);
}

// The file may have been moved or deleted since it was made, in which case the click does nothing;
// open_folder() applies the same test.
void VoiceCloneView::play()
{
    if (!last_output_.isEmpty() && QFileInfo::exists(last_output_))
        open_file(last_output_);
}

void VoiceCloneView::open_folder()
{
    if (!last_output_.isEmpty() && QFileInfo::exists(last_output_))
        reveal(last_output_);
}
