/*
 * Runs a YouTube download, optionally followed by a transcription of the downloaded file, from one
 * screen. start() checks the link, marks the view busy and hands the downloader a set of
 * callbacks; in the transcribing case the finished download calls transcribe(), which hands the
 * transcriber a similar set. Callbacks reach the widgets through ui::post, while the status bus
 * and the history are called straight from the callback. busy_ stays set across both phases, and
 * an ending, good or bad, has to call idle_buttons() and set_busy(false) together, since one
 * restores the captions and the other the enabled state.
 */
#include "ui/youtube_view.h"

#include "tools/config.h"
#include "tools/history.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/transcription_options.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/result_panel.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace {

// The captions are shared by build_settings() and idle_buttons(), so a finished job restores
// exactly what was first shown.
const QString DOWNLOAD_TEXT = "⬇️  Baixar";
const QString TRANSCRIBE_TEXT = "⬇️📝  Baixar e Transcrever";
// Ten glyphs of one QChar each, which is what lets the timer step through them by index with
// mid(pos, 1).
const QString SPINNER = "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏";
// Has to match a mode listed by youtube_downloader::FORMATS(): findData() gives -1 for an unknown
// one, which would leave the combo without a choice.
const QString M4A_MODE = "audio_m4a";

// Text without a line break comes back whole; "a\nb" gives "a". Keeps a progress message of
// several lines to one line on the status bus.
QString first_line(const QString &text)
{
    return text.section('\n', 0, 0);
}

} // namespace

YouTubeView::YouTubeView(QWidget *parent, Navigate navigate)
    : View(parent), navigate_(std::move(navigate)), transcriber_(std::make_unique<Transcriber>()),
      downloader_(std::make_unique<YouTubeDownloader>())
{
    // Held as a replaceable function, so the folder can be chosen without opening the native
    // dialog. An empty result means cancelled.
    choose_folder = [](QWidget *owner, const QString &start) {
        return QFileDialog::getExistingDirectory(owner, "Pasta para salvar downloads", start);
    };
    // Read before build_settings(), which puts this folder in its label.
    output_dir_ = config::get(settings::YOUTUBE_OUTPUT_DIR, config::default_youtube_output_dir());

    QHBoxLayout *columns = tool_screen_layout(this, "Baixar do YouTube",
                                              "Cole o link, baixe o vídeo ou áudio, e opcionalmente transcreva", navigate_);
    columns->addWidget(build_settings(), 1);
    columns->addWidget(build_output(), 2);

    spinner_.setInterval(80);
    connect(&spinner_, &QTimer::timeout, this, [this] {
        // Wraps after the last glyph: from position 9, (9 + 1) % 10 is 0. At 80 ms a step, a full
        // turn takes 800 ms. The timer is started and stopped by set_busy().
        spinner_pos_ = (spinner_pos_ + 1) % SPINNER.size();
        spinner_label_->setText(SPINNER.mid(spinner_pos_, 1));
    });
}

// The engines go first (their members are declared last): a running download
// or transcription is stopped while the widgets its updates would touch exist.
YouTubeView::~YouTubeView() = default;

// Creates the controls in their order from top to bottom and returns the scroll area, not the
// panel inside it, because the scroll area is what goes into the screen's row.
QWidget *YouTubeView::build_settings()
{
    auto column = widgets::settings_column("Configurações", 280, this);
    column.scroll->setFixedWidth(280);
    QVBoxLayout *form = column.form;
    QWidget *panel = column.panel;

    auto *link_caption = widgets::field_label("Link do YouTube:", panel);
    form->addWidget(link_caption);
    link_ = new QLineEdit(panel);
    link_->setPlaceholderText("https://www.youtube.com/watch?v=...");
    // Ties the caption to the field, so a screen reader can announce the field by it.
    link_caption->setBuddy(link_);
    link_->setFixedHeight(32);
    form->addWidget(link_);
    paste_ = widgets::outlined_button("📋  Colar da área de transferência", panel);
    paste_->setFixedHeight(28);
    paste_->setFont(theme::font(11));
    connect(paste_, &QPushButton::clicked, this, &YouTubeView::_paste);
    form->addWidget(paste_);

    // Stays hidden until show_info() has a title to put in it.
    card_ = new QFrame(panel);
    card_->setProperty("role", "infoCard");
    auto *card_layout = new QVBoxLayout(card_);
    card_layout->setContentsMargins(10, 8, 10, 8);
    card_layout->setSpacing(4);
    card_title_ = new QLabel(card_);
    card_title_->setFont(theme::font(12, true));
    card_title_->setWordWrap(true);
    card_title_->setMaximumWidth(240);
    // A video title is outside text: without this, QLabel would guess the format and could render
    // markup found in it.
    card_title_->setTextFormat(Qt::PlainText);
    card_layout->addWidget(card_title_);
    card_meta_ = widgets::muted_label(QString(), 11, card_);
    card_meta_->setTextFormat(Qt::PlainText);
    card_layout->addWidget(card_meta_);
    card_->hide();
    form->addWidget(card_);

    form->addWidget(widgets::separator(panel));
    form->addWidget(widgets::field_label("O que baixar:", panel));
    format_ = new widgets::ElidedComboBox(panel);
    for (const auto &f : youtube_downloader::FORMATS())
        format_->addItem(f.label, f.mode);
    // Looked up by mode rather than by position, so reordering the formats does not change the
    // default.
    format_->setCurrentIndex(format_->findData(M4A_MODE));
    // Sizes the combo for 12 characters instead of its longest label, which could otherwise ask
    // for more than the 280-pixel column.
    format_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    format_->setMinimumContentsLength(12);
    form->addWidget(format_);

    form->addWidget(widgets::field_label("Pasta de saída:", panel));
    folder_label_ = widgets::muted_label(short_folder(output_dir_), 11, panel);
    folder_label_->setTextFormat(Qt::PlainText);
    folder_label_->setWordWrap(true);
    folder_label_->setMaximumWidth(240);
    form->addWidget(folder_label_);
    auto *change = widgets::outlined_button("Mudar pasta", panel);
    change->setFixedHeight(28);
    connect(change, &QPushButton::clicked, this, &YouTubeView::_change_folder);
    form->addWidget(change);

    form->addWidget(widgets::separator(panel));
    form->addWidget(widgets::field_label("Transcrição (opcional):", panel, 12, true));
    options_ = new TranscriptionOptions(panel);
    // Portuguese is preselected; the choice is read when the transcription starts.
    options_->language_combo()->setCurrentIndex(options_->language_combo()->findData("pt"));
    form->addWidget(options_);

    form->addWidget(widgets::separator(panel));
    download_ = new QPushButton(DOWNLOAD_TEXT, panel);
    download_->setFixedHeight(42);
    download_->setFont(theme::font(14, true));
    connect(download_, &QPushButton::clicked, this, &YouTubeView::_download);
    form->addWidget(download_);
    transcribe_ = new QPushButton(TRANSCRIBE_TEXT, panel);
    transcribe_->setFixedHeight(42);
    transcribe_->setFont(theme::font(13, true));
    connect(transcribe_, &QPushButton::clicked, this, &YouTubeView::_download_and_transcribe);
    form->addWidget(transcribe_);
    status_ = new StatusLine(panel, 11);
    status_->setTextFormat(Qt::PlainText); // messages quote titles and paths
    status_->setWordWrap(true);
    status_->setMaximumWidth(240);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->addWidget(status_);
    open_ = widgets::outlined_button("📂  Abrir pasta", panel);
    open_->setFixedHeight(32);
    // Shown once a job ends well and hidden again by set_busy(true) when the next one starts.
    open_->hide();
    connect(open_, &QPushButton::clicked, this, &YouTubeView::_open_folder);
    form->addWidget(open_);
    form->addStretch(1);
    return column.scroll;
}

// Stacks the live strip, hidden while idle, above the transcript, which has the stretch and so
// takes the height the strip leaves.
QWidget *YouTubeView::build_output()
{
    auto *right = widgets::panel(this);
    auto *layout = new QVBoxLayout(right);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);

    strip_ = new QFrame(right);
    strip_->setProperty("role", "liveStrip");
    auto *row = new QHBoxLayout(strip_);
    row->setContentsMargins(14, 10, 10, 10);
    row->setSpacing(12);
    spinner_label_ = new QLabel(SPINNER.left(1), strip_);
    spinner_label_->setProperty("role", "spinner");
    spinner_label_->setFont(theme::font(22));
    spinner_label_->setFixedWidth(28); // the glyphs differ in width: the text must not jump
    spinner_label_->setAlignment(Qt::AlignCenter);
    row->addWidget(spinner_label_);
    strip_text_ = new QLabel(strip_);
    strip_text_->setFont(theme::font(12, true));
    strip_text_->setTextFormat(Qt::PlainText);
    strip_text_->setWordWrap(true);
    strip_text_->setMaximumWidth(420);
    strip_text_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(strip_text_, 1);
    cancel_ = new QPushButton("✕ Cancelar", strip_);
    cancel_->setProperty("role", "danger");
    cancel_->setFixedSize(100, 32);
    cancel_->setFont(theme::font(11, true));
    connect(cancel_, &QPushButton::clicked, this, &YouTubeView::_cancel);
    row->addWidget(cancel_);
    strip_->hide();
    layout->addWidget(strip_);

    const widgets::ResultPanel transcript = widgets::result_panel("Transcrição", right, /*with_clear=*/true);
    transcript.frame->setProperty("role", QVariant()); // the panel around it already frames it
    // The outer panel's layout already has 12-pixel margins; keeping the inner ones too would
    // indent the transcript twice.
    transcript.frame->layout()->setContentsMargins(0, 0, 0, 0);
    text_ = transcript.text;
    copy_ = transcript.copy;
    clear_ = transcript.clear;
    layout->addWidget(transcript.frame, 1);
    return right;
}

// Gives hours and minutes from one hour up, otherwise minutes and seconds: 3725 gives "1h02min"
// and 125 gives "2min05s". The seconds are dropped, not rounded, once there are hours.
QString YouTubeView::fmt_duration(double seconds)
{
    // Written as a negation so that NaN, for which every comparison is false, also gives an empty
    // text, as zero and negative values do.
    if (!(seconds > 0))
        return {};
    const int total = static_cast<int>(std::floor(seconds));
    const int h = total / 3600, m = total % 3600 / 60, s = total % 60;
    if (h > 0)
        return QString("%1h%2min").arg(h).arg(m, 2, 10, QChar('0'));
    return QString("%1min%2s").arg(m).arg(s, 2, 10, QChar('0'));
}

// A path over 40 characters keeps just its last two parts:
// "/home/user/documents/media/projects/videos/youtube" becomes ".../videos/youtube". The result
// has no length limit of its own, so long folder names can still exceed 40; the label wraps.
QString YouTubeView::short_folder(const QString &path)
{
    if (path.size() <= 40)
        return path;
    const QFileInfo info(path);
    return ".../" + QFileInfo(info.path()).fileName() + "/" + info.fileName();
}

QString YouTubeView::spinner_char() const
{
    return spinner_label_->text();
}

void YouTubeView::_paste()
{
    const QString text = QApplication::clipboard()->text().trimmed();
    if (text.isEmpty())
        return;
    // The field takes whatever text was pasted, even if it is no YouTube link; such a text just
    // skips the lookup, and validate() reports it when a download is tried.
    link_->setText(text);
    if (!youtube_downloader::is_youtube_url(text))
        return;
    status_->show_status("Buscando informações do vídeo...", "gray");
    // The lookup does not set busy_, so the download buttons stay usable while it runs.
    downloader_->get_info(
        text,
        [this](const youtube_downloader::VideoInfo &info) {
            ui::post(this, [info](YouTubeView *v) { v->show_info(info); });
        },
        [this](const QString &) {
            ui::post(this, [](YouTubeView *v) { v->status_->show_status("Não foi possível ler o link.", "orange"); });
        });
}

void YouTubeView::show_info(const youtube_downloader::VideoInfo &info)
{
    card_title_->setText(info.title);
    card_meta_->setText(info.uploader + "  •  " + fmt_duration(info.duration));
    card_->show();
    // Removes the "Buscando informações" line that _paste() put up.
    status_->show_status(QString(), "gray");
}

void YouTubeView::_change_folder()
{
    // A chooser that is not set counts as a cancelled one.
    const QString chosen = choose_folder ? choose_folder(this, output_dir_) : QString();
    if (chosen.isEmpty())
        return;
    // Applied before saving: if the setting cannot be written, the new folder is still used by
    // this view, and the error goes to stderr and the status bus.
    output_dir_ = chosen;
    folder_label_->setText(short_folder(chosen));
    try {
        config::set_value(settings::YOUTUBE_OUTPUT_DIR, chosen);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "youtube: folder not saved: %s\n", e.what());
        status_bus::publish("Erro: " + QString::fromUtf8(e.what()), status_bus::RED);
    }
}

// Writes the trimmed link to `url` even when it returns false, so the caller may use it only after
// true. An empty field is tested first to get its own message.
bool YouTubeView::validate(QString &url)
{
    url = link_->text().trimmed();
    if (url.isEmpty()) {
        status_->show_status("Cole o link primeiro.", "orange");
        return false;
    }
    if (!youtube_downloader::is_youtube_url(url)) {
        status_->show_status("Link não parece ser do YouTube.", "orange");
        return false;
    }
    return true;
}

void YouTubeView::_download()
{
    start(false);
}

void YouTubeView::_download_and_transcribe()
{
    start(true);
}

void YouTubeView::start(bool then_transcribe)
{
    QString url;
    // busy_ is tested first, so a call during a job does not reach validate() and cannot overwrite
    // that job's status line.
    if (busy_ || !validate(url))
        return;
    // Transcribing needs just the sound, so the "video" mode is swapped for M4A. The combo itself
    // is changed, which shows the user what will be fetched, and it must happen before the mode is
    // read below.
    if (then_transcribe && format_->currentData().toString() == "video")
        format_->setCurrentIndex(format_->findData(M4A_MODE));
    const QString mode = format_->currentData().toString();
    set_busy(true);
    (then_transcribe ? transcribe_ : download_)->setText("⏳  Baixando...");
    if (then_transcribe)
        text_->clear();

    // The callbacks run after this function may have returned, so what they pass on is captured by
    // value.
    YouTubeDownloader::Callbacks cb;
    cb.on_progress = [this](const QString &text) {
        status_bus::publish("YouTube: " + first_line(text));
        ui::post(this, [text](YouTubeView *v) { v->on_progress(text); });
    };
    cb.on_error = [this](const QString &message) { ui::post(this, [message](YouTubeView *v) { v->fail(message); }); };
    if (then_transcribe) {
        // The view stays busy here: the download is only the first half, and transcribe() or
        // fail() brings the ending.
        cb.on_done = [this](const QString &path) {
            ui::post(this, [path](YouTubeView *v) {
                v->last_result_ = path;
                v->transcribe_->setText("⏳  Transcrevendo...");
                v->status_->show_status("✓ Baixado. Iniciando transcrição...", "gray");
                v->strip_text_->setText("Transcrevendo áudio...");
                v->transcribe(path);
            });
        };
    } else {
        cb.on_done = [this](const QString &path) {
            const QString name = QFileInfo(path).fileName();
            history::add("YouTube", path);
            status_bus::publish("✓ Download concluído: " + name, status_bus::GREEN);
            ui::post(this, [path, name](YouTubeView *v) {
                v->last_result_ = path;
                v->status_->show_status("✓ Salvo: " + name, "green");
                v->open_->show();
                v->idle_buttons();
                v->set_busy(false);
            });
        };
    }
    downloader_->download(url, mode, output_dir_, std::move(cb));
}

// Second half of start(true). Model, language, provider and key are read now, so a change made to
// the options during the download still counts.
void YouTubeView::transcribe(const QString &audio)
{
    Transcriber::Callbacks cb;
    cb.on_progress = [this](const QString &text) {
        status_bus::publish("YouTube: " + first_line(text));
        ui::post(this, [text](YouTubeView *v) { v->on_progress(text); });
    };
    // Pieces go to the box as they arrive; on_done below relies on this to tell whether the text
    // is already there.
    cb.on_segment = [this](const QString &piece) {
        ui::post(this, [piece](YouTubeView *v) { widgets::append_piece(v->text_, piece); });
    };
    cb.on_done = [this](const QString &text, const QString &language) {
        // The full text is written only into a blank box, so pieces already appended are not shown
        // twice. That is also why start() clears the box: an old transcript would keep the new
        // text out. When the full text is blank as well, a note says that no speech was found.
        ui::post(this, [text, language](YouTubeView *v) {
            if (v->text_->toPlainText().trimmed().isEmpty())
                v->text_->setPlainText(text.trimmed().isEmpty() ? QStringLiteral("(Nenhuma fala detectada no áudio.)") : text);
            v->status_->show_status("✓ Concluído  |  Idioma: " + language, "green");
            v->open_->show();
            v->idle_buttons();
            v->set_busy(false);
        });
    };
    cb.on_error = [this](const QString &message) { ui::post(this, [message](YouTubeView *v) { v->fail(message); }); };
    transcriber_->transcribe(audio, options_->model_size(), options_->language(), options_->provider(),
                             TranscribeProviderWidget::get_api_key(), std::move(cb));
}

void YouTubeView::on_progress(const QString &text)
{
    // Gray does not scroll the column, so frequent progress steps leave the user's scroll position
    // alone.
    status_->show_status(text, "gray");
    strip_text_->setText(text);
}

// Shared ending for errors of both the download and the transcription.
void YouTubeView::fail(const QString &message)
{
    // The line shows the cleaned message, while maybe_offer_fix() below gets the raw one.
    status_->show_status("Erro: " + ui_utils::clean_error(message), "red");
    idle_buttons();
    set_busy(false);
    // A missing key or engine for the transcription: its dialog, after the line says why.
    ui_utils::maybe_offer_fix(this, message);
}

// Covers the enabled state, the strip and the spinner, but not the button captions: start() sets
// those and idle_buttons() puts them back.
void YouTubeView::set_busy(bool busy)
{
    busy_ = busy;
    download_->setEnabled(!busy);
    transcribe_->setEnabled(!busy);
    if (busy) {
        open_->hide();
        strip_text_->setText("Iniciando...");
        strip_->show();
        // start() on a running QTimer would begin its interval anew, so an active one is left
        // alone.
        if (!spinner_.isActive())
            spinner_.start();
    } else {
        strip_->hide();
        spinner_.stop();
    }
}

void YouTubeView::idle_buttons()
{
    // Both captions are reset because the endings do not track which button started the job.
    download_->setText(DOWNLOAD_TEXT);
    transcribe_->setText(TRANSCRIBE_TEXT);
}

void YouTubeView::_cancel()
{
    downloader_->cancel();
    strip_text_->setText("Cancelando...");
}

void YouTubeView::_open_folder()
{
    // The file may have been moved or deleted since the job ended; the click then does nothing.
    if (!last_result_.isEmpty() && QFileInfo::exists(last_result_))
        ui_utils::reveal_in_explorer(last_result_);
}
