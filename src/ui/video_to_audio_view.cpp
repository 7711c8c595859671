/*
 * Builds a screen that turns a chosen or dropped media file into an audio file and, on request,
 * fills a text box with its transcript. A click leads through _start() to the converter; when a
 * transcript is wanted, the converted file is handed to _transcribe() for the second job. The
 * callbacks of both jobs change widgets through ui::post, while status bus and history calls are
 * made in the callback itself. busy_ is held from the start of the conversion to the last result
 * or error of the chain, so the screen has one run at a time. last_output_ keeps the newest
 * converted file for the folder button.
 */
#include "ui/video_to_audio_view.h"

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
#include "ui/widgets/result_panel.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <optional>

using widgets::field_label;
using widgets::separator;

namespace {

const char *TOOL_NAME = "Vídeo → Áudio";
const char *NO_FILE = "Nenhum arquivo selecionado";
// The chosen text goes to the converter as it stands, so these entries are values as well as
// captions.
const QStringList QUALITIES = {"128 kbps", "192 kbps", "320 kbps"};

// A text without a line break comes back whole. The status bus gets this short form, the screen's
// own status line the full message.
QString first_line(const QString &text)
{
    return text.section('\n', 0, 0);
}

} // namespace

VideoToAudioView::VideoToAudioView(QWidget *parent, Navigate navigate)
    : View(parent), navigate_(std::move(navigate)), converter_(std::make_unique<Converter>()),
      transcriber_(std::make_unique<Transcriber>())
{
    // The choose button and the drop area call this member at each click, so a replacement set
    // after construction takes effect. An empty path, as from a cancelled dialog, leaves the
    // current input alone.
    choose_file = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Selecionar vídeo ou áudio", QString(),
                                            "Vídeo / Áudio (*.mp4 *.mkv *.mov *.avi *.webm *.mp3 *.wav *.m4a *.ogg "
                                            "*.flac *.aac);;Todos os arquivos (*)");
    };

    QHBoxLayout *columns = tool_screen_layout(this, "Vídeo → Áudio", "Extraia e converta áudio de vídeos para MP3, WAV e outros formatos", navigate_);

    // Left: the settings, scrollable when the window is short.
    auto *left_scroll = new QScrollArea(this);
    // The panel follows the width of the scroll area. With the horizontal bar off, whatever
    // exceeds the fixed 260 pixels can't be scrolled to, hence the wrapping and width limits on
    // the labels below.
    left_scroll->setWidgetResizable(true);
    left_scroll->setFrameShape(QFrame::NoFrame);
    left_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    left_scroll->setFixedWidth(260);
    auto *left = widgets::panel();
    left_scroll->setWidget(left);
    auto *form = new QVBoxLayout(left);
    form->setContentsMargins(14, 12, 14, 12);
    form->setSpacing(6);
    form->addWidget(field_label("Configurações", left, 14, true));

    form->addWidget(field_label("Arquivo de entrada:", left));
    file_label_ = widgets::muted_label(NO_FILE, 11, left);
    file_label_->setWordWrap(true);
    file_label_->setMaximumWidth(190);
    form->addWidget(file_label_);
    choose_ = new QPushButton("Escolher arquivo", left);
    choose_->setFixedHeight(34);
    choose_->setCursor(Qt::PointingHandCursor);
    form->addWidget(choose_);

    form->addSpacing(4);
    form->addWidget(separator(left));
    form->addSpacing(4);
    form->addWidget(field_label("Formato de saída:", left));
    format_ = new widgets::ElidedComboBox(left);
    // The key doubles as the item's text: currentText() is what _start() passes on and what
    // _on_format_change() looks up, so a different caption here would break both.
    for (const auto &f : converter::FORMATS)
        format_->addItem(f.key);
    form->addWidget(format_);
    quality_label_ = field_label("Qualidade:", left);
    form->addWidget(quality_label_);
    quality_ = new widgets::ElidedComboBox(left);
    quality_->addItems(QUALITIES);
    // Has to match an entry of QUALITIES letter for letter to select it.
    quality_->setCurrentText("192 kbps");
    form->addWidget(quality_);

    auto *volume_caption = field_label("Volume:", left);
    form->addWidget(volume_caption);
    // Takes a literal gain because gain() reads volume_, which is created only below.
    volume_value_ = field_label(_volume_label(1.0), left, 11);
    form->addWidget(volume_value_);
    // Hundredths of the gain: 1.00 to 4.00 in steps fine enough to feel continuous.
    volume_ = new QSlider(Qt::Horizontal, left);
    volume_caption->setBuddy(volume_);
    volume_->setRange(100, 400);
    volume_->setValue(100);
    form->addWidget(volume_);
    auto *hint = widgets::muted_label("Arraste para amplificar áudios baixos (até 4×).", 10, left);
    hint->setWordWrap(true);
    form->addWidget(hint);

    form->addSpacing(4);
    form->addWidget(separator(left));
    form->addSpacing(4);
    form->addWidget(field_label("Transcrição (opcional):", left, 12, true));
    options_ = new TranscriptionOptions(left);
    form->addWidget(options_);

    form->addSpacing(4);
    form->addWidget(separator(left));
    form->addSpacing(4);
    convert_ = new QPushButton("🎵  Converter", left);
    convert_->setFixedHeight(38);
    convert_->setCursor(Qt::PointingHandCursor);
    form->addWidget(convert_);
    transcribe_ = new QPushButton("🎙️  Converter e Transcrever", left);
    transcribe_->setFixedHeight(38);
    transcribe_->setFont(theme::font(13, true));
    transcribe_->setCursor(Qt::PointingHandCursor);
    form->addWidget(transcribe_);
    status_ = new StatusLine(left, 11);
    status_->setMaximumWidth(200);
    form->addWidget(status_);
    open_ = widgets::outlined_button("📂  Abrir pasta", left);
    open_->setFixedHeight(32);
    // Shown again by the handler that ends a run successfully.
    open_->hide();
    form->addWidget(open_);
    form->addStretch(1);
    columns->addWidget(left_scroll);

    // Right: a slim drop area over the transcript.
    auto *right = new QWidget(this);
    auto *right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    right_layout->setSpacing(10);
    drop_ = new widgets::DropZone("📥  Arraste um vídeo ou áudio aqui  ou  clique para escolher", 64, right);
    right_layout->addWidget(drop_);

    const widgets::ResultPanel output = widgets::result_panel("Transcrição", right, /*with_clear=*/true);
    text_ = output.text;
    copy_ = output.copy;
    clear_ = output.clear;
    // The stretch gives the transcript the height that the drop area leaves over.
    right_layout->addWidget(output.frame, 1);
    columns->addWidget(right, 1);

    auto pick = [this] {
        const QString chosen = choose_file ? choose_file(this) : QString();
        if (!chosen.isEmpty())
            _set_input(chosen);
    };
    connect(choose_, &QPushButton::clicked, this, pick);
    connect(drop_, &widgets::DropZone::clicked, this, pick);
    connect(drop_, &widgets::DropZone::files_dropped, this, [this](const QStringList &paths) {
        // Takes the first path that is an existing file: a folder dropped together with two videos
        // selects the first video. With no file among them, the current input stays.
        for (const QString &p : paths) {
            if (QFileInfo(p).isFile()) {
                _set_input(p);
                return;
            }
        }
        status_->show_status("Solte um arquivo de vídeo ou áudio.", "orange");
    });
    connect(format_, &QComboBox::currentIndexChanged, this, &VideoToAudioView::_on_format_change);
    connect(volume_, &QSlider::valueChanged, this, [this] { volume_value_->setText(_volume_label(gain())); });
    connect(convert_, &QPushButton::clicked, this, &VideoToAudioView::_convert);
    connect(transcribe_, &QPushButton::clicked, this, &VideoToAudioView::_convert_and_transcribe);
    connect(open_, &QPushButton::clicked, this, &VideoToAudioView::_open_folder);
    // The result of the last run stays reachable: input_, last_output_ and the folder button are
    // not touched here.
    connect(clear_, &QPushButton::clicked, this, [this] { status_->show_status(QString()); });
    // The combo was filled before its signal was connected, so the quality controls are matched to
    // the initial format by this direct call.
    _on_format_change();
}

VideoToAudioView::~VideoToAudioView()
{
    // Stop a running conversion or transcription (FFmpeg or the engine host
    // is killed, transfers abandoned) while the screen is still whole; the
    // updates they queued are dropped with the screen.
    converter_.reset();
    transcriber_.reset();
}

QString VideoToAudioView::_volume_label(double gain)
{
    // Truncates, with a small term to make up for binary fractions. Slider position 115 gives the
    // gain 1.15, and 1.15 × 100 comes out just below 115, which would be cut to 114; with the term
    // the label reads "115% (+15% mais alto)".
    const int percent = static_cast<int>(std::trunc(gain * 100.0 + 1e-9));
    if (percent == 100)
        return "100% (normal)";
    return QString("%1% (+%2% mais alto)").arg(percent).arg(percent - 100);
}

// Turns the slider position into a factor: 100 is 1.0, 250 is 2.5 and 400 is 4.0.
double VideoToAudioView::gain() const
{
    return volume_->value() / 100.0;
}

void VideoToAudioView::_set_input(const QString &path)
{
    // Stored as an absolute path, so a later change of the working directory can't make it point
    // elsewhere. Whether the file exists is not checked here.
    input_ = QFileInfo(path).absoluteFilePath();
    file_label_->setText(QFileInfo(path).fileName());
    // The chosen name reads in the normal text colour.
    widgets::set_style_property(file_label_, "role", "");
    // A message from an earlier run or a refused start no longer applies to the new file.
    status_->show_status(QString());
}

void VideoToAudioView::_on_format_change()
{
    // The quality choice is greyed out for lossless formats but keeps its value: _start() still
    // passes it on, and it is back unchanged when a lossy format is picked.
    const bool lossless = converter::LOSSLESS.contains(format_->currentText());
    quality_label_->setEnabled(!lossless);
    quality_->setEnabled(!lossless);
}

// Locks just the two start buttons; file, format, volume and transcription settings stay editable
// during a run. Passing false doesn't bring the folder button back, so a handler that succeeds
// shows it itself.
void VideoToAudioView::_set_busy(bool busy)
{
    busy_ = busy;
    convert_->setEnabled(!busy);
    transcribe_->setEnabled(!busy);
    if (busy)
        open_->hide();
}

void VideoToAudioView::_convert()
{
    _start(false);
}

void VideoToAudioView::_convert_and_transcribe()
{
    _start(true);
}

// Common path of both start buttons. then_transcribe decides in on_done whether the run ends with
// the conversion or goes on with busy_ still set.
void VideoToAudioView::_start(bool then_transcribe)
{
    // Disabled buttons don't stop direct calls of the public _convert() and
    // _convert_and_transcribe(), so the flag is tested as well.
    if (busy_)
        return;
    // Tested before _set_busy(true), since no job would follow to unlock the buttons.
    if (input_.isEmpty()) {
        status_->show_status("Selecione um arquivo primeiro.", "orange");
        return;
    }
    _set_busy(true);
    // The transcript depends on this too: _transcribe() writes the full text at the end only if
    // the box is still empty.
    text_->clear();

    auto on_progress = [this](const QString &message) {
        status_bus::publish(QString(TOOL_NAME) + ": " + first_line(message));
        ui::post(this, [message](VideoToAudioView *v) { v->status_->show_status(message, "gray"); });
    };
    auto on_done = [this, then_transcribe](const QString &output) {
        if (then_transcribe) {
            // Only the transcription that follows is announced.
            ui::post(this, [output](VideoToAudioView *v) {
                // Set before _transcribe(), whose final handler reads it to decide on the folder
                // button. The start buttons stay locked here until the transcription ends or
                // fails.
                v->last_output_ = output;
                v->status_->show_status("✓ Convertido — iniciando transcrição...", "gray");
                v->_transcribe(output);
            });
            return;
        }
        const QString name = QFileInfo(output).fileName();
        history::add(TOOL_NAME, output, name);
        status_bus::publish("✓ Conversão concluída: " + name, status_bus::GREEN);
        ui::post(this, [output, name](VideoToAudioView *v) {
            v->last_output_ = output;
            v->status_->show_status("✓ Salvo: " + name, "green");
            v->open_->show();
            v->_set_busy(false);
        });
    };
    // Ends both kinds of run, since no transcription starts after a failed conversion.
    auto on_error = [this](const QString &message) {
        ui::post(this, [message](VideoToAudioView *v) {
            v->status_->show_status("Erro: " + message, "red");
            v->_set_busy(false);
        });
    };
    converter_->convert(input_, format_->currentText(), quality_->currentText(), gain(), on_progress, on_done,
                        on_error);
}

// Second half of a run, entered with busy_ still true, so on_done and on_error each have to
// release it. The provider, model, language and key are read now, after the conversion, so changes
// made while it ran count.
void VideoToAudioView::_transcribe(const QString &audio)
{
    Transcriber::Callbacks cb;
    cb.on_progress = [this](const QString &message) {
        status_bus::publish(QString(TOOL_NAME) + ": " + first_line(message));
        ui::post(this, [message](VideoToAudioView *v) { v->status_->show_status(message, "gray"); });
    };
    cb.on_segment = [this](const QString &piece) {
        ui::post(this, [piece](VideoToAudioView *v) { widgets::append_piece(v->text_, piece); });
    };
    cb.on_done = [this](const QString &text, const QString &language) {
        ui::post(this, [text, language](VideoToAudioView *v) {
            // Text already added by on_segment stays as it is. If no piece came, the full result
            // is written here, and an empty result becomes the notice that no speech was found.
            if (v->text_->toPlainText().isEmpty())
                v->text_->setPlainText(text.isEmpty() ? QStringLiteral("(Nenhuma fala detectada no áudio.)") : text);
            v->status_->show_status("✓ Concluído  |  Idioma: " + language, "green");
            if (!v->last_output_.isEmpty())
                v->open_->show();
            v->_set_busy(false);
        });
    };
    cb.on_error = [this](const QString &message) {
        ui::post(this, [message](VideoToAudioView *v) {
            v->status_->show_status("Erro: " + ui_utils::clean_error(message), "red");
            v->_set_busy(false);
            // A missing key or engine: its dialog, after the line says why.
            ui_utils::maybe_offer_fix(v, message);
        });
    };
    transcriber_->transcribe(audio, options_->model_size(), options_->language(), options_->provider(),
                             TranscribeProviderWidget::get_api_key(), std::move(cb));
}

// Does nothing before the first result, or when the file has been moved or deleted since.
void VideoToAudioView::_open_folder()
{
    if (!last_output_.isEmpty() && QFileInfo::exists(last_output_))
        ui_utils::reveal_in_explorer(last_output_);
}

// This and the next three accessors forward to options_, which holds the transcription controls.
TranscribeProviderWidget *VideoToAudioView::provider() const
{
    return options_->provider_widget();
}

QWidget *VideoToAudioView::model_row() const
{
    return options_->model_row();
}

QComboBox *VideoToAudioView::model_combo() const
{
    return options_->model_combo();
}

QComboBox *VideoToAudioView::language_combo() const
{
    return options_->language_combo();
}
