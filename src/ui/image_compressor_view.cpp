/*
 * Collects image paths and compression settings and runs them as one batch through ImageOptimizer.
 * Dropped or chosen files pass through _add_files() into files_, which the list on the right
 * mirrors; presets fill the sliders and the format box, from which _compress() reads its settings.
 * The optimizer reports through three callbacks, which reach the widgets by way of ui::post. The
 * compress button stays disabled from the start of a batch until _on_done() or the error callback
 * calls _restore_button().
 */
#include "ui/image_compressor_view.h"

#include "tools/format.h"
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
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace {

using widgets::field_label;
using widgets::separator;

constexpr int SIDE_STEP = 256;
const char *TOOL_NAME = "Comprimir Imagens";
const char *COMPRESS_TEXT = "🗜️  Comprimir tudo";

} // namespace

ImageCompressorView::ImageCompressorView(QWidget *parent, Navigate navigate)
    : View(parent), navigate_(std::move(navigate)), optimizer_(std::make_unique<ImageOptimizer>())
{
    choose_files = [](QWidget *owner) {
        return QFileDialog::getOpenFileNames(owner, "Selecionar imagens", QString(),
                                             "Imagens (*.jpg *.jpeg *.png *.webp *.bmp *.tiff *.tif);;"
                                             "Todos os arquivos (*)");
    };

    QHBoxLayout *columns = tool_screen_layout(this, "Comprimir Imagens", "Reduza o tamanho das imagens sem perda visível de qualidade", navigate_);

    // Left: the settings, scrollable when the window is short.
    const auto column = widgets::settings_column("Configurações", 260, this);
    QFrame *left = column.panel;
    QVBoxLayout *form = column.form;

    form->addWidget(field_label("Preset:", left));
    preset_ = new widgets::ElidedComboBox(left);
    // Added in the order of PRESETS, since _on_preset_change() uses the row as an index into it.
    for (const auto &p : image_optimizer::PRESETS)
        preset_->addItem(p.label);
    // Long labels are elided rather than widening the column past the window.
    preset_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    preset_->setMinimumContentsLength(12);
    form->addWidget(preset_);

    form->addWidget(field_label("Formato de saída:", left));
    format_ = new widgets::ElidedComboBox(left);
    // The value is kept as item data, so _format_value() and findData() do not depend on the label
    // shown.
    for (const auto &f : image_optimizer::OUTPUT_FORMATS)
        format_->addItem(f.label, f.value);
    format_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    format_->setMinimumContentsLength(12);
    form->addWidget(format_);

    auto *size_caption = field_label("Tamanho máx (px):", left);
    form->addWidget(size_caption);
    size_value_ = widgets::muted_label(QString(), 11, left);
    form->addWidget(size_value_);
    size_slider_ = new QSlider(Qt::Horizontal, left);
    size_caption->setBuddy(size_slider_);
    // 0 means no limit, as _size_label() shows; steps of 256 divide the range into 16.
    size_slider_->setRange(0, 4096);
    size_slider_->setSingleStep(SIDE_STEP);
    size_slider_->setPageStep(SIDE_STEP);
    form->addWidget(size_slider_);

    auto *quality_caption = field_label("Qualidade:", left);
    form->addWidget(quality_caption);
    quality_value_ = widgets::muted_label(QString(), 11, left);
    form->addWidget(quality_value_);
    quality_slider_ = new QSlider(Qt::Horizontal, left);
    quality_caption->setBuddy(quality_slider_);
    quality_slider_->setRange(60, 100);
    form->addWidget(quality_slider_);

    form->addSpacing(4);
    form->addWidget(separator(left));
    form->addSpacing(4);

    compress_ = new QPushButton(COMPRESS_TEXT, left);
    compress_->setFixedHeight(42);
    compress_->setFont(theme::font(14, true));
    compress_->setCursor(Qt::PointingHandCursor);
    form->addWidget(compress_);
    clear_ = widgets::outlined_button("Limpar lista", left);
    clear_->setFixedHeight(32);
    form->addWidget(clear_);
    status_ = new StatusLine(left, 11);
    form->addWidget(status_);
    open_ = widgets::outlined_button("📂  Abrir pasta", left);
    open_->setFixedHeight(32);
    open_->hide();
    form->addWidget(open_);
    form->addStretch(1);
    columns->addWidget(column.scroll, 1);

    // Right: the drop zone and the batch.
    auto *right = widgets::panel(this);
    auto *right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(14, 14, 14, 14);
    right_layout->setSpacing(10);
    // Qt always has drag and drop, so the zone always invites a drop.
    drop_ = new widgets::DropZone("📥  Arraste imagens aqui  ou  clique para escolher", 120, right);
    right_layout->addWidget(drop_);
    list_ = new widgets::FileList("Arquivos", "Nenhuma imagem adicionada ainda.", right);
    right_layout->addWidget(list_, 1);
    columns->addWidget(right, 2);

    connect(preset_, &QComboBox::currentIndexChanged, this, &ImageCompressorView::_on_preset_change);
    connect(size_slider_, &QSlider::valueChanged, this, [this](int v) { size_value_->setText(_size_label(v)); });
    // A dragged handle lands on multiples of 256; values set by presets stay.
    connect(size_slider_, &QSlider::sliderMoved, this, [this](int v) {
        // Rounds to the nearest step: 700 / 256 is 2.73, so the handle goes to 3 * 256 = 768. A
        // preset's setValue() does not emit sliderMoved and so skips this rounding.
        size_slider_->setValue(static_cast<int>(std::lround(static_cast<double>(v) / SIDE_STEP)) * SIDE_STEP);
    });
    connect(quality_slider_, &QSlider::valueChanged, this,
            [this](int v) { quality_value_->setText(_quality_label(v)); });
    connect(compress_, &QPushButton::clicked, this, &ImageCompressorView::_compress);
    connect(clear_, &QPushButton::clicked, this, &ImageCompressorView::_clear_files);
    connect(open_, &QPushButton::clicked, this, &ImageCompressorView::_open_folder);
    connect(drop_, &widgets::DropZone::files_dropped, this, &ImageCompressorView::_add_files);
    connect(drop_, &widgets::DropZone::clicked, this, [this] {
        const QStringList chosen = choose_files ? choose_files(this) : QStringList();
        if (!chosen.isEmpty())
            _add_files(chosen);
    });
    connect(list_, &widgets::FileList::remove_requested, this, &ImageCompressorView::_remove_file);

    // The first preset sets the sliders, their labels and the format.
    preset_->setCurrentIndex(0);
    // The box selected row 0 when its first item was added, before the signal was connected, so
    // the line above changes nothing and emits nothing. Without this direct call the labels would
    // start empty.
    _on_preset_change(0);
}

// The optimizer's callbacks hold a bare `this`, so it has to go before the members and child
// widgets they lead to.
ImageCompressorView::~ImageCompressorView()
{
    // Wait for a running batch here, while the screen is still whole; its
    // queued updates are dropped with the screen.
    optimizer_.reset();
}

QString ImageCompressorView::_quality_label(int value)
{
    // Tested from the top down, so the first limit reached wins: 85 misses 90, reaches 80 and
    // gives "85  (perda mínima)". As the slider starts at 60, the last text covers 60 to 69.
    const char *hint = value >= 90   ? "visualmente idêntico"
                       : value >= 80 ? "perda mínima"
                       : value >= 70 ? "perda visível"
                                     : "perda alta";
    return QString("%1  (%2)").arg(value).arg(hint);
}

QString ImageCompressorView::_size_label(int value)
{
    return value == 0 ? QString("Sem limite (manter original)") : QString("%1 px").arg(value);
}

void ImageCompressorView::_on_preset_change(int index)
{
    if (index < 0 || index >= static_cast<int>(image_optimizer::PRESETS.size()))
        return;
    const auto &preset = image_optimizer::PRESETS[static_cast<size_t>(index)];
    // The custom preset leaves the sliders and the format as they are, for the user to set.
    if (preset.custom)
        return;
    quality_slider_->setValue(preset.quality);
    // setValue() emits valueChanged only when the value differs. If the slider already stands at
    // the preset's value, as a limit of 0 does at start-up, no signal comes, so both labels are
    // also set directly.
    quality_value_->setText(_quality_label(preset.quality));
    size_slider_->setValue(preset.max_side);
    size_value_->setText(_size_label(preset.max_side));
    const int format_index = format_->findData(preset.format);
    // findData() gives -1 for a format the box does not offer; the current choice then stays.
    if (format_index >= 0)
        format_->setCurrentIndex(format_index);
}

QString ImageCompressorView::_format_value() const
{
    return format_->currentData().toString();
}

void ImageCompressorView::_add_files(const QStringList &paths)
{
    // The dialog can list all files and a drop can bring anything, so the type is checked here.
    // files_ grows within the loop, so a path repeated in one call is added once; paths are
    // compared as strings.
    for (const QString &path : paths)
        if (image_optimizer::is_supported(path) && !files_.contains(path))
            files_ << path;
    list_->set_files(files_);
}

void ImageCompressorView::_remove_file(const QString &path)
{
    files_.removeAll(path);
    list_->set_files(files_);
}

void ImageCompressorView::_clear_files()
{
    files_.clear();
    list_->set_files(files_);
    status_->show_status(QString());
    open_->hide();
}

void ImageCompressorView::_compress()
{
    if (files_.isEmpty()) {
        status_->show_status("Adicione imagens primeiro.", "orange");
        return;
    }
    // Disabled before the batch starts, so a second click cannot start another one on top of it.
    compress_->setEnabled(false);
    compress_->setText("⏳  Processando...");
    open_->hide();

    // The settings are read from the widgets here, at the click; moving a slider later does not
    // alter this batch.
    optimizer_->optimize(
        files_, quality_slider_->value(), _format_value(), size_slider_->value(),
        [this](const QString &text) {
            ui::post(this, [text](ImageCompressorView *v) { v->status_->show_status(text, "gray"); });
        },
        [this](const std::vector<image_optimizer::Result> &results) {
            // History and the status bus are told outside the posted call: a batch that finishes
            // while the screen is closing is still recorded, though its queued update is dropped.
            for (const auto &r : results)
                history::add(TOOL_NAME, r.dst, QFileInfo(r.dst).fileName());
            status_bus::publish(QString("✓ %1 imagem(ns) comprimida(s)").arg(results.size()), status_bus::GREEN);
            ui::post(this, [results](ImageCompressorView *v) { v->_on_done(results); });
        },
        [this](const QString &message) {
            // A failed batch gives the button back too, or no further batch could be started from
            // this screen.
            ui::post(this, [message](ImageCompressorView *v) {
                v->status_->show_status("Erro: " + message, "red");
                v->_restore_button();
            });
        });
}

void ImageCompressorView::_on_done(const std::vector<image_optimizer::Result> &results)
{
    std::int64_t before = 0, after = 0;
    for (const auto &r : results) {
        before += r.original_size;
        after += r.new_size;
    }
    // 4000 bytes reduced to 1000 give 100 * (1 - 0.25) = 75.0. Output larger than its input gives
    // a negative figure: 100 to 120 is -20.0. A total of 0 would mean dividing by zero and is
    // shown as 0.0.
    const double reduction = before > 0 ? 100.0 * (1.0 - static_cast<double>(after) / static_cast<double>(before)) : 0.0;
    status_->show_status(QString("✓ %1 imagem(ns)\n%2 → %3\nRedução: %4%")
                             .arg(results.size())
                             .arg(format::fmt_bytes(before), format::fmt_bytes(after))
                             .arg(reduction, 0, 'f', 1),
                         "green");
    if (!results.empty()) {
        // Holds the first output's file path, not its folder; _open_folder() passes it on to be
        // shown in the file manager. front() relies on the check above, as an empty batch has no
        // first result.
        last_output_dir_ = results.front().dst;
        open_->show();
    }
    _restore_button();
}

void ImageCompressorView::_restore_button()
{
    compress_->setText(COMPRESS_TEXT);
    compress_->setEnabled(true);
}

void ImageCompressorView::_open_folder()
{
    // The output may have been moved or deleted since the batch; the click then does nothing.
    if (!last_output_dir_.isEmpty() && QFileInfo::exists(last_output_dir_))
        ui_utils::reveal_in_explorer(last_output_dir_);
}
