/*
 * Builds a two-column screen, settings on the left and two previews on the right, and drives a
 * background-removal engine from it. A selection, dropped or picked in a dialog, ends in
 * _set_files, which stores it in files_ and asks the engine for a preview of the first image.
 * _process then hands files_, the mode and the tolerance to the engine with three callbacks.
 * Engine callbacks change widgets only inside ui::post lambdas, which receive the view as a
 * parameter. The button state set by _process is undone by _restore_button on both success and
 * failure.
 */
#include "ui/bg_remover_view.h"

#include "tools/status_bus.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/file_drop.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/image_preview.h"
#include "ui/widgets/status_line.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

namespace {

const theme::Pair PREVIEW_BACKGROUND{QColor("#E8E8E8"), QColor("#2A2A2A")};
// Shared by the constructor and _restore_button, so the button gets back exactly the label it
// started with after a run.
const char *PROCESS_TEXT = "✂️  Remover fundo";
const char *HINT_PHOTO = "IA recorta pessoas, produtos e objetos de fotos.";
const char *HINT_LOGO =
    "Remove a cor lisa do fundo, preservando textos e áreas internas da mesma cor. Ideal pra logos e desenhos.";

} // namespace

BgRemoverView::BgRemoverView(QWidget *parent, Navigate navigate)
    : View(parent), navigate_(std::move(navigate)), engine_(std::make_unique<BgRemover>())
{
    // Stored in a member that the click handler reads at click time, so replacing it after
    // construction takes effect.
    choose_files = [](QWidget *owner) {
        return QFileDialog::getOpenFileNames(owner, "Escolher imagens", QString(),
                                             "Imagens (*.png *.jpg *.jpeg *.webp *.bmp);;Todos (*)");
    };
    install_component = [](QWidget *owner, const QString &id, std::function<void()> on_success) {
        ui_utils::install_component_modal(owner, id, std::move(on_success));
    };

    // Uses the member navigate_, because the parameter of nearly the same name was moved from in
    // the initialiser list.
    QHBoxLayout *columns = tool_screen_layout(this, "✂️ Remover Fundo",
                                              "Remove o fundo de fotos automaticamente — gera PNG transparente", navigate_);

    const auto column = widgets::settings_column("Imagens", 280, this);
    QFrame *left = column.panel;
    QVBoxLayout *form = column.form;

    // Qt always has drag and drop, so the zone always invites a drop.
    drop_ = new widgets::DropZone("📥  Arraste imagens aqui\nou clique para escolher", 100, left);
    form->addWidget(drop_);
    selection_ = widgets::muted_label("Nenhuma imagem", 11, left);
    selection_->setWordWrap(true);
    form->addWidget(selection_);
    form->addWidget(widgets::separator(left));

    form->addWidget(widgets::field_label("Tipo de imagem", left, 12, true));
    auto *segments = new QHBoxLayout;
    segments->setSpacing(0);
    // The order is fixed: index 0 is photo and 1 is logo. The click handler's i == 1, _set_mode
    // and the photo_button and logo_button accessors rely on it.
    const QString modes[] = {"📷 Foto (IA)", "🎨 Logo / desenho"};
    for (int i = 0; i < 2; ++i) {
        mode_buttons_[i] = new QPushButton(modes[i], left);
        mode_buttons_[i]->setFixedHeight(32);
        mode_buttons_[i]->setCursor(Qt::PointingHandCursor);
        // i is captured by value, so each button keeps its own index after the loop has moved on.
        connect(mode_buttons_[i], &QPushButton::clicked, this, [this, i] { _set_mode(i == 1); });
        segments->addWidget(mode_buttons_[i], 1);
    }
    form->addLayout(segments);
    hint_ = widgets::muted_label(HINT_PHOTO, 10, left);
    hint_->setWordWrap(true);
    form->addWidget(hint_);

    // One wrapper holds the label and the slider, so _set_mode can show or hide both with a single
    // call.
    tolerance_row_ = new QWidget(left);
    auto *tolerance_layout = new QVBoxLayout(tolerance_row_);
    tolerance_layout->setContentsMargins(0, 0, 0, 0);
    tolerance_layout->setSpacing(4);
    // Written out by hand because valueChanged is connected only further down. It must agree with
    // the starting value given to the slider below.
    tolerance_value_ = widgets::field_label("Tolerância: 30", tolerance_row_, 11);
    tolerance_layout->addWidget(tolerance_value_);
    // 14 steps of 5 between 10 and 80: the slider counts steps.
    tolerance_ = new QSlider(Qt::Horizontal, tolerance_row_);
    tolerance_->setAccessibleName("Tolerância");
    tolerance_->setRange(0, (bg_remover::MAX_TOLERANCE - bg_remover::MIN_TOLERANCE) / bg_remover::TOLERANCE_STEP);
    // Converts a tolerance to a step: (30 - 10) / 5 = 4. _tolerance() turns 4 back into 10 + 4 * 5
    // = 30.
    tolerance_->setValue((30 - bg_remover::MIN_TOLERANCE) / bg_remover::TOLERANCE_STEP);
    tolerance_layout->addWidget(tolerance_);
    form->addWidget(tolerance_row_);
    form->addWidget(widgets::separator(left));

    process_ = new QPushButton(PROCESS_TEXT, left);
    process_->setFixedHeight(42);
    process_->setFont(theme::font(14, true));
    process_->setCursor(Qt::PointingHandCursor);
    form->addWidget(process_);
    status_ = new StatusLine(left, 11);
    status_->setWordWrap(true);
    form->addWidget(status_);
    auto *tip = widgets::muted_label("💡 Os arquivos são salvos na mesma pasta com sufixo '_sem_fundo.png'. "
                                     "Na primeira vez, baixa o modelo de IA (~170 MB).",
                                     10, left);
    tip->setWordWrap(true);
    form->addWidget(tip);
    open_ = widgets::outlined_button("📂  Abrir pasta", left);
    open_->setFixedHeight(32);
    // Stays hidden until on_done has stored an output path for it to reveal.
    open_->hide();
    form->addWidget(open_);
    form->addStretch(1);
    columns->addWidget(column.scroll, 1);

    auto *right = widgets::panel(this);
    auto *grid = new QGridLayout(right);
    grid->setContentsMargins(14, 14, 14, 14);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    const QString headings[] = {"Original", "Sem fundo"};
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

    connect(drop_, &widgets::DropZone::files_dropped, this, &BgRemoverView::_on_drop);
    // A cancelled dialog gives an empty list and leaves the current selection alone. An unset
    // choose_files is treated the same way, since calling an empty std::function would throw.
    connect(drop_, &widgets::DropZone::clicked, this, [this] {
        const QStringList chosen = choose_files ? choose_files(this) : QStringList();
        if (!chosen.isEmpty())
            _set_files(chosen);
    });
    connect(tolerance_, &QSlider::valueChanged, this,
            [this] { tolerance_value_->setText(QString("Tolerância: %1").arg(_tolerance())); });
    connect(process_, &QPushButton::clicked, this, &BgRemoverView::_process);
    connect(open_, &QPushButton::clicked, this, &BgRemoverView::_open_folder);
    // Comes last because it touches the hint, the tolerance row and both mode buttons. It brings
    // them in line with photo mode, so the tolerance row starts hidden.
    _set_mode(false);
}

BgRemoverView::~BgRemoverView()
{
    // The engine's callbacks capture this. Members are destroyed in reverse order of declaration,
    // so without the reset files_ and last_output_ would go before engine_. Resetting here
    // destroys the engine while the whole view still exists.
    engine_.reset();
}

// Maps the slider's step to the real tolerance: step 0 gives 10, step 14 gives 80. Code that needs
// the tolerance must call this and not read the slider's value directly.
int BgRemoverView::_tolerance() const
{
    return bg_remover::MIN_TOLERANCE + tolerance_->value() * bg_remover::TOLERANCE_STEP;
}

void BgRemoverView::_set_mode(bool logo)
{
    logo_ = logo;
    hint_->setText(logo ? HINT_LOGO : HINT_PHOTO);
    tolerance_row_->setVisible(logo);
    // The chosen segment is filled, the other outlined.
    for (int i = 0; i < 2; ++i)
        widgets::set_style_property(mode_buttons_[i], "role", (i == 1) == logo ? QString() : QString("outlined"));
}

// Keeps only the paths that image_files accepts. If none is left, the earlier selection and its
// previews stay as they were and only the status changes.
void BgRemoverView::_on_drop(const QStringList &paths)
{
    const QStringList images = bg_remover::image_files(paths);
    if (images.isEmpty()) {
        status_->show_status("Solte arquivos de imagem (PNG, JPG, WEBP...).", "orange");
        return;
    }
    _set_files(images);
}

// Replaces the earlier selection, never adds to it. Both previews and the status are cleared
// first, so nothing from the old selection is shown beside the new one.
void BgRemoverView::_set_files(const QStringList &paths)
{
    files_ = paths;
    selection_->setText(paths.size() == 1 ? QFileInfo(paths.first()).fileName()
                                          : QString("%1 imagens selecionadas").arg(paths.size()));
    // A selection reads in the normal text colour, not gray.
    widgets::set_style_property(selection_, "role", QString());
    source_preview_->clear();
    result_preview_->clear();
    status_->show_status(QString());
    if (paths.isEmpty())
        return;
    // A copy, because the callbacks below may run after this call has returned and need the path
    // to compare with.
    const QString first = paths.first();
    engine_->open_preview(first, [this, first](const QImage &small) {
        // The preview may arrive after another selection was made. If A was chosen and then B, the
        // picture of A finds B at the front of files_ and is dropped.
        ui::post(this, [first, small](BgRemoverView *v) {
            if (!v->files_.isEmpty() && v->files_.first() == first)
                v->source_preview_->set_image(small);
        });
    });
}

// Undoes the three changes _process makes to the flag, the label and the enabled state. Each way a
// run can end has to reach it, or the button stays disabled.
void BgRemoverView::_restore_button()
{
    busy_ = false;
    process_->setText(PROCESS_TEXT);
    process_->setEnabled(true);
}

void BgRemoverView::_process()
{
    if (files_.isEmpty()) {
        status_->show_status("Escolha imagens primeiro.", "orange");
        return;
    }
    // Set only after the empty check, so an early return cannot leave the screen busy. The
    // disabled button keeps a second click from starting another run.
    busy_ = true;
    process_->setEnabled(false);
    process_->setText("⏳  Processando...");
    // last_output_ still belongs to the previous run. Only on_done shows the button again, so it
    // stays hidden after an error.
    open_->hide();
    // Read once at the start: switching the mode during a run affects the next one only.
    const auto mode = logo_ ? BgRemover::Mode::Logo : BgRemover::Mode::Photo;

    BgRemover::Callbacks cb;
    cb.on_status = [this](const QString &text) {
        status_bus::publish("Remover Fundo: " + text, "gray");
        ui::post(this, [text](BgRemoverView *v) { v->status_->show_status(text, "gray"); });
    };
    cb.on_done = [this](const QStringList &written, const QImage &first_result) {
        // Prepared before posting, so the posted lambda only has to set a finished image.
        const QImage small = bg_remover::preview(first_result);
        // value(0) gives an empty string when nothing was written, where first() would need a
        // non-empty list. _open_folder ignores an empty path.
        const QString first_output = written.value(0);
        const QString text = QString("✓ %1 imagem(ns) processada(s)!").arg(written.size());
        status_bus::publish("Remover Fundo: " + text, "green");
        ui::post(this, [first_output, small, text](BgRemoverView *v) {
            v->last_output_ = first_output;
            v->result_preview_->set_image(small);
            v->status_->show_status(text, "green");
            v->_restore_button();
            v->open_->show();
        });
    };
    // Tries three answers in order: offer the missing component, let maybe_offer_fix deal with the
    // message, or show it in red. The button is restored before any of them because the first two
    // return early.
    cb.on_error = [this](const QString &message) {
        ui::post(this, [message](BgRemoverView *v) {
            v->_restore_button();
            // An empty optional never equals one that holds a value, so a message naming no
            // component, or a different one, falls through to the next check.
            if (error_text::component_id(message) == std::optional<QString>(bg_remover::COMPONENT_ID)) {
                v->_offer_download();
                return;
            }
            if (ui_utils::maybe_offer_fix(v, message))
                return;
            v->status_->show_status("Erro: " + ui_utils::friendly_error(message), "red");
        });
    };
    engine_->process(files_, mode, _tolerance(), std::move(cb));
}

// Only installs the component. The run that failed is not repeated; the success message asks the
// user to click again.
void BgRemoverView::_offer_download()
{
    status_->show_status("Remover Fundo por IA precisa de um componente (~300 MB). Baixando...", "orange");
    // on_success already comes on the interface thread, but later: the
    // screen may be gone by then.
    QPointer<BgRemoverView> self(this);
    if (install_component)
        install_component(this, bg_remover::COMPONENT_ID, [self] {
            if (self)
                self->status_->show_status("✓ Componente instalado! Clique em 'Remover fundo' de novo.", "green");
        });
}

void BgRemoverView::_open_folder()
{
    // The path is empty before the first successful run, and the file may have been moved or
    // deleted since. In both cases the click does nothing.
    if (!last_output_.isEmpty() && QFileInfo::exists(last_output_))
        ui_utils::reveal_in_explorer(last_output_);
}
