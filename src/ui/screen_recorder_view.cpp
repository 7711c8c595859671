/*
 * Lets the user choose what to record, runs the recording with a clock and a frame around a picked
 * region, and can transcribe the result. Settings are read from the widgets when a recording
 * starts, and the recorder then works until the stop button is pressed or the timer notices that
 * it ended by itself. Both ways go through stop_recording, and a saved file continues to saved()
 * and perhaps transcribe(). Device lists and disk figures are fetched in background jobs, and
 * results from them and from the engines reach the widgets only through ui::post. The start button
 * is given back at the end of whichever path the recording took.
 */
#include "ui/screen_recorder_view.h"

#include "tools/config.h"
#include "tools/history.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"
#include "tools/system_monitor.h"
#include "ui/post.h"
#include "ui/region_border.h"
#include "ui/region_picker.h"
#include "ui/theme.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/result_panel.h"
#include "ui/widgets/status_line.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// These two texts also act as keys: area_changed compares the chosen item with PICK_REGION, and
// set_region selects items by them. The combo must be filled from the same constants.
const QString FULL_SCREEN = QStringLiteral("Tela cheia");
const QString PICK_REGION = QStringLiteral("Selecionar região...");
// Always item 0 of the microphone list, so index 0 means no microphone and device entries begin at
// 1.
const QString NO_AUDIO = QStringLiteral("Sem áudio");
const QString START_TEXT = QStringLiteral("⏺  Iniciar gravação");
const QString STOP_TEXT = QStringLiteral("⏹  Parar e salvar");
const QString READY_TEXT = QStringLiteral("⏹  Pronto pra gravar");
// Free space strictly below this turns the disk line orange; exactly this amount still counts as
// enough.
constexpr std::int64_t LOW_SPACE = 2147483648LL; // 2 GiB

// Returns the same label so that it can wrap a creation expression. The width cap makes long text
// grow downwards instead of widening the settings column.
QLabel *wrapped(QLabel *label, int width)
{
    label->setWordWrap(true);
    label->setMaximumWidth(width);
    return label;
}

} // namespace

ScreenRecorderView::ScreenRecorderView(QWidget *parent, Navigate navigate)
    : View(parent), recorder_(std::make_unique<ScreenRecorder>()), transcriber_(std::make_unique<Transcriber>())
{
    choose_folder = [](QWidget *p, const QString &current) {
        return QFileDialog::getExistingDirectory(p, "Pasta para salvar gravações", current);
    };
    reveal = [](const QString &path) { ui_utils::reveal_in_explorer(path); };
    folder_ = screen_recorder::output_dir();

    QHBoxLayout *columns = tool_screen_layout(this, "Gravar Tela", "Grave a tela toda ou uma parte selecionada. Saída em MP4.",
                                              std::move(navigate));

    // ---- left: settings
    auto column = widgets::settings_column("Configurações", 300, this);
    QWidget *panel = column.panel;
    QVBoxLayout *form = column.form;

    form->addWidget(widgets::field_label("O que gravar:", panel));
    area_ = new widgets::ElidedComboBox(panel);
    area_->addItems({FULL_SCREEN, PICK_REGION});
    area_->setFixedWidth(240);
    // activated fires only on a user's choice. So setCurrentText in set_region does not come back
    // into area_changed, and choosing the region entry again while it is already current still
    // opens the picker.
    connect(area_, &QComboBox::activated, this, &ScreenRecorderView::area_changed);
    form->addWidget(area_);
    region_label_ = wrapped(widgets::muted_label({}, 11, panel), 280);
    form->addWidget(region_label_);

    form->addWidget(widgets::field_label("Taxa de quadros (FPS):", panel));
    fps_ = new widgets::ElidedComboBox(panel);
    fps_->addItems({"15", "24", "30", "60"});
    fps_->setCurrentText("30");
    fps_->setFixedWidth(120);
    // Connected after the list is filled and 30 is selected, so those changes do not start an
    // estimate while the screen is half built.
    connect(fps_, &QComboBox::currentIndexChanged, this, &ScreenRecorderView::update_disk_estimate);
    form->addWidget(fps_);

    cursor_ = new QCheckBox("Mostrar cursor do mouse", panel);
    cursor_->setChecked(true);
    form->addWidget(cursor_);
    system_audio_ = new QCheckBox("🔊 Gravar som do PC (reuniões, música, YouTube)", panel);
    system_audio_->setChecked(true);
    form->addWidget(system_audio_);

    form->addWidget(widgets::field_label("Áudio (microfone):", panel));
    mic_ = new widgets::ElidedComboBox(panel);
    mic_->addItem(NO_AUDIO);
    mic_->setFixedWidth(240);
    form->addWidget(mic_);
    auto *detect = widgets::outlined_button("Detectar microfones", panel);
    connect(detect, &QPushButton::clicked, this, &ScreenRecorderView::detect_microphones);
    form->addWidget(detect, 0, Qt::AlignLeft);

    form->addWidget(widgets::field_label("Salvar em:", panel));
    folder_label_ = wrapped(widgets::muted_label({}, 11, panel), 280);
    form->addWidget(folder_label_);
    auto *change = widgets::outlined_button("Mudar pasta", panel);
    connect(change, &QPushButton::clicked, this, &ScreenRecorderView::change_folder);
    form->addWidget(change, 0, Qt::AlignLeft);
    disk_label_ = wrapped(new QLabel(panel), 280);
    disk_label_->setFont(theme::font(11));
    disk_label_->setProperty("role", "secondary");
    form->addWidget(disk_label_);

    form->addWidget(widgets::separator(panel));
    form->addWidget(widgets::field_label("Transcrição:", panel, 12, true));
    auto_transcribe_ = new QCheckBox("Transcrever automaticamente após parar", panel);
    form->addWidget(auto_transcribe_);
    provider_frame_ = new QFrame(panel);
    auto *provider_layout = new QVBoxLayout(provider_frame_);
    provider_layout->setContentsMargins(0, 0, 0, 0);
    provider_ = new TranscribeProviderWidget(provider_frame_);
    provider_layout->addWidget(provider_);
    auto *hint = new StatusLine(provider_frame_, 10);
    hint->show_status("Ative mic ou 'Som do PC' pra ter áudio no vídeo.", "orange");
    hint->setMaximumWidth(260);
    provider_layout->addWidget(hint);
    provider_frame_->hide();
    // The checkbox alone decides whether the provider choice is visible; it starts unchecked,
    // which matches the hide() above.
    connect(auto_transcribe_, &QCheckBox::toggled, provider_frame_, &QWidget::setVisible);
    form->addWidget(provider_frame_);
    form->addStretch(1);
    columns->addWidget(column.scroll, 1);

    // ---- right: the recording
    QFrame *right = widgets::panel(this);
    auto *rl = new QVBoxLayout(right);
    rl->setContentsMargins(18, 14, 18, 16);
    rl->setSpacing(8);
    rl->addWidget(widgets::field_label("Gravação", right, 14, true));
    clock_ = new QLabel(screen_recorder::clock_text(0), right);
    clock_->setFont(theme::font(42, true));
    clock_->setAlignment(Qt::AlignCenter);
    rl->addWidget(clock_);
    state_ = new StatusLine(right, 13);
    state_->setAlignment(Qt::AlignCenter);
    rl->addWidget(state_);
    start_ = new QPushButton(START_TEXT, right);
    start_->setProperty("role", "danger");
    start_->setFixedHeight(44);
    start_->setFont(theme::font(14, true));
    connect(start_, &QPushButton::clicked, this, &ScreenRecorderView::start_recording);
    rl->addWidget(start_);
    stop_ = new QPushButton(STOP_TEXT, right);
    stop_->setFixedHeight(44);
    stop_->setFont(theme::font(14, true));
    stop_->setEnabled(false);
    connect(stop_, &QPushButton::clicked, this, &ScreenRecorderView::stop_recording);
    rl->addWidget(stop_);
    status_ = new StatusLine(right, 11);
    status_->setAlignment(Qt::AlignHCenter);
    rl->addWidget(status_);
    open_folder_ = widgets::outlined_button("📂  Abrir pasta", right);
    open_folder_->setFixedHeight(32);
    open_folder_->hide();
    connect(open_folder_, &QPushButton::clicked, this, &ScreenRecorderView::open_folder);
    rl->addWidget(open_folder_);
    const widgets::ResultPanel result = widgets::result_panel("Transcrição", right);
    transcript_frame_ = result.frame;
    transcript_ = result.text;
    transcript_->setFixedHeight(180);
    transcript_->setFont(theme::font(12));
    result.copy->setFixedSize(70, 28);
    transcript_frame_->hide();
    rl->addWidget(transcript_frame_);
    rl->addStretch(1);
    columns->addWidget(right, 1);

    ticker_ = new QTimer(this);
    // Two ticks per second keep the whole-second clock from visibly skipping, and a recording that
    // ended by itself is noticed within about half a second.
    ticker_->setInterval(500);
    connect(ticker_, &QTimer::timeout, this, &ScreenRecorderView::tick);

    folder_label_->setText(ui_utils::short_path(QDir::toNativeSeparators(folder_), 42));
    set_idle_state();
    update_disk_estimate();
    // A non-empty text is the reason this session cannot be recorded. It is shown and the start
    // button is turned off, while the settings stay usable.
    if (const QString refusal = screen_recorder::session_refusal(); !refusal.isEmpty()) {
        status_->show_status("⚠️ " + refusal, "orange");
        start_->setEnabled(false);
    }
    // The microphones are listed once at the start, quietly.
    jobs_.start([this](const CancelToken &) {
        const auto found = screen_recorder::list_audio_devices();
        // Passing false keeps the status line as it is, so a refusal shown just above is not
        // replaced by a device count.
        ui::post(this, [found](ScreenRecorderView *v) { v->set_microphones(found, false); });
    });
}

ScreenRecorderView::~ScreenRecorderView() = default;

// Minutes are cut to whole ones, and from 60 on they are split into hours and two-digit minutes:
// 125.7 becomes 125 and reads "2h05min", while 59.9 reads "59min".
QString ScreenRecorderView::disk_text(std::int64_t free_bytes, std::int64_t total_bytes, double minutes)
{
    const int whole = static_cast<int>(minutes);
    const QString time = whole >= 60 ? QString("%1h%2min").arg(whole / 60).arg(whole % 60, 2, 10, QChar('0'))
                                     : QString("%1min").arg(whole);
    return "💾 Livre: " + system_monitor::fmt_bytes(double(free_bytes)) + " de "
           + system_monitor::fmt_bytes(double(total_bytes)) + "  •  cabe ~" + time + " de gravação";
}

// Reads the widgets here, on the interface thread, and gives the job plain copies. It has to be
// called after any change of region, frame rate or folder, since all three enter the figure.
void ScreenRecorderView::update_disk_estimate()
{
    const QRect desktop = RegionPicker::virtual_desktop();
    // Without a picked region the whole desktop, all monitors together, is what counts.
    const int width = region_ ? region_->width : desktop.width();
    const int height = region_ ? region_->height : desktop.height();
    const int fps = fps_->currentText().toInt();
    const QString folder = folder_;
    // Numbers each request so that only the newest answer is shown. If requests 4 and 5 are both
    // running and 4 finishes last, it finds estimate_seq_ at 5 and is dropped, and the figure for
    // the current settings stays.
    const int seq = ++estimate_seq_;
    // statvfs can hang on a network folder: never on the interface thread.
    jobs_.start([this, folder, width, height, fps, seq](const CancelToken &) {
        const auto [free_bytes, total] = screen_recorder::disk_space(folder);
        const double minutes = screen_recorder::estimate_minutes(free_bytes, width, height, fps);
        ui::post(this, [free_bytes, total, minutes, seq](ScreenRecorderView *v) {
            if (seq != v->estimate_seq_)
                return;
            // A total of zero or less gives nothing to report, so the line is emptied instead of
            // claiming that no space is left.
            if (total <= 0) {
                v->disk_label_->clear();
                return;
            }
            const bool low = free_bytes < LOW_SPACE;
            // Role and tone are swapped as a pair: the low state has only the orange tone, the
            // normal one only the secondary role. Both must be set each time, because the label
            // may come from the other state.
            widgets::set_style_property(v->disk_label_, "role", low ? QString() : QStringLiteral("secondary"));
            widgets::set_style_property(v->disk_label_, "tone", low ? QStringLiteral("orange") : QString());
            v->disk_label_->setText(disk_text(free_bytes, total, minutes));
        });
    });
}

void ScreenRecorderView::area_changed(int index)
{
    if (area_->itemText(index) == PICK_REGION) {
        // Deferred so that the combo box finishes handling the choice before the window is hidden.
        // Tying the timer to this view cancels the call if the view is destroyed first.
        QTimer::singleShot(200, this, &ScreenRecorderView::pick_region);
        return;
    }
    // Any other entry means the full screen; an empty region_ is how the rest of the class
    // expresses that.
    region_.reset();
    region_label_->clear();
    update_disk_estimate();
}

// Hides the top-level window, waits a moment, then opens the picker. The window comes back only in
// the picker's callback, which therefore has to show it for a cancelled selection as well as for a
// finished one.
void ScreenRecorderView::pick_region()
{
    QWidget *main = window();
    main->hide();
    // The screenshot under the picker must not show this window.
    QTimer::singleShot(120, this, [this] {
        RegionPicker::open([this](std::optional<Region> region) {
            window()->show();
            set_region(region);
        });
    });
}

// Takes the picker's answer and brings the combo, region_, the label and the estimate into
// agreement.
void ScreenRecorderView::set_region(std::optional<Region> region)
{
    if (!region) {
        // Cancelling also discards a region picked earlier: the choice goes back to the full
        // screen and not to the previous rectangle.
        area_->setCurrentText(FULL_SCREEN);
        region_.reset();
        widgets::set_style_property(region_label_, "role", QStringLiteral("muted"));
        region_label_->setText("Seleção cancelada.");
    } else {
        region_ = region;
        area_->setCurrentText(PICK_REGION);
        widgets::set_style_property(region_label_, "role", QStringLiteral("secondary"));
        // A region 1280 wide and 720 high at 100,50 reads "Região: 1280x720 px  (a partir de
        // 100,50)".
        region_label_->setText(QString("Região: %1x%2 px  (a partir de %3,%4)")
                                   .arg(region->width)
                                   .arg(region->height)
                                   .arg(region->x)
                                   .arg(region->y));
    }
    update_disk_estimate();
}

// Rebuilds the list and keeps the user's choice by its visible name, because positions can shift
// between two detections. It changes widgets, so the jobs call it through ui::post.
void ScreenRecorderView::set_microphones(const std::vector<std::pair<QString, QString>> &devices, bool report)
{
    const QString current = mic_->currentText();
    mic_->clear();
    mic_->addItem(NO_AUDIO);
    // mic_ids_ runs parallel to the combo but without the "Sem áudio" entry: the id of combo item
    // 2 is mic_ids_[1]. Both are cleared and filled together to keep that offset true.
    mic_ids_.clear();
    for (const auto &[name, id] : devices) {
        mic_->addItem(name);
        mic_ids_ << id;
    }
    // findText gives -1 when the earlier device is gone, and the choice then falls back to item 0,
    // no microphone.
    const int again = mic_->findText(current);
    mic_->setCurrentIndex(again >= 0 ? again : 0);
    if (!report)
        return;
    if (devices.empty())
        status_->show_status("Nenhum microfone detectado.", "orange");
    else
        status_->show_status(QString("%1 dispositivo(s) encontrado(s).").arg(devices.size()), "gray");
}

// The search runs in a job to keep the window responsive. With true, the waiting text set here is
// replaced by the number of devices or by a notice that there are none.
void ScreenRecorderView::detect_microphones()
{
    status_->show_status("Procurando microfones...", "gray");
    jobs_.start([this](const CancelToken &) {
        const auto found = screen_recorder::list_audio_devices();
        ui::post(this, [found](ScreenRecorderView *v) { v->set_microphones(found, true); });
    });
}

void ScreenRecorderView::change_folder()
{
    const QString dir = choose_folder(this, folder_);
    if (dir.isEmpty())
        return;
    // Set before the attempt to store it, so a failing configuration write does not undo the
    // choice.
    folder_ = dir;
    folder_label_->setText(ui_utils::short_path(QDir::toNativeSeparators(dir), 42));
    try {
        config::set_value(settings::SCREEN_REC_DIR, dir);
    } catch (const std::exception &e) {
        // The folder still holds for this session.
        std::fprintf(stderr, "screen_recorder_view: folder not saved: %s\n", e.what());
        status_->show_status("Erro: " + QString::fromUtf8(e.what()), "red");
    }
    // The new folder may be on another disk, so the free space has to be read again.
    update_disk_estimate();
}

// Gathers the options, starts the recorder and only then changes the screen. If start throws,
// nothing but the status line has changed, and the start button is still enabled for another try.
void ScreenRecorderView::start_recording()
{
    screen_recorder::StartOptions o;
    o.out_path = screen_recorder::output_path(folder_, QDateTime::currentDateTime());
    o.region = region_;
    o.fps = fps_->currentText().toInt();
    const int mic = mic_->currentIndex();
    // Item 0 gives an empty device. Otherwise the index moves down by one, so item 3 uses
    // mic_ids_[2]; the bound check also yields an empty device if the list holds no such id.
    o.mic_device = mic > 0 && mic - 1 < mic_ids_.size() ? mic_ids_[mic - 1] : QString();
    o.system_audio = system_audio_->isChecked();
    o.show_cursor = cursor_->isChecked();
    try {
        recorder_->start(o);
    } catch (const std::exception &e) {
        status_->show_status("Erro ao iniciar: " + job::error_message(e), "red");
        return;
    }
    start_->setEnabled(false);
    stop_->setEnabled(true);
    open_folder_->hide();
    if (region_) {
        try {
            // The frame is only a visual aid: if it cannot be made, the reason is logged and the
            // recording goes on without it. It follows the rectangle returned by even_region and
            // not the raw selection.
            border_ = std::make_unique<RegionBorder>(screen_recorder::even_region(*region_));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "screen_recorder_view: no frame: %s\n", e.what());
        }
    }
    state_->show_status("🔴  Gravando...", "red");
    status_->show_status("Salvando em: " + QFileInfo(o.out_path).fileName(), "gray");
    clock_->setText(screen_recorder::clock_text(0));
    ticker_->start();
}

// Does two jobs on each timeout: it refreshes the clock and watches for a recorder that is no
// longer running. The stop button is enabled only between a successful start and stop_recording,
// so its state tells an unexpected end from a stop already under way.
void ScreenRecorderView::tick()
{
    if (!recorder_->is_recording()) {
        ticker_->stop();
        // FFmpeg ended by itself (a device refused, the display went away):
        // finishing now tells the user what happened instead of a frozen clock.
        if (stop_->isEnabled())
            stop_recording();
        return;
    }
    // The fraction is cut off, so 61.9 seconds still counts as 61.
    clock_->setText(screen_recorder::clock_text(static_cast<int>(recorder_->elapsed())));
}

// Resets only the texts. Whether start_ may be enabled is left to the callers, because a saved
// recording may first have to be transcribed.
void ScreenRecorderView::set_idle_state()
{
    stop_->setText(STOP_TEXT);
    state_->show_status(READY_TEXT, "gray");
}

// Reached from the button and from tick(). It takes down the frame and the timer at once, then
// leaves the saving to the recorder, whose callbacks post their results back here.
void ScreenRecorderView::stop_recording()
{
    // The flag stays set until the success or error callback has been handled, so a second call
    // during saving does nothing.
    if (stopping_)
        return;
    stopping_ = true;
    stop_->setEnabled(false);
    stop_->setText("Salvando...");
    border_.reset();
    ticker_->stop();
    recorder_->stop_async(
        [this](const QString &text) { ui::post(this, [text](ScreenRecorderView *v) { v->status_->show_status(text, "gray"); }); },
        [this](const QString &path) {
            ui::post(this, [path](ScreenRecorderView *v) {
                // Cleared in the error callback too; if it stayed set, the next recording could
                // not be stopped.
                v->stopping_ = false;
                v->set_idle_state();
                v->saved(path);
            });
        },
        [this](const QString &message) {
            ui::post(this, [message](ScreenRecorderView *v) {
                v->stopping_ = false;
                v->set_idle_state();
                v->start_->setEnabled(true);
                // Shown as it is: the engine's text already says what failed,
                // in Portuguese, with FFmpeg's own last words, which a generic
                // rewording would hide.
                v->status_->show_status("Erro: " + message, "red");
            });
        });
}

// Records the finished file and decides what follows. Each way out must give the start button
// back: the two early returns do it here, and otherwise the transcription callbacks do.
void ScreenRecorderView::saved(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    // Remembered for open_folder and for repeating a failed transcription.
    last_output_ = path;
    history::add("Gravar Tela", path);
    status_bus::publish("✓ Gravação salva: " + name, "green");
    status_->show_status("✓ Salvo: " + name, "green");
    open_folder_->show();
    if (!auto_transcribe_->isChecked()) {
        start_->setEnabled(true);
        return;
    }
    // Transcription is skipped only when both sources are off; a microphone alone or the
    // computer's sound alone is enough.
    if (mic_->currentIndex() == 0 && !system_audio_->isChecked()) {
        status_->show_status("⚠️ Sem áudio no vídeo — marque mic ou 'Som do PC' pra transcrever.", "orange");
        start_->setEnabled(true);
        return;
    }
    transcribe(path);
}

// Also called again to retry after an error. The text arrives piece by piece through on_segment,
// while on_done and on_error close the run and enable the start button.
void ScreenRecorderView::transcribe(const QString &path)
{
    transcript_frame_->show();
    // Segments are appended, so text left from an earlier run or a failed attempt has to go first.
    transcript_->clear();
    status_->show_status("Transcrevendo áudio da gravação...", "gray");
    Transcriber::Callbacks cb;
    cb.on_progress = [this](const QString &text) {
        ui::post(this, [text](ScreenRecorderView *v) { v->status_->show_status(text, "gray"); });
    };
    cb.on_segment = [this](const QString &text) {
        ui::post(this, [text](ScreenRecorderView *v) {
            // textCursor() returns a copy, so inserting through it at the end does not replace
            // text the user has selected in the box.
            QTextCursor cursor = v->transcript_->textCursor();
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(text + " ");
            // Done after the insertion, when the maximum already includes the new text, so the
            // view follows the last line.
            v->transcript_->verticalScrollBar()->setValue(v->transcript_->verticalScrollBar()->maximum());
        });
    };
    // Only the language is taken from the result, as the box already holds the segments.
    cb.on_done = [this](const QString &, const QString &language) {
        ui::post(this, [language](ScreenRecorderView *v) {
            v->status_->show_status("✓ Transcrição concluída  |  Idioma: " + language, "green");
            v->start_->setEnabled(true);
        });
    };
    cb.on_error = [this](const QString &message) {
        ui::post(this, [message](ScreenRecorderView *v) {
            // Enabled before the offer below, because that branch returns early and the user must
            // be able to record again either way.
            v->start_->setEnabled(true);
            // When this returns true, the error line below is skipped. The retry passed to it
            // reads last_output_ when it runs, not the path this attempt was given.
            if (ui_utils::maybe_offer_fix(v, message, [v] {
                    if (!v->last_output_.isEmpty())
                        v->transcribe(v->last_output_);
                }))
                return;
            v->status_->show_status("Erro na transcrição: " + ui_utils::friendly_error(message), "red");
        });
    };
    // The provider and key are read at the moment of the call, so a retry picks up a choice
    // changed since the failure.
    transcriber_->transcribe(path, "small", QString("pt"), provider_->get_provider(), TranscribeProviderWidget::get_api_key(), cb);
}

// The file may have been moved or deleted since it was saved, so its existence is checked at each
// click; if it is gone, nothing happens.
void ScreenRecorderView::open_folder()
{
    if (!last_output_.isEmpty() && QFileInfo::exists(last_output_))
        reveal(last_output_);
}
