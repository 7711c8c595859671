/*
 * Builds a screen that changes the colours of one image and saves the outcome as a new file.
 * Choosing an image stores its path in input_ and loads a preview; applying hands that path and
 * the current settings to engine_; saving writes the full-size result_ kept from the last apply.
 * The engine answers through callbacks, which use ui::post to get back to the view before touching
 * widgets. Since an answer can come late, load and apply answers carry the path they were started
 * with and compare it with input_. The order is therefore choose, apply, save, and a new choice
 * discards the previous result.
 */
#include "ui/image_recolor_view.h"

#include "tools/history.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/color_swatch.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/image_preview.h"
#include "ui/widgets/status_line.h"

#include <QColorDialog>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

namespace {

using widgets::field_label;
using widgets::separator;

const char *TOOL_NAME = "Recolorir Imagem";
const theme::Pair PREVIEW_BACKGROUND{QColor("#E8E8E8"), QColor("#3A3A3A")};

} // namespace

// Sets the default dialogs, lays out the settings and the two previews, then fills in the colours
// and connects the signals. The connections come last, so filling the widgets does not run the
// handlers of the mode list or the slider.
ImageRecolorView::ImageRecolorView(QWidget *parent, Navigate navigate)
    : View(parent), navigate_(std::move(navigate)), engine_(std::make_unique<ImageRecolor>())
{
    // The three dialogs are held as replaceable functions. An empty path or an invalid colour
    // means the user cancelled, and the callers below treat an unset function the same way.
    choose_image = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Escolher imagem", QString(),
                                            "Imagens (*.png *.jpg *.jpeg *.bmp *.webp *.tiff);;Todos os arquivos (*)");
    };
    choose_color = [](QWidget *owner, const QColor &initial, const QString &title) {
        return QColorDialog::getColor(initial, owner, title);
    };
    choose_save_path = [](QWidget *owner, const QString &suggested) {
        return widgets::ask_save_path(owner, "Salvar como", suggested, "PNG (*.png);;JPEG (*.jpg);;WebP (*.webp)", "png");
    };

    // Uses the member navigate_, because the parameter navigate has already been moved from in the
    // initialiser list.
    QHBoxLayout *columns = tool_screen_layout(this, "Recolorir Imagem", "Mude a cor de PNGs e ícones — tinta, substituir cor ou inverter", navigate_);

    // Left: the settings.
    const auto column = widgets::settings_column("Configurações", 290, this);
    QFrame *left = column.panel;
    QVBoxLayout *form = column.form;

    form->addWidget(field_label("Imagem:", left));
    file_label_ = widgets::muted_label("Nenhuma selecionada", 11, left);
    file_label_->setWordWrap(true);
    form->addWidget(file_label_);
    choose_ = new QPushButton("Escolher imagem", left);
    choose_->setFixedHeight(34);
    choose_->setCursor(Qt::PointingHandCursor);
    form->addWidget(choose_);
    form->addWidget(separator(left));

    form->addWidget(field_label("Modo:", left));
    mode_ = new widgets::ElidedComboBox(left);
    // The label is what the user reads; the mode goes in as item data, which _mode() reads back.
    // Labels can thus be reworded without changing what the engine receives.
    for (const auto &m : image_recolor::MODES)
        mode_->addItem(m.label, m.mode);
    mode_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    mode_->setMinimumContentsLength(12);
    form->addWidget(mode_);

    form->addWidget(field_label("Cor de destino:", left));
    auto *target_row = new QHBoxLayout;
    target_swatch_ = new widgets::ColorSwatch(target_, QSize(40, 32), left);
    // The swatches show only their colour.
    target_swatch_->setAccessibleName("Escolher a cor de destino");
    target_code_ = new QLabel(left);
    target_code_->setFont(theme::font(12, true));
    target_row->addWidget(target_swatch_);
    target_row->addWidget(target_code_, 1);
    form->addLayout(target_row);

    form->addWidget(widgets::muted_label("Atalhos:", 10, left));
    auto *shortcuts = new QHBoxLayout;
    shortcuts->setSpacing(6);
    for (const auto &s : image_recolor::COLOR_SHORTCUTS) {
        const QColor colour = image_recolor::hex_to_rgb(s.hex);
        auto *swatch = new widgets::ColorSwatch(colour, QSize(22, 22), left);
        swatch->setToolTip(s.label);
        swatch->setAccessibleName(s.label);
        swatch->setObjectName("shortcut_" + s.label);
        // The colour is captured by value, since the loop variable is gone by the time the swatch
        // is clicked.
        connect(swatch, &QPushButton::clicked, this, [this, colour] { _set_target(colour); });
        shortcuts->addWidget(swatch);
    }
    shortcuts->addStretch(1);
    form->addLayout(shortcuts);
    form->addWidget(separator(left));

    apply_ = new QPushButton("🎨  Aplicar", left);
    apply_->setFixedHeight(42);
    apply_->setFont(theme::font(14, true));
    apply_->setCursor(Qt::PointingHandCursor);
    form->addWidget(apply_);
    save_ = widgets::outlined_button("💾  Salvar como...", left);
    save_->setFixedHeight(32);
    form->addWidget(save_);
    open_ = widgets::outlined_button("📂  Abrir pasta", left);
    open_->setFixedHeight(32);
    open_->hide();
    form->addWidget(open_);
    status_ = new StatusLine(left, 11);
    form->addWidget(status_);

    // The replace mode's own settings, shown only in that mode.
    replace_group_ = new QWidget(left);
    auto *replace = new QVBoxLayout(replace_group_);
    replace->setContentsMargins(0, 0, 0, 0);
    replace->setSpacing(6);
    replace->addWidget(separator(replace_group_));
    replace->addWidget(field_label("Cor a substituir:", replace_group_));
    auto *source_row = new QHBoxLayout;
    source_swatch_ = new widgets::ColorSwatch(source_, QSize(40, 32), replace_group_);
    source_swatch_->setAccessibleName("Escolher a cor a substituir");
    source_code_ = new QLabel(replace_group_);
    source_code_->setFont(theme::font(12, true));
    source_row->addWidget(source_swatch_);
    source_row->addWidget(source_code_, 1);
    replace->addLayout(source_row);
    auto *tolerance_caption = field_label("Tolerância:", replace_group_);
    replace->addWidget(tolerance_caption);
    // The slider's valueChanged is connected further down, so this first text has to be set by
    // hand. Its 10 must match the setValue(10) below, or the label would disagree with the slider
    // until it is moved.
    tolerance_value_ = widgets::muted_label(image_recolor::tolerance_label(10), 11, replace_group_);
    replace->addWidget(tolerance_value_);
    tolerance_ = new QSlider(Qt::Horizontal, replace_group_);
    tolerance_caption->setBuddy(tolerance_);
    tolerance_->setRange(0, 50);
    tolerance_->setValue(10);
    replace->addWidget(tolerance_);
    replace_group_->hide();
    form->addWidget(replace_group_);
    form->addStretch(1);
    columns->addWidget(column.scroll, 1);

    // Right: source and result side by side.
    auto *right = widgets::panel(this);
    auto *grid = new QGridLayout(right);
    grid->setContentsMargins(14, 14, 14, 14);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    const QString headings[] = {"Original", "Resultado"};
    // Column 0 becomes source_preview_ and column 1 result_preview_, in the same order as the
    // headings.
    for (int c = 0; c < 2; ++c) {
        auto *heading = new QLabel(headings[c], right);
        heading->setFont(theme::font(12, true));
        heading->setAlignment(Qt::AlignCenter);
        grid->addWidget(heading, 0, c);
        auto *box = new widgets::ImagePreview(PREVIEW_BACKGROUND, 10, "—", right);
        box->setMinimumSize(200, 200);
        grid->addWidget(box, 1, c);
        grid->setColumnStretch(c, 1);
        (c == 0 ? source_preview_ : result_preview_) = box;
    }
    grid->setRowStretch(1, 1);
    columns->addWidget(right, 2);

    // The code labels were created empty; passing the members through their own setters writes the
    // hex text and keeps swatch, label and stored colour in step.
    _set_target(target_);
    _set_source(source_);

    connect(choose_, &QPushButton::clicked, this, [this] {
        const QString path = choose_image ? choose_image(this) : QString();
        if (!path.isEmpty())
            _set_input(path);
    });
    // Filling the list selected its first entry before this connection existed, so at start the
    // visibility comes from the hide() above and not from this handler.
    connect(mode_, &QComboBox::currentIndexChanged, this,
            [this] { replace_group_->setVisible(_mode() == image_recolor::MODE_REPLACE); });
    connect(target_swatch_, &QPushButton::clicked, this, [this] {
        // QColorDialog returns an invalid colour on cancel, so the current target stays untouched.
        const QColor c = choose_color ? choose_color(this, target_, "Escolher cor destino") : QColor();
        if (c.isValid())
            _set_target(c);
    });
    connect(source_swatch_, &QPushButton::clicked, this, [this] {
        const QColor c = choose_color ? choose_color(this, source_, "Escolher cor origem") : QColor();
        if (c.isValid())
            _set_source(c);
    });
    connect(tolerance_, &QSlider::valueChanged, this,
            [this](int v) { tolerance_value_->setText(image_recolor::tolerance_label(v)); });
    connect(apply_, &QPushButton::clicked, this, &ImageRecolorView::_process);
    connect(save_, &QPushButton::clicked, this, &ImageRecolorView::_save_as);
    connect(open_, &QPushButton::clicked, this, &ImageRecolorView::_open_folder);
}

ImageRecolorView::~ImageRecolorView()
{
    // Releases the engine while the widgets and the other members still exist, because its
    // callbacks hold a pointer to this view.
    engine_.reset();
}

QString ImageRecolorView::_mode() const
{
    return mode_->currentData().toString();
}

void ImageRecolorView::_set_target(const QColor &colour)
{
    // Rebuilding from red, green and blue drops any alpha: a colour with alpha 128 is stored with
    // 255. The new value is complete before the assignment, so passing target_ itself, as the
    // constructor does, works.
    target_ = QColor(colour.red(), colour.green(), colour.blue());
    target_swatch_->set_colour(target_);
    target_code_->setText(image_recolor::color_to_hex(target_).toUpper());
}

void ImageRecolorView::_set_source(const QColor &colour)
{
    source_ = QColor(colour.red(), colour.green(), colour.blue());
    source_swatch_->set_colour(source_);
    source_code_->setText(image_recolor::color_to_hex(source_).toUpper());
}

// Locks the three buttons that start engine work or change the input, so one operation runs at a
// time from the screen. The mode, colour and tolerance controls stay enabled; changing them
// neither recomputes nor discards the result already held.
void ImageRecolorView::_set_busy(bool busy)
{
    busy_ = busy;
    apply_->setEnabled(!busy);
    save_->setEnabled(!busy);
    choose_->setEnabled(!busy);
}

// Makes path the current input and forgets everything tied to the previous one. Clearing result_
// and result_input_ makes _save_as() refuse until the new image has been processed. An image that
// fails to open still remains in input_.
void ImageRecolorView::_set_input(const QString &path)
{
    input_ = path;
    result_ = QImage();
    result_input_.clear();
    file_label_->setText(QFileInfo(path).fileName());
    // The chosen name reads in the normal text colour, not gray.
    widgets::set_style_property(file_label_, "role", QString());
    status_->show_status(QString());
    source_preview_->clear();
    result_preview_->clear();
    _set_busy(true);
    engine_->open_async(
        path,
        [this, path](const QImage &image) {
            // The reduced copy is made here, before posting, so the posted function only has to
            // hand a small image to the widget.
            const QImage small = image_recolor::preview(image);
            ui::post(this, [path, small](ImageRecolorView *v) {
                v->_set_busy(false);
                if (v->input_ == path)
                    v->source_preview_->set_image(small);
            });
        },
        [this, path](const QString &message) {
            ui::post(this, [path, message](ImageRecolorView *v) {
                v->_set_busy(false);
                if (v->input_ == path)
                    v->status_->show_status("Erro abrindo imagem: " + message, "red");
            });
        });
}

// Starts a recolour of the current input with the settings as they stand now. The file path is
// passed, not an earlier result, so applying twice does not stack: red and then blue gives the
// original recoloured blue.
void ImageRecolorView::_process()
{
    if (input_.isEmpty()) {
        status_->show_status("Escolha uma imagem primeiro.", "orange");
        return;
    }
    const QString path = input_;
    _set_busy(true);
    status_->show_status("Processando...", "gray");
    engine_->process_async(
        path, _mode(), target_, source_, tolerance_->value(),
        [this, path](const QImage &result) {
            const QImage small = image_recolor::preview(result);
            ui::post(this, [path, result, small](ImageRecolorView *v) {
                v->_set_busy(false);
                // The buttons come back in either case, but a result for an input that is no
                // longer current is dropped; keeping it would show and offer the wrong picture.
                if (v->input_ != path)
                    return;
                // The full-size image is kept for saving, along with the path it came from; the
                // preview copy is for display only.
                v->result_ = result;
                v->result_input_ = path;
                v->result_preview_->set_image(small);
                v->status_->show_status("✓ Preview gerado. Clique em Salvar como...", "green");
            });
        },
        [this, path](const QString &message) {
            ui::post(this, [path, message](ImageRecolorView *v) {
                v->_set_busy(false);
                if (v->input_ == path)
                    v->status_->show_status("Erro: " + message, "red");
            });
        });
}

void ImageRecolorView::_save_as()
{
    // The path check matters as well as the null check: it ties the result to the image now
    // selected, so the suggested name and the saved pixels belong together.
    if (result_.isNull() || result_input_ != input_) {
        status_->show_status("Processe a imagem primeiro.", "orange");
        return;
    }
    const QFileInfo info(input_);
    // completeBaseName() removes only the last suffix, so /fotos/logo.v2.jpg suggests
    // /fotos/logo.v2_recolorida.png. The distinct name keeps the default from overwriting the
    // original.
    const QString suggested = info.absolutePath() + "/" + info.completeBaseName() + "_recolorida.png";
    const QString path = choose_save_path ? choose_save_path(this, suggested) : QString();
    if (path.isEmpty())
        return;
    _set_busy(true);
    engine_->save_async(
        result_, path,
        [this](const QString &saved) {
            // Only a file that was really written enters the history.
            history::add(TOOL_NAME, saved, QFileInfo(saved).fileName());
            ui::post(this, [saved](ImageRecolorView *v) {
                v->_set_busy(false);
                // Remembered for _open_folder(). The folder button appears with the first
                // successful save and keeps pointing at the latest one, even after another image
                // is chosen.
                v->last_saved_ = saved;
                v->status_->show_status("✓ Salvo: " + QFileInfo(saved).fileName(), "green");
                v->open_->show();
            });
        },
        [this](const QString &message) {
            ui::post(this, [message](ImageRecolorView *v) {
                v->_set_busy(false);
                v->status_->show_status("Erro: " + message, "red");
            });
        });
}

// The file may have been moved or deleted since it was saved, so its existence is tested at the
// moment of the click; if it is gone, nothing happens.
void ImageRecolorView::_open_folder()
{
    if (!last_saved_.isEmpty() && QFileInfo::exists(last_saved_))
        ui_utils::reveal_in_explorer(last_saved_);
}
