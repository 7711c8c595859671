/*
 * Turns a recording into a transcript, a summary and a chat about its content. One run goes from
 * start() through an optional download() to transcribe(), on_transcribed() and on_summary(), and a
 * problem at a stage ends it in on_failure(). Workers report through callbacks that use ui::post
 * to return to the view. busy_ covers the whole run, while chat_pending_ covers one question, so
 * the two can overlap; live_ tells answers about an earlier transcript from current ones. Both
 * endings of a run release the controls and delete the downloaded audio.
 */
#include "ui/live_analyzer_view.h"

#include "tools/config.h"
#include "tools/converter.h"
#include "tools/error.h"
#include "tools/history.h"
#include "tools/live_analyzer.h"
#include "tools/status_bus.h"
#include "tools/transcriber.h"
#include "tools/youtube_downloader.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/status_line.h"

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// Shared by the constructor and set_busy(), which puts this text back when a run ends.
const QString START_TEXT = "🚀  Transcrever e analisar";
// The placeholder an answer replaces, with everything after it.
const QString THINKING = "🤖 IA:\npensando...";
// Marks this screen's messages on the status bus; the status line on the screen itself shows them
// without it.
const QString STATUS_PREFIX = "Analisar Live: ";

QPlainTextEdit *text_box(QWidget *parent, int pixel_size)
{
    auto *box = new QPlainTextEdit(parent);
    box->setFont(theme::font(pixel_size));
    box->setWordWrapMode(QTextOption::WordWrap);
    return box;
}

} // namespace

// Builds the source panel on the left and the three tabs on the right. Nothing is transcribed yet:
// loaded_ is false, so the send button starts disabled and the chat box holds an instruction.
LiveAnalyzerView::LiveAnalyzerView(QWidget *parent, Navigate navigate)
    : View(parent),
      navigate_(std::move(navigate)),
      transcriber_(std::make_unique<Transcriber>()),
      analyzer_(std::make_unique<LiveAnalyzer>()),
      downloader_(std::make_unique<YouTubeDownloader>())
{
    choose_file = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Selecionar vídeo/áudio da live", QString(),
                                            "Áudio / Vídeo (*.mp4 *.mkv *.mov *.webm *.avi *.mp3 *.wav *.m4a *.ogg "
                                            "*.flac *.aac);;Todos (*.*)");
    };
    choose_save_path = [](QWidget *owner) {
        return widgets::ask_save_path(owner, "Salvar resumo", "resumo_live.txt", "Texto (*.txt)", "txt");
    };

    // Passes the member navigate_, because the parameter has already been moved from in the
    // initialiser list.
    QHBoxLayout *columns =
        tool_screen_layout(this, "🎥 Analisar Live/Aula",
                           "Transcreve lives de 1-2h, resume o que importa e responde suas perguntas sobre o conteúdo",
                           navigate_);

    auto column = widgets::settings_column("Fonte da live", 270, this);
    column.scroll->setFixedWidth(270);
    QVBoxLayout *form = column.form;
    QWidget *panel = column.panel;

    form->addWidget(widgets::field_label("Arquivo (vídeo/áudio):", panel));
    file_label_ = widgets::muted_label("Nenhum selecionado", 11, panel);
    file_label_->setWordWrap(true);
    file_label_->setMaximumWidth(220);
    form->addWidget(file_label_);
    choose_ = new QPushButton("Escolher arquivo", panel);
    choose_->setFixedHeight(34);
    connect(choose_, &QPushButton::clicked, this, [this] {
        const QString picked = choose_file(this);
        if (!picked.isEmpty())
            set_source_file(picked);
    });
    form->addWidget(choose_);
    form->addWidget(widgets::field_label("… ou cole o link da live/YouTube:", panel, 11));
    link_ = new QLineEdit(panel);
    link_->setFixedHeight(34);
    link_->setPlaceholderText("https://...");
    link_->setAccessibleName("Link da live ou do YouTube");
    form->addWidget(link_);
    form->addWidget(widgets::separator(panel));

    provider_ = new TranscribeProviderWidget(panel);
    form->addWidget(provider_);
    form->addWidget(widgets::separator(panel));

    form->addWidget(widgets::field_label("IA que vai pensar:", panel));
    thinker_ = new widgets::ElidedComboBox(panel);
    // Only the label is stored in the list, and start() finds the thinker again by that text, so
    // labels must be distinct.
    for (const ai_chat::Thinker &t : ai_chat::THINKERS())
        thinker_->addItem(t.label);
    form->addWidget(thinker_);

    start_ = new QPushButton(START_TEXT, panel);
    start_->setFixedHeight(44);
    start_->setFont(theme::font(14, true));
    connect(start_, &QPushButton::clicked, this, &LiveAnalyzerView::start);
    form->addWidget(start_);
    status_ = new StatusLine(panel, 11);
    status_->setMaximumWidth(230);
    form->addWidget(status_);
    auto *hint = widgets::muted_label("Dica: para lives longas, o Whisper local é mais seguro (não tem limite de tamanho).",
                                      10, panel);
    hint->setWordWrap(true);
    hint->setMaximumWidth(230);
    form->addWidget(hint);
    form->addStretch(1);
    columns->addWidget(column.scroll);

    // The order in which tabs are added fixes their indexes: 0 chat, 1 summary, 2 transcript.
    // on_summary() selects the summary by its number, so reordering the tabs means changing that
    // call too.
    tabs_ = new QTabWidget(this);

    auto *chat_page = new QWidget(tabs_);
    auto *chat_layout = new QVBoxLayout(chat_page);
    chat_layout->setContentsMargins(10, 10, 10, 10);
    chat_box_ = text_box(chat_page, 13);
    chat_box_->setReadOnly(true);
    chat_box_->setAccessibleName("Conversa sobre a live");
    chat_box_->setPlainText("Transcreva uma live primeiro. Depois pergunte aqui o que quiser sobre o conteúdo dela.");
    chat_layout->addWidget(chat_box_, 1);
    auto *ask_row = new QHBoxLayout;
    question_ = new QLineEdit(chat_page);
    question_->setFixedHeight(40);
    question_->setPlaceholderText("Pergunte algo sobre a live...");
    question_->setAccessibleName("Pergunta sobre a live");
    // Return in the field still calls send() while the send button is disabled, which is why
    // send() repeats the checks itself.
    connect(question_, &QLineEdit::returnPressed, this, &LiveAnalyzerView::send);
    ask_row->addWidget(question_, 1);
    send_ = new QPushButton("Enviar", chat_page);
    send_->setFixedSize(90, 40);
    send_->setEnabled(false);
    connect(send_, &QPushButton::clicked, this, &LiveAnalyzerView::send);
    ask_row->addWidget(send_);
    chat_layout->addLayout(ask_row);
    tabs_->addTab(chat_page, "💬 Chat");

    auto *summary_page = new QWidget(tabs_);
    auto *summary_layout = new QVBoxLayout(summary_page);
    summary_layout->setContentsMargins(10, 10, 10, 10);
    auto *summary_head = new QHBoxLayout;
    auto *summary_title = new QLabel("O que importa na live", summary_page);
    summary_title->setFont(theme::font(14, true));
    summary_head->addWidget(summary_title);
    summary_head->addStretch(1);
    save_ = new QPushButton("Salvar", summary_page);
    save_->setFixedSize(80, 28);
    connect(save_, &QPushButton::clicked, this, &LiveAnalyzerView::save_summary);
    summary_head->addWidget(save_);
    summary_layout->addLayout(summary_head);
    // Left editable, unlike the chat box, and save_summary() reads this widget, so the user's
    // corrections end up in the saved file.
    summary_ = text_box(summary_page, 13);
    summary_title->setBuddy(summary_);
    summary_layout->addWidget(summary_, 1);
    tabs_->addTab(summary_page, "🎯 Resumo");

    auto *transcript_page = new QWidget(tabs_);
    auto *transcript_layout = new QVBoxLayout(transcript_page);
    transcript_layout->setContentsMargins(10, 10, 10, 10);
    transcript_box_ = text_box(transcript_page, 12);
    transcript_box_->setAccessibleName("Transcrição");
    transcript_layout->addWidget(transcript_box_, 1);
    tabs_->addTab(transcript_page, "📝 Transcrição");

    tabs_->setCurrentIndex(0);
    columns->addWidget(tabs_, 1);
}

// The workers go first: their callbacks post to this screen, which is still
// whole until they have ended.
LiveAnalyzerView::~LiveAnalyzerView()
{
    downloader_.reset();
    analyzer_.reset();
    transcriber_.reset();
    // Runs after the workers are gone, so the transcriber is no longer using the audio when it is
    // deleted.
    forget_download();
}

// Makes a local file the source. The link has to be cleared because start() prefers a link
// whenever one is present, and an old one would silently win over the file just picked.
void LiveAnalyzerView::set_source_file(const QString &path)
{
    source_file_ = path;
    link_->clear();
    file_label_->setText(QFileInfo(path).fileName());
    widgets::set_style_property(file_label_, "role", "plain");
}

void LiveAnalyzerView::progress(const QString &text)
{
    // Keeps the first line only, as the status line and the bus show short messages:
    // "Baixando\n40%" becomes "Baixando".
    const QString line = text.section('\n', 0, 0);
    status_->show_status(line, "gray");
    status_bus::publish(STATUS_PREFIX + line);
}

// Marks the start or end of a run. The start button and its text follow busy directly; the send
// button also depends on other state, so update_send() decides that one. Call it after changing
// loaded_, not before.
void LiveAnalyzerView::set_busy(bool busy)
{
    busy_ = busy;
    start_->setText(busy ? QStringLiteral("⏳  Processando...") : START_TEXT);
    start_->setEnabled(!busy);
    update_send();
}

// Sending needs a finished analysis, no run in progress and no unanswered question. It must be
// called after any of the three flags changes, or the button shows an outdated state.
void LiveAnalyzerView::update_send()
{
    send_->setEnabled(loaded_ && !busy_ && !chat_pending_);
}

// Checks everything that can be checked at once, namely source, key and link, before
// set_busy(true), so a refused start leaves the screen as it was and costs no download or
// transcription. A link takes precedence over a chosen file.
void LiveAnalyzerView::start()
{
    if (busy_)
        return;
    const QString link = link_->text().trimmed();
    if (link.isEmpty() && source_file_.isEmpty()) {
        status_->show_status("Escolha um arquivo ou cole um link.", "orange");
        return;
    }
    const ai_chat::Thinker &thinker = ai_chat::thinker(thinker_->currentText());
    // A key made only of spaces counts as missing. Checking now avoids transcribing a long
    // recording and then being unable to summarise it.
    if (config::get(thinker.setting).trimmed().isEmpty()) {
        status_->show_status("Configure a chave de " + thinker.label + " em ⚙️ Configurações.", "orange");
        return;
    }
    QString url;
    if (!link.isEmpty()) {
        try {
            // Throws for a link it does not accept; the message goes to the status line and the
            // run never begins. The returned form, not the typed text, is what gets downloaded.
            url = youtube_downloader::checked_url(link);
        } catch (const KortavoError &e) {
            status_->show_status(e.text(), "orange");
            return;
        }
    }
    // Fixed for the run and for the chat that follows: picking another entry in the list
    // afterwards has no effect until the next start().
    thinking_provider_ = thinker.provider;
    set_busy(true);
    progress("Iniciando...");
    if (!url.isEmpty())
        download(url);
    else
        transcribe(source_file_);
}

// Fetches the audio of the link and passes the file on to transcribe(). The screen is already busy
// here, so even the early exit goes through on_failure(), which releases it.
void LiveAnalyzerView::download(const QString &url)
{
    progress("Baixando áudio da live...");
    QString folder;
    try {
        folder = converter::_work_dir() + "/lives";
    } catch (const KortavoError &e) {
        on_failure(e.text());
        return;
    }
    YouTubeDownloader::Callbacks cb;
    cb.on_progress = [this](const QString &t) { ui::post(this, [t](LiveAnalyzerView *v) { v->progress(t); }); };
    cb.on_done = [this](const QString &path) {
        ui::post(this, [path](LiveAnalyzerView *v) {
            // Recorded before transcribe(), which can fail at once on a missing key; on_failure()
            // then already knows which file to delete.
            v->downloaded_ = path;
            v->transcribe(path);
        });
    };
    cb.on_error = [this](const QString &m) { ui::post(this, [m](LiveAnalyzerView *v) { v->on_failure(m); }); };
    downloader_->download(url, "audio_m4a", folder, cb);
}

// The downloaded audio is only a step of the analysis: it does not stay in
// the temporary folder once the analysis has ended, whatever its outcome.
void LiveAnalyzerView::forget_download()
{
    // downloaded_ is set only by a finished download, so a file the user picked from disk is never
    // removed here.
    if (downloaded_.isEmpty())
        return;
    // A failed removal is reported only if the file is still there; one that has already
    // disappeared is the wanted outcome. The path is forgotten either way, so a second call does
    // nothing.
    if (!QFile::remove(downloaded_) && QFile::exists(downloaded_))
        std::fprintf(stderr, "live analyzer: could not remove %s\n", qPrintable(downloaded_));
    downloaded_.clear();
}

// Transcribes a local or downloaded file. transcript_ and the chat history stay as they are until
// on_transcribed(), so a failure at this stage leaves the earlier live available for questions.
void LiveAnalyzerView::transcribe(const QString &path)
{
    const QString provider = provider_->get_provider();
    const QString key = TranscribeProviderWidget::get_api_key();
    if (provider == Transcriber::PROVIDER_GEMINI && key.isEmpty()) {
        on_failure("API key do Gemini não configurada (provedor de transcrição).");
        return;
    }
    progress("Transcrevendo a live... (pode demorar em lives longas)");
    // Must be empty before segments arrive: append_segment() uses that to decide on a leading
    // space, and on_transcribed() to tell whether any segment was shown.
    transcript_box_->clear();
    Transcriber::Callbacks cb;
    cb.on_progress = [this](const QString &t) { ui::post(this, [t](LiveAnalyzerView *v) { v->progress(t); }); };
    cb.on_segment = [this](const QString &t) { ui::post(this, [t](LiveAnalyzerView *v) { v->append_segment(t); }); };
    cb.on_done = [this](const QString &text, const QString &) {
        ui::post(this, [text](LiveAnalyzerView *v) { v->on_transcribed(text); });
    };
    cb.on_error = [this](const QString &m) { ui::post(this, [m](LiveAnalyzerView *v) { v->on_failure(m); }); };
    transcriber_->transcribe(path, "small", std::nullopt, provider, key, cb);
}

void LiveAnalyzerView::append_segment(const QString &text)
{
    // textCursor() returns a copy that is never set back, so text is added at the end without
    // moving the user's own cursor. Segments are joined by one space: "bom dia" and then "pessoal"
    // give "bom dia pessoal".
    QTextCursor cursor = transcript_box_->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(transcript_box_->document()->isEmpty() ? text : " " + text);
    transcript_box_->verticalScrollBar()->setValue(transcript_box_->verticalScrollBar()->maximum());
}

// Accepts the finished transcript and starts the summary. Text that is only whitespace counts as
// no speech and ends the run. loaded_ is not touched, so for a first live the chat opens only when
// on_summary() runs.
void LiveAnalyzerView::on_transcribed(const QString &text)
{
    const QString transcript = text.trimmed();
    if (transcript.isEmpty()) {
        on_failure("Nenhuma fala detectada na live.");
        return;
    }
    // The chat now speaks about this transcript, whatever becomes of the
    // summary: questions about the previous live never reach the model again.
    transcript_ = transcript;
    history_.clear();
    // Questions already under way carry the old number, so on_answer() recognises them as
    // belonging to the earlier transcript.
    ++live_;
    // Fills the box when no segments were shown along the way; otherwise the streamed text stays,
    // so nothing appears twice.
    if (transcript_box_->document()->isEmpty())
        transcript_box_->setPlainText(text);
    progress("Resumindo o que importa...");
    LiveAnalyzer::Callbacks cb;
    cb.on_progress = [this](const QString &t) { ui::post(this, [t](LiveAnalyzerView *v) { v->progress(t); }); };
    cb.on_done = [this](const QString &s) { ui::post(this, [s](LiveAnalyzerView *v) { v->on_summary(s); }); };
    cb.on_error = [this](const QString &m) { ui::post(this, [m](LiveAnalyzerView *v) { v->on_failure(m); }); };
    analyzer_->summarize(transcript_, thinking_provider_, ai_chat::keys_from_settings(), std::move(cb));
}

void LiveAnalyzerView::on_summary(const QString &summary)
{
    summary_->setPlainText(summary);
    tabs_->setCurrentIndex(1);
    // The visible chat is replaced as well, so the screen and the history sent to the model both
    // start empty.
    history_.clear();
    chat_box_->setPlainText("✅ Live carregada! Pergunte o que quiser sobre o conteúdo.\n\n");
    // Has to precede set_busy(false), whose call to update_send() reads it; in the other order the
    // send button would stay disabled after the first analysis.
    loaded_ = true;
    const QString done = "✓ Pronto! Veja o resumo e converse na aba Chat.";
    status_->show_status(done, "green");
    status_bus::publish(STATUS_PREFIX + done);
    set_busy(false);
    forget_download();
    history::add("Análise de live", "(resumo + chat gerados)");
}

// The common end for a run that fails, whether reported by a worker or found directly in
// download() or transcribe(). It leaves loaded_ and the transcript alone, so a chat that was open
// can continue.
void LiveAnalyzerView::on_failure(const QString &message)
{
    set_busy(false);
    forget_download();
    status_->show_status(ui_utils::friendly_error(ui_utils::clean_error(message)), "red");
}

void LiveAnalyzerView::send()
{
    if (busy_ || chat_pending_ || !loaded_)
        return;
    const QString question = question_->text().trimmed();
    if (question.isEmpty() || transcript_.isEmpty())
        return;
    question_->clear();
    QTextCursor cursor = chat_box_->textCursor();
    cursor.movePosition(QTextCursor::End);
    // The question and the placeholder go in together; on_answer() later finds the placeholder and
    // puts the answer in its place.
    cursor.insertText("🧑 Você:\n" + question + "\n\n" + THINKING + "\n\n");
    chat_box_->verticalScrollBar()->setValue(chat_box_->verticalScrollBar()->maximum());
    chat_pending_ = true;
    update_send();

    // Captured by value so the answer can be compared with live_ as it stands when it arrives.
    const int live = live_;
    LiveAnalyzer::Callbacks cb;
    cb.on_done = [this, live, question](const QString &answer) {
        ui::post(this, [live, question, answer](LiveAnalyzerView *v) { v->on_answer(live, question, answer, false); });
    };
    cb.on_error = [this, live, question](const QString &m) {
        ui::post(this, [live, question, m](LiveAnalyzerView *v) { v->on_answer(live, question, m, true); });
    };
    // history_ holds earlier exchanges only. The new question is passed separately and joins the
    // history with its answer, so it is not sent twice.
    analyzer_->chat(question, transcript_, history_, thinking_provider_, ai_chat::keys_from_settings(),
                    std::move(cb));
}

// Ends a pending question, with either an answer or an error text in answer. A question asked
// while live_ was 1 and answered once it is 2 is still displayed but stays out of the history.
void LiveAnalyzerView::on_answer(int live, const QString &question, const QString &answer, bool failed)
{
    chat_pending_ = false;
    update_send();
    if (!failed && live == live_) {
        // Question and answer are added as a pair and only on success, so a failed call leaves no
        // question without a reply for the model to read.
        history_.push_back({"user", question});
        history_.push_back({"assistant", answer});
    }
    const QString shown = "🤖 IA:\n"
                          + (failed ? "Erro: " + ui_utils::friendly_error(ui_utils::clean_error(answer)) : answer)
                          + "\n\n";
    QString text = chat_box_->toPlainText();
    // Searching from the end finds the newest placeholder even if the same words occur earlier in
    // the chat. Everything from there is cut, so "Oi\n\n", placeholder and blank line become
    // "Oi\n\n" plus the answer. If on_summary() has replaced the chat meanwhile, nothing is found
    // and the answer is appended.
    const qsizetype at = text.lastIndexOf(THINKING);
    if (at >= 0)
        text.truncate(at);
    chat_box_->setPlainText(text + shown);
    chat_box_->verticalScrollBar()->setValue(chat_box_->verticalScrollBar()->maximum());
}

void LiveAnalyzerView::save_summary()
{
    const QString text = summary_->toPlainText().trimmed();
    if (text.isEmpty())
        return;
    const QString path = choose_save_path(this);
    if (path.isEmpty())
        return;
    // QSaveFile writes to a temporary file and replaces the target on commit(), so a failed save
    // leaves an existing summary intact.
    QSaveFile file(path);
    const QByteArray bytes = text.toUtf8();
    // The comparison is in bytes, not characters: "é" is one character but two bytes in UTF-8. A
    // failure at any of the three steps skips the history entry below.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        std::fprintf(stderr, "live analyzer: cannot write %s: %s\n", qPrintable(path), qPrintable(file.errorString()));
        status_->show_status("Erro: não consegui salvar " + QFileInfo(path).fileName() + ".", "red");
        return;
    }
    history::add("Resumo de live", path);
    const QString done = "✓ Resumo salvo: " + QFileInfo(path).fileName();
    status_->show_status(done, "green");
    status_bus::publish(STATUS_PREFIX + done);
}
