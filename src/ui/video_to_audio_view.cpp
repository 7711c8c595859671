#include "ui/video_to_audio_view.h"

#include "tools/history.h"
#include "tools/status_bus.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/file_drop.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/status_line.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

using widgets::field_label;
using widgets::separator;

namespace {

const char *TOOL_NAME = "Vídeo → Áudio";
const char *NO_FILE = "Nenhum arquivo selecionado";
const QStringList QUALITIES = {"128 kbps", "192 kbps", "320 kbps"};

QString first_line(const QString &text)
{
    return text.section('\n', 0, 0);
}

} // namespace

VideoToAudioView::VideoToAudioView(QWidget *parent, Navigate navigate, ViewLookup lookup)
    : View(parent), navigate_(std::move(navigate)), lookup_(std::move(lookup)),
      converter_(std::make_unique<Converter>())
{
    choose_file = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Selecionar vídeo ou áudio", QString(),
                                            "Vídeo / Áudio (*.mp4 *.mkv *.mov *.avi *.webm *.mp3 *.wav *.m4a *.ogg "
                                            "*.flac *.aac);;Todos os arquivos (*)");
    };

    QHBoxLayout *columns = tool_screen_layout(this, "Vídeo → Áudio", "Extraia e converta áudio de vídeos para MP3, WAV e outros formatos", navigate_);

    // Left: the settings, scrollable when the window is short.
    auto *left_scroll = new QScrollArea(this);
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
    format_ = new QComboBox(left);
    for (const auto &f : converter::FORMATS)
        format_->addItem(f.key);
    form->addWidget(format_);
    quality_label_ = field_label("Qualidade:", left);
    form->addWidget(quality_label_);
    quality_ = new QComboBox(left);
    quality_->addItems(QUALITIES);
    quality_->setCurrentText("192 kbps");
    form->addWidget(quality_);

    form->addWidget(field_label("Volume:", left));
    volume_value_ = field_label(_volume_label(1.0), left, 11);
    form->addWidget(volume_value_);
    // Hundredths of the gain: 1.00 to 4.00 in steps fine enough to feel continuous.
    volume_ = new QSlider(Qt::Horizontal, left);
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
    auto *transcribe_hint = widgets::muted_label(
        "O áudio convertido abre na tela Áudio → Texto, que transcreve com o provedor e o idioma escolhidos lá.", 10,
        left);
    transcribe_hint->setWordWrap(true);
    form->addWidget(transcribe_hint);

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
    open_->hide();
    form->addWidget(open_);
    form->addStretch(1);
    columns->addWidget(left_scroll);

    // Right: the input area, which takes a dropped file or opens the chooser.
    auto *right = widgets::panel(this);
    auto *right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(14, 14, 14, 14);
    right_layout->setSpacing(10);
    right_layout->addWidget(field_label("Arquivo", right, 14, true));
    drop_ = new widgets::DropZone("📥  Arraste um vídeo ou áudio aqui  ou  clique para escolher", 160, right);
    right_layout->addWidget(drop_);
    selected_ = widgets::muted_label(QString(NO_FILE) + ".", 12, right);
    selected_->setWordWrap(true);
    selected_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    right_layout->addWidget(selected_);
    result_ = widgets::muted_label(QString(), 12, right);
    result_->setWordWrap(true);
    result_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    result_->hide();
    right_layout->addWidget(result_);
    right_layout->addStretch(1);
    columns->addWidget(right, 1);

    auto pick = [this] {
        const QString chosen = choose_file ? choose_file(this) : QString();
        if (!chosen.isEmpty())
            _set_input(chosen);
    };
    connect(choose_, &QPushButton::clicked, this, pick);
    connect(drop_, &widgets::DropZone::clicked, this, pick);
    connect(drop_, &widgets::DropZone::files_dropped, this, [this](const QStringList &paths) {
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
    _on_format_change();
}

VideoToAudioView::~VideoToAudioView()
{
    // Stop a running conversion (its FFmpeg is killed) while the screen is
    // still whole; the updates it queued are dropped with the screen.
    converter_.reset();
}

QString VideoToAudioView::_volume_label(double gain)
{
    const int percent = static_cast<int>(std::trunc(gain * 100.0 + 1e-9));
    if (percent == 100)
        return "100% (normal)";
    return QString("%1% (+%2% mais alto)").arg(percent).arg(percent - 100);
}

double VideoToAudioView::gain() const
{
    return volume_->value() / 100.0;
}

void VideoToAudioView::_set_input(const QString &path)
{
    input_ = QFileInfo(path).absoluteFilePath();
    file_label_->setText(QFileInfo(path).fileName());
    // The chosen name reads in the normal text colour.
    widgets::set_style_property(file_label_, "role", "");
    selected_->setText(QDir::toNativeSeparators(input_));
    status_->show_status(QString());
}

void VideoToAudioView::_on_format_change()
{
    const bool lossless = converter::LOSSLESS.contains(format_->currentText());
    quality_label_->setEnabled(!lossless);
    quality_->setEnabled(!lossless);
}

void VideoToAudioView::_show_result(const QString &output)
{
    last_output_ = output;
    result_->setText("Último áudio gerado: " + QDir::toNativeSeparators(output));
    result_->show();
}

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

void VideoToAudioView::_start(bool then_transcribe)
{
    if (busy_)
        return;
    if (input_.isEmpty()) {
        status_->show_status("Selecione um arquivo primeiro.", "orange");
        return;
    }
    _set_busy(true);

    auto on_progress = [this](const QString &message) {
        status_bus::publish(QString(TOOL_NAME) + ": " + first_line(message));
        ui::post(this, [message](VideoToAudioView *v) { v->status_->show_status(message, "gray"); });
    };
    auto on_done = [this, then_transcribe](const QString &output) {
        const QString name = QFileInfo(output).fileName();
        if (then_transcribe) {
            ui::post(this, [output](VideoToAudioView *v) {
                v->_show_result(output);
                v->status_->show_status("✓ Convertido — iniciando transcrição...", "gray");
                v->_hand_to_transcription(output);
            });
            return;
        }
        history::add(TOOL_NAME, output, name);
        status_bus::publish("✓ Conversão concluída: " + name, status_bus::GREEN);
        ui::post(this, [output, name](VideoToAudioView *v) {
            v->_show_result(output);
            v->status_->show_status("✓ Salvo: " + name, "green");
            v->open_->show();
            v->_set_busy(false);
        });
    };
    auto on_error = [this](const QString &message) {
        ui::post(this, [message](VideoToAudioView *v) {
            v->status_->show_status("Erro: " + message, "red");
            v->_set_busy(false);
        });
    };
    converter_->convert(input_, format_->currentText(), quality_->currentText(), gain(), on_progress, on_done,
                        on_error);
}

void VideoToAudioView::_hand_to_transcription(const QString &audio)
{
    QObject *target = nullptr;
    try {
        target = lookup_ ? lookup_("audio_to_text") : nullptr;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[video_to_audio] opening audio_to_text: %s\n", e.what());
    }
    const bool can_take = target && target->metaObject()->indexOfMethod("transcribe_file(QString)") >= 0;
    open_->show();
    _set_busy(false);
    if (!can_take) {
        status_->show_status("⚠️ A transcrição não está disponível nesta versão. O áudio foi salvo: "
                                 + QFileInfo(audio).fileName(),
                             "orange");
        return;
    }
    if (navigate_)
        navigate_("audio_to_text");
    QMetaObject::invokeMethod(target, "transcribe_file", Qt::DirectConnection, Q_ARG(QString, audio));
}

void VideoToAudioView::_open_folder()
{
    if (!last_output_.isEmpty() && QFileInfo::exists(last_output_))
        ui_utils::reveal_in_explorer(last_output_);
}
