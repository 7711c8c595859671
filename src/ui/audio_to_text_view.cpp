#include "ui/audio_to_text_view.h"

#include "tools/history.h"
#include "tools/status_bus.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/transcription_options.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/file_drop.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Shared by the constructor and set_busy(), so the button gets its first caption back when a run
// ends.
const QString START_TEXT = "🎙️  Transcrever";

} // namespace

const QVector<QPair<QString, QString>> &AudioToTextView::LANGUAGES()
{
    return TranscriptionOptions::LANGUAGES();
}

// Each pair holds the text shown and the value handed to the transcriber. The order matters too:
// the constructor preselects an entry by its position.
const QVector<QPair<QString, QString>> &AudioToTextView::MODEL_OPTIONS()
{
    static const QVector<QPair<QString, QString>> models = {
        {"Tiny — mais rápido, menor precisão", "tiny"}, {"Base", "base"}, {"Small — recomendado", "small"},
        {"Medium", "medium"},                           {"Large — melhor precisão", "large"},
    };
    return models;
}

AudioToTextView::AudioToTextView(QWidget *parent, Navigate navigate)
    : View(parent),
      navigate_(std::move(navigate)),
      transcriber_(std::make_unique<Transcriber>()),
      batch_(std::make_unique<TranscriptionBatch>(*transcriber_))
{
    setAcceptDrops(true);
    choose_files = [](QWidget *owner) {
        return QFileDialog::getOpenFileNames(owner, "Selecionar arquivos de áudio ou vídeo (pode escolher vários)", QString(),
                                             "Áudio / Vídeo (*.mp3 *.wav *.m4a *.ogg *.flac *.aac *.mp4 *.mkv *.mov *.webm "
                                             "*.avi);;Todos os arquivos (*.*)");
    };
    choose_srt_path = [](QWidget *owner, const QString &suggested) {
        return widgets::ask_save_path(owner, "Salvar legenda SRT", suggested, "Legenda SRT (*.srt)", "srt");
    };

    QHBoxLayout *columns = tool_screen_layout(this, "Áudio → Texto", "Transcrição local com Whisper — sem internet, sem custo por uso", navigate_);

    auto column = widgets::settings_column("Configurações", 240, this);
    column.scroll->setFixedWidth(240);
    QVBoxLayout *form = column.form;
    QWidget *panel = column.panel;

    provider_ = new TranscribeProviderWidget(panel, [this](const QString &provider) {
        model_row_->setVisible(provider != Transcriber::PROVIDER_GEMINI);
    });
    form->addWidget(provider_);
    form->addWidget(widgets::separator(panel));

    form->addWidget(widgets::field_label("Arquivo:", panel));
    file_label_ = widgets::muted_label("Nenhum arquivo selecionado", 11, panel);
    file_label_->setWordWrap(true);
    file_label_->setMaximumWidth(190);
    form->addWidget(file_label_);
    choose_ = new QPushButton("Escolher arquivo", panel);
    choose_->setFixedHeight(34);
    connect(choose_, &QPushButton::clicked, this, [this] {
        if (busy_)
            return;
        const QStringList picked = choose_files(this);
        if (!picked.isEmpty())
            set_files(picked);
    });
    form->addWidget(choose_);
    form->addWidget(widgets::separator(panel));

    // The model choice sits in its own row so hiding it keeps its place
    // above the language.
    model_row_ = new QWidget(panel);
    auto *model_layout = new QVBoxLayout(model_row_);
    model_layout->setContentsMargins(0, 0, 0, 0);
    model_layout->setSpacing(6);
    model_layout->addWidget(widgets::field_label("Modelo Whisper:", model_row_));
    model_ = new widgets::ElidedComboBox(model_row_);
    for (const auto &m : MODEL_OPTIONS())
        model_->addItem(m.first, m.second);
    model_->setCurrentIndex(2);
    // Long labels elide instead of widening the fixed settings column.
    model_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    model_->setMinimumContentsLength(12);
    model_layout->addWidget(model_);
    form->addWidget(model_row_);
    model_row_->setVisible(provider_->get_provider() != Transcriber::PROVIDER_GEMINI);

    form->addWidget(widgets::field_label("Idioma:", panel));
    language_ = new widgets::ElidedComboBox(panel);
    for (const auto &l : LANGUAGES())
        language_->addItem(l.first, l.second);
    language_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    language_->setMinimumContentsLength(12);
    form->addWidget(language_);
    form->addWidget(widgets::separator(panel));

    start_ = new QPushButton(START_TEXT, panel);
    start_->setFixedHeight(42);
    start_->setFont(theme::font(14, true));
    connect(start_, &QPushButton::clicked, this, &AudioToTextView::start);
    form->addWidget(start_);
    status_ = new StatusLine(panel, 11);
    status_->setMaximumWidth(200);
    form->addWidget(status_);
    srt_ = widgets::outlined_button("📑  Exportar legenda SRT", panel);
    srt_->setFixedHeight(32);
    srt_->hide();
    connect(srt_, &QPushButton::clicked, this, &AudioToTextView::export_srt);
    form->addWidget(srt_);
    form->addStretch(1);
    columns->addWidget(column.scroll);

    auto *output = widgets::panel(this);
    auto *out_layout = new QVBoxLayout(output);
    out_layout->setContentsMargins(14, 12, 14, 14);
    auto *head = new QHBoxLayout;
    auto *title = new QLabel("Transcrição", output);
    title->setFont(theme::font(14, true));
    head->addWidget(title);
    head->addStretch(1);
    copy_ = new QPushButton("Copiar", output);
    copy_->setFixedSize(80, 30);
    connect(copy_, &QPushButton::clicked, this, &AudioToTextView::copy_text);
    head->addWidget(copy_);
    auto *clear = widgets::outlined_button("Limpar", output);
    clear->setFixedSize(70, 30);
    connect(clear, &QPushButton::clicked, this, &AudioToTextView::clear_text);
    head->addWidget(clear);
    out_layout->addLayout(head);
    text_ = new QPlainTextEdit(output);
    title->setBuddy(text_);
    text_->setFont(theme::font(13));
    text_->setWordWrapMode(QTextOption::WordWrap);
    out_layout->addWidget(text_, 1);
    columns->addWidget(output, 1);
}

AudioToTextView::~AudioToTextView() = default;

// Replaces the whole selection, never adds to it; an empty list leaves the previous one in place.
// One path shows its file name, while three show "3 arquivos (lote — ...)", matching the split
// between single run and batch in start().
void AudioToTextView::set_files(const QStringList &paths)
{
    // The label names the list of the run in progress until it ends.
    if (paths.isEmpty() || busy_)
        return;
    paths_ = paths;
    if (paths.size() == 1)
        file_label_->setText(QFileInfo(paths.first()).fileName());
    else
        file_label_->setText(QString::number(paths.size()) + " arquivos (lote — salva TXT ao lado de cada um)");
    // An invalid QVariant removes the dynamic property, so the helper below sets the role on a
    // label that has none.
    file_label_->setProperty("role", QVariant());
    widgets::set_style_property(file_label_, "role", "plain");
    status_->show_status({}, "gray");
}

// Selects one file and starts at once, as if the user had picked it and pressed the button. The
// checks in start() still apply, so the call can end with just a status message and the file left
// selected.
void AudioToTextView::transcribe_file(const QString &path)
{
    if (busy_)
        return;
    set_files({path});
    start();
}

// All checks come before anything is changed, so a refused start leaves the earlier transcript and
// the SRT button as they were.
void AudioToTextView::start()
{
    if (busy_)
        return;
    if (paths_.isEmpty()) {
        status_->show_status("Selecione um arquivo primeiro.", "orange");
        return;
    }
    // Only the Gemini provider is held back by an empty key; any other choice goes ahead without
    // one.
    if (provider_->get_provider() == Transcriber::PROVIDER_GEMINI && TranscribeProviderWidget::get_api_key().isEmpty()) {
        status_->show_status("API key do Gemini não configurada.", "orange");
        return;
    }
    // Set before the worker is started, so a second click or a drop is already turned away while
    // the run gets going.
    set_busy(true);
    // The box must be empty here: append_segment() puts a space before text that follows other
    // text, and run_single's on_done fills in the full text only when it finds nothing.
    text_->clear();
    status_->show_status("Iniciando...", "gray");
    srt_->hide();
    if (paths_.size() > 1)
        run_batch(paths_);
    else
        run_single(paths_.first());
}

void AudioToTextView::run_single(const QString &path)
{
    // Every callback comes on the worker thread; it hops to this screen.
    Transcriber::Callbacks cb;
    // The text is captured by value because the posted lambda runs later, when the worker's
    // reference may no longer be valid.
    cb.on_progress = [this](const QString &text) { ui::post(this, [text](AudioToTextView *v) { v->on_progress(text); }); };
    cb.on_segment = [this](const QString &text) { ui::post(this, [text](AudioToTextView *v) { v->append_segment(text); }); };
    cb.on_error = [this](const QString &message) { ui::post(this, [message](AudioToTextView *v) { v->on_error(message); }); };
    cb.on_done = [this](const QString &text, const QString &language) {
        ui::post(this, [text, language](AudioToTextView *v) {
            // Segments that have already arrived are kept, so the full text is not written a
            // second time. With no segments, the final text is shown at once, or the "no speech"
            // note if that is empty as well.
            if (v->text_->toPlainText().isEmpty())
                v->text_->setPlainText(text.isEmpty() ? QStringLiteral("(Nenhuma fala detectada no áudio.)") : text);
            v->status_->show_status("✓ Concluído  |  Idioma: " + language, "green");
            v->set_busy(false);
            // The button depends on segments being present, the same condition export_srt() checks
            // again before it saves.
            if (!v->transcriber_->last_segments().isEmpty())
                v->srt_->show();
        });
    };
    const QString language = language_->currentData().toString();
    transcriber_->transcribe(path, model_->currentData().toString(),
                             language.isEmpty() ? std::nullopt : std::optional<QString>(language),
                             provider_->get_provider(), TranscribeProviderWidget::get_api_key(), cb);
}

// The choices are read from the widgets here, on the screen's thread, and copied into the options;
// changing a drop-down during the batch does not affect it.
void AudioToTextView::run_batch(const QStringList &paths)
{
    TranscriptionBatch::Options options;
    options.model_size = model_->currentData().toString();
    const QString language = language_->currentData().toString();
    if (!language.isEmpty())
        options.language = language;
    options.provider = provider_->get_provider();
    options.gemini_key = TranscribeProviderWidget::get_api_key();

    // Every callback comes on the worker thread; it hops to this screen.
    TranscriptionBatch::Callbacks cb;
    cb.on_file_started = [this](int index, int count, const QString &path) {
        const QString name = QFileInfo(path).fileName();
        ui::post(this, [index, count, name](AudioToTextView *v) {
            // The index counts from 0, so index 0 of 3 files is shown as "1/3".
            const QString position = QString::number(index + 1) + "/" + QString::number(count);
            // The line break at the end leaves the cursor on a fresh line, where this file's first
            // segment is then appended.
            v->text_->appendPlainText("\n──── [" + position + "] " + name + " ────\n");
            v->status_->show_status("Arquivo " + position + ": " + name, "gray");
        });
    };
    cb.on_progress = [this](const QString &text) { ui::post(this, [text](AudioToTextView *v) { v->on_progress(text); }); };
    cb.on_segment = [this](const QString &text) { ui::post(this, [text](AudioToTextView *v) { v->append_segment(text); }); };
    cb.on_error = [this](const QString &message) { ui::post(this, [message](AudioToTextView *v) { v->on_error(message); }); };
    cb.on_done = [this](int count) {
        // The SRT button stays hidden after a batch: start() hid it, and only the single-file run
        // shows it again.
        ui::post(this, [count](AudioToTextView *v) {
            v->status_->show_status("✓ Lote concluído — " + QString::number(count)
                                        + " arquivos transcritos!\nTXTs salvos ao lado de cada arquivo.",
                                    "green");
            v->set_busy(false);
        });
    };
    batch_->start(paths, options, cb);
}

// Switches the flag and both buttons together. The flag is needed besides the disabled buttons
// because drops and transcribe_file() do not go through them.
void AudioToTextView::set_busy(bool busy)
{
    busy_ = busy;
    start_->setText(busy ? QStringLiteral("⏳  Processando...") : START_TEXT);
    start_->setEnabled(!busy);
    // A run keeps its own list, and the label must keep naming it.
    choose_->setEnabled(!busy);
}

// Joins segments with one space: "Olá" in the box and then "mundo" gives "Olá mundo", while the
// first segment in an empty box gets no space.
void AudioToTextView::append_segment(const QString &text)
{
    QString piece = text;
    if (!text_->toPlainText().isEmpty())
        piece.prepend(' ');
    // textCursor() returns a copy, and moving it to the end drops its selection, so the text is
    // added there and does not replace what the user has selected.
    QTextCursor cursor = text_->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(piece);
    text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
}

void AudioToTextView::on_progress(const QString &text)
{
    status_->show_status(text, "gray");
    // Only the first line goes to the status bus, while the screen shows the full text: "A\nB" is
    // published as "Áudio → Texto: A".
    status_bus::publish("Áudio → Texto: " + text.section('\n', 0, 0));
}

// The busy state ends first, so the user can start again whichever way the message is then shown.
// When maybe_offer_fix() returns true, a short hint replaces the error text.
void AudioToTextView::on_error(const QString &message)
{
    set_busy(false);
    if (ui_utils::maybe_offer_fix(this, message)) {
        status_->show_status("Resolva acima e clique em Transcrever de novo.", "orange");
        return;
    }
    status_->show_status("Erro: " + ui_utils::clean_error(message), "red");
}

void AudioToTextView::export_srt()
{
    if (transcriber_->last_segments().isEmpty()) {
        status_->show_status("SRT disponível só com Whisper local (tem timestamps).", "orange");
        return;
    }
    // Suggests a name beside the first selected file. completeBaseName() drops only the last
    // suffix, so "/a/aula.1.mp3" becomes "/a/aula.1.srt".
    const QString suggested = paths_.isEmpty() ? QStringLiteral("legenda.srt")
                                               : QFileInfo(paths_.first()).path() + "/"
                                                     + QFileInfo(paths_.first()).completeBaseName() + ".srt";
    const QString path = choose_srt_path(this, suggested);
    if (path.isEmpty())
        return;
    try {
        // An exception here skips the history entry and the success message, so an export that
        // failed is not recorded.
        transcriber_->export_srt(path);
        history::add("Legenda SRT", path);
        status_->show_status("✓ SRT salvo: " + QFileInfo(path).fileName(), "green");
    } catch (const std::exception &e) {
        status_->show_status("Erro: " + QString::fromUtf8(e.what()), "red");
    }
}

// Copies the text without surrounding blanks; when nothing remains, the clipboard keeps what it
// had.
void AudioToTextView::copy_text()
{
    const QString text = text_->toPlainText().trimmed();
    if (text.isEmpty())
        return;
    QApplication::clipboard()->setText(text);
    copy_->setText("✓ Copiado!");
    QPointer<QPushButton> button(copy_);
    // With the screen as context object, the timer does not fire once the screen is gone, and the
    // QPointer covers the button being deleted on its own.
    QTimer::singleShot(2000, this, [button] {
        if (button)
            button->setText("Copiar");
    });
}

// Empties only the text and the status. The selection and the transcriber's segments remain, so
// the same files can be run again and a visible SRT button still works.
void AudioToTextView::clear_text()
{
    text_->clear();
    status_->show_status({}, "gray");
}

// Anything with URLs is let in at this point; what they refer to is only checked when they are
// dropped.
void AudioToTextView::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void AudioToTextView::dropEvent(QDropEvent *event)
{
    QStringList paths;
    // Folders, web links and missing paths are left out, so two recordings dropped along with a
    // folder become a batch of two.
    for (const QUrl &url : event->mimeData()->urls())
        if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile())
            paths << url.toLocalFile();
    // During a run, or when no usable file is left, the drop is not accepted and the selection
    // stays unchanged.
    if (!paths.isEmpty() && !busy_) {
        set_files(paths);
        event->acceptProposedAction();
    }
}
