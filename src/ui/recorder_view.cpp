/*
 * Builds the quick recorder screen and carries one recording from the button to a saved file and
 * its transcript. A click starts or stops the QuickRecorder; stopping saves the take and gives its
 * path to saved(), which may pass it on to the Transcriber. The callbacks of both engines leave
 * the widgets alone and hand their work to ui::post, which passes the view back in as v. Playing,
 * opening the folder and retrying a transcription share last_output_, the path of the latest save.
 */
#include "ui/recorder_view.h"

#include "tools/config.h"
#include "tools/history.h"
#include "tools/settings_keys.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/result_panel.h"
#include "ui/widgets/status_line.h"
#include "ui/widgets/switch.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString RECORD_TEXT = QStringLiteral("⏺️  Gravar");
const QString STOP_TEXT = QStringLiteral("⏹️  Parar");

} // namespace

RecorderView::RecorderView(QWidget *parent)
    : View(parent), recorder_(std::make_unique<QuickRecorder>()), transcriber_(std::make_unique<Transcriber>())
{
    // Both actions are assigned in the constructor, so a replacement has to be set after the view
    // is built.
    open_file = [](const QString &path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    reveal = [](const QString &path) { ui_utils::reveal_in_explorer(path); };

    QHBoxLayout *columns = tool_screen_layout(this, "⏺️ Gravador Rápido", "Grave ideias por voz e transcreva na hora", {});
    // This screen opens from the sidebar only: its header has no way back.
    if (auto *header = findChild<ToolHeader *>())
        header->back_button()->hide();

    auto column = widgets::settings_column("Gravação", 280, this);
    column.scroll->setFixedWidth(280);
    QWidget *panel = column.panel;
    QVBoxLayout *form = column.form;

    auto *box = new widgets::Tile({theme::gray(85), theme::gray(22)}, 10, panel);
    auto *box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(16, 12, 16, 14);
    clock_ = new QLabel(clock_text(0), box);
    clock_->setFont(theme::font(30, true));
    clock_->setAlignment(Qt::AlignCenter);
    box_layout->addWidget(clock_);
    meter_ = new widgets::LevelBar(8, box);
    meter_->set_colour(QColor("#27AE60"));
    box_layout->addWidget(meter_);
    form->addWidget(box);

    record_ = new QPushButton(RECORD_TEXT, panel);
    record_->setProperty("role", "danger");
    record_->setFixedHeight(48);
    record_->setFont(theme::font(15, true));
    connect(record_, &QPushButton::clicked, this, &RecorderView::toggle_record);
    form->addWidget(record_);

    auto_transcribe_ = new widgets::Switch("Transcrever ao parar", panel);
    // The stored choice is applied before toggled is connected, so loading it does not write it
    // back to the config.
    auto_transcribe_->setChecked(config::get_bool(settings::RECORDER_AUTO_TRANSCRIBE, settings::RECORDER_AUTO_TRANSCRIBE_DEFAULT));
    // The handler uses status_, which is created further down; this works because the switch is
    // not toggled between here and the end of the constructor.
    connect(auto_transcribe_, &QCheckBox::toggled, this, [this](bool on) {
        try {
            config::set_bool(settings::RECORDER_AUTO_TRANSCRIBE, on);
        } catch (const std::exception &e) {
            // The choice still holds for this session.
            std::fprintf(stderr, "recorder: auto-transcribe not saved: %s\n", e.what());
            status_->show_status("Erro: " + QString::fromUtf8(e.what()), "red");
        }
    });
    form->addWidget(auto_transcribe_);

    provider_ = new TranscribeProviderWidget(panel);
    form->addWidget(provider_);

    status_ = new StatusLine(panel, 11);
    status_->setWordWrap(true);
    status_->setMaximumWidth(240);
    form->addWidget(status_);

    save_partial_ = widgets::outlined_button("💾  Salvar o que foi gravado", panel);
    save_partial_->setFixedHeight(32);
    connect(save_partial_, &QPushButton::clicked, this, &RecorderView::save_partial);
    form->addWidget(save_partial_);
    play_ = widgets::outlined_button("▶  Ouvir gravação", panel);
    play_->setFixedHeight(32);
    connect(play_, &QPushButton::clicked, this, &RecorderView::play);
    form->addWidget(play_);
    folder_ = widgets::outlined_button("📂  Abrir pasta", panel);
    folder_->setFixedHeight(32);
    connect(folder_, &QPushButton::clicked, this, &RecorderView::open_folder);
    form->addWidget(folder_);
    // These three need a recording to act on: saved() shows play and folder, capture_failed()
    // shows the partial save.
    save_partial_->hide();
    play_->hide();
    folder_->hide();
    form->addStretch(1);
    columns->addWidget(column.scroll, 1);

    const widgets::ResultPanel result = widgets::result_panel("Transcrição", this);
    text_ = result.text;
    copy_ = result.copy;
    columns->addWidget(result.frame, 2);

    ticker_ = new QTimer(this);
    // Half a second between ticks keeps a clock of whole seconds close to the real time.
    ticker_->setInterval(500);
    connect(ticker_, &QTimer::timeout, this, &RecorderView::tick);
}

RecorderView::~RecorderView() = default;

// Negative input counts as 0. Minutes do not roll over into hours: 3725 seconds give 3725 / 60 =
// 62 and a rest of 5, so "62:05".
QString RecorderView::clock_text(int seconds)
{
    seconds = std::max(0, seconds);
    return QString("%1:%2").arg(seconds / 60, 2, 10, QChar('0')).arg(seconds % 60, 2, 10, QChar('0'));
}

void RecorderView::toggle_record()
{
    if (recorder_->recording())
        stop_recording();
    else
        start_recording();
}

// Clears what the last take left on the screen before the capture begins. last_output_ keeps the
// old path until the next save, but the buttons that read it are hidden meanwhile.
void RecorderView::start_recording()
{
    text_->clear();
    play_->hide();
    folder_->hide();
    save_partial_->hide();
    status_->show_status("🔴 Gravando — fale!", "gray");
    record_->setText(STOP_TEXT);
    widgets::set_style_property(record_, "role", "stop");
    clock_->setText(clock_text(0));
    // The level is multiplied by 18 and capped at 1.0: 0.03 fills the bar to 0.54, and from about
    // 0.056 up it is full. The second callback brings a failure during the capture to
    // capture_failed().
    recorder_->start(
        [this](double level) { ui::post(this, [level](RecorderView *v) { v->meter_->set_value(std::min(1.0, level * 18)); }); },
        [this](const QString &message) { ui::post(this, [message](RecorderView *v) { v->capture_failed(message); }); });
    ticker_->start();
}

void RecorderView::tick()
{
    // Whatever ended the recording, the next tick stops the timer, and the clock keeps the last
    // time it showed.
    if (!recorder_->recording()) {
        ticker_->stop();
        return;
    }
    clock_->setText(clock_text(recorder_->elapsed()));
}

// Shared by a normal stop and a failed capture. The clock is not reset here, so the length of the
// take stays readable until the next start.
void RecorderView::set_idle_look()
{
    record_->setText(RECORD_TEXT);
    widgets::set_style_property(record_, "role", "danger");
    ticker_->stop();
    meter_->set_value(0);
}

// The look goes idle before the save, so the button offers a new recording even when
// stop_and_save() throws. saved() is inside the try as well, so its exceptions also end up in the
// status line.
void RecorderView::stop_recording()
{
    set_idle_look();
    try {
        saved(recorder_->stop_and_save());
    } catch (const std::exception &e) {
        status_->show_status("Erro: " + QString::fromUtf8(e.what()), "red");
    }
}

void RecorderView::save_partial()
{
    // Hidden first, so a second click cannot ask for the same frames again.
    save_partial_->hide();
    try {
        saved(recorder_->stop_and_save());
    } catch (const std::exception &e) {
        status_->show_status("Erro: " + QString::fromUtf8(e.what()), "red");
    }
}

void RecorderView::saved(const QString &path)
{
    // Set before the buttons that read it appear and before a transcription whose retry depends on
    // it.
    last_output_ = path;
    history::add("Gravador", path);
    status_->show_status("✓ Salvo: " + QFileInfo(path).fileName(), "green");
    play_->show();
    folder_->show();
    // The switch is read at this moment, so turning it during the recording still counts.
    if (auto_transcribe_->isChecked())
        transcribe(path);
}

void RecorderView::capture_failed(const QString &message)
{
    set_idle_look();
    status_->show_status("Erro: " + ui_utils::friendly_error(message), "red");
    // What came before the failure is still in memory: offer it.
    if (recorder_->captured_frames() > 0)
        save_partial_->show();
}

// Provider and key are read at the call, so a retry picks up a provider changed since the first
// try.
void RecorderView::transcribe(const QString &path)
{
    status_->show_status("Transcrevendo...", "gray");
    Transcriber::Callbacks cb;
    cb.on_progress = [this](const QString &text) {
        ui::post(this, [text](RecorderView *v) { v->status_->show_status(text, "gray"); });
    };
    cb.on_segment = [this](const QString &text) {
        ui::post(this, [text](RecorderView *v) {
            QString piece = text;
            // The space goes in front of a piece only when there is text already: "Olá" and
            // "mundo" become "Olá mundo", with no space at the start.
            if (!v->text_->toPlainText().trimmed().isEmpty())
                piece.prepend(' ');
            // textCursor() returns a copy, so inserting through it leaves the user's selection
            // where it was.
            QTextCursor cursor = v->text_->textCursor();
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(piece);
            v->text_->verticalScrollBar()->setValue(v->text_->verticalScrollBar()->maximum());
        });
    };
    cb.on_done = [this](const QString &text, const QString &) {
        ui::post(this, [text](RecorderView *v) {
            // The full text is a fallback for when no segment reached the box; otherwise the
            // segments stay as shown.
            if (v->text_->toPlainText().isEmpty() && !text.isEmpty())
                v->text_->setPlainText(text);
            v->status_->show_status("✓ Transcrição concluída!", "green");
        });
    };
    cb.on_error = [this](const QString &message) {
        ui::post(this, [message](RecorderView *v) {
            // The retry reads last_output_ when it runs, not the path of the failed call. A true
            // result skips the plain error message below.
            if (ui_utils::maybe_offer_fix(v, message, [v] {
                    if (!v->last_output_.isEmpty())
                        v->transcribe(v->last_output_);
                }))
                return;
            v->status_->show_status("Erro: " + ui_utils::friendly_error(message), "red");
        });
    };
    transcriber_->transcribe(path, "small", QString("pt"), provider_->get_provider(), TranscribeProviderWidget::get_api_key(), cb);
}

void RecorderView::play()
{
    // The file may have been moved or deleted since it was saved, so its existence is checked at
    // each click.
    if (!last_output_.isEmpty() && QFileInfo::exists(last_output_))
        open_file(last_output_);
}

void RecorderView::open_folder()
{
    if (!last_output_.isEmpty() && QFileInfo::exists(last_output_))
        reveal(last_output_);
}
