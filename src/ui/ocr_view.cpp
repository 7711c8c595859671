/*
 * Turns an image picked from disk or pasted from the clipboard into text through a Gemini request.
 * Control runs in two stages: load() fills image_ and the preview, then _extract() sends image_
 * with the stored key and writes the answer into the result box. The stages keep separate engines
 * and separate state: load_generation_ lets the newest load win, while busy_ refuses a second
 * request during a running one. Worker callbacks touch the screen's fields and widgets inside
 * ui::post, so those change on the interface thread.
 */
#include "ui/ocr_view.h"

#include "tools/config.h"
#include "tools/ocr.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/header.h"
#include "ui/widgets/image_preview.h"
#include "ui/widgets/result_panel.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QString START_TEXT = "📝  Extrair texto";
const QString NO_CLIPBOARD_IMAGE =
    "Nenhuma imagem na área de transferência. Tire um print com Win+Shift+S primeiro.";

} // namespace

OCRView::OCRView(QWidget *parent)
    : View(parent), loader_(std::make_unique<OcrExtractor>()), extractor_(std::make_unique<OcrExtractor>())
{
    // The click handler below reads this member at click time, so a replacement set after
    // construction still takes effect.
    choose_image = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Escolher imagem", QString(),
                                            "Imagens (*.png *.jpg *.jpeg *.webp *.bmp *.tiff);;Todos (*.*)");
    };

    QHBoxLayout *columns = tool_screen_layout(this, "📝 OCR — Imagem para Texto",
                                              "Extraia texto de prints, fotos e documentos escaneados com IA", {});
    // The header is made inside tool_screen_layout, which hands back just the columns, so it has
    // to be looked up among this screen's children.
    if (auto *header = findChild<ToolHeader *>())
        header->back_button()->hide();

    auto *left = widgets::panel(this);
    auto *layout = new QVBoxLayout(left);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    auto *buttons = new QHBoxLayout;
    choose_ = new QPushButton("📁 Escolher imagem", left);
    choose_->setFixedHeight(34);
    connect(choose_, &QPushButton::clicked, this, [this] {
        const QString picked = choose_image(this);
        if (!picked.isEmpty())
            open_image(picked);
    });
    buttons->addWidget(choose_, 1);
    paste_ = widgets::outlined_button("📋 Colar print", left);
    paste_->setFixedSize(120, 34);
    connect(paste_, &QPushButton::clicked, this, &OCRView::_paste);
    buttons->addWidget(paste_);
    layout->addLayout(buttons);

    preview_ = new widgets::ImagePreview({QColor("#E8E8E8"), QColor("#1A1A1A")}, 10,
                                         "Escolha uma imagem ou tire um print\n(Win+Shift+S) e clique em Colar", left);
    layout->addWidget(preview_, 1);

    start_ = new QPushButton(START_TEXT, left);
    start_->setFixedHeight(42);
    start_->setFont(theme::font(14, true));
    connect(start_, &QPushButton::clicked, this, &OCRView::_extract);
    layout->addWidget(start_);
    status_ = new StatusLine(left, 11);
    status_->setMaximumWidth(320);
    layout->addWidget(status_);
    columns->addWidget(left, 1);

    const widgets::ResultPanel result = widgets::result_panel("Texto extraído", this);
    result_ = result.text;
    copy_ = result.copy;
    columns->addWidget(result.frame, 1);
}

// Defined here because the header only forward-declares OcrExtractor, and unique_ptr needs the
// complete type to delete it.
OCRView::~OCRView() = default;

// Shared by files and pasted images: the job picks the loader_ call, this method supplies both
// callbacks, and from_clipboard selects only the failure text. With two quick loads numbered 1 and
// 2, the report of 1 finds load_generation_ at 2 and returns; loading_ stays true until 2 reports.
void OCRView::load(const std::function<void(OcrExtractor &, std::function<void(const QImage &, const QImage &)>,
                                            std::function<void(const QString &)>)> &job,
                   bool from_clipboard)
{
    const int generation = ++load_generation_;
    loading_ = true;
    // Every callback comes on the worker thread; it hops to this screen, where
    // only the latest load counts.
    job(
        *loader_,
        [this, generation](const QImage &rgb, const QImage &small) {
            ui::post(this, [generation, rgb, small](OCRView *v) {
                // Compared here and not in the worker callback, since a newer load may start
                // between the post and this call, and the counter is a plain int of the interface
                // thread.
                if (v->load_generation_ != generation)
                    return;
                v->loading_ = false;
                // The first image is what _extract() sends later; the second serves the preview
                // alone.
                v->image_ = rgb;
                v->preview_->set_image(small);
                v->status_->show_status({}, "gray");
            });
        },
        [this, generation, from_clipboard](const QString &message) {
            ui::post(this, [generation, message, from_clipboard](OCRView *v) {
                if (v->load_generation_ != generation)
                    return;
                v->loading_ = false;
                // The earlier image, if any, stays.
                if (from_clipboard)
                    v->status_->show_status(NO_CLIPBOARD_IMAGE, "orange");
                else
                    v->status_->show_status("Erro: " + ui_utils::clean_error(message), "red");
            });
        });
}

void OCRView::open_image(const QString &path)
{
    load([path](OcrExtractor &x, auto done, auto error) { x.open(path, std::move(done), std::move(error)); }, false);
}

// Tries image data first, then a copied file, so both a screenshot and an image file copied in a
// file manager work.
void OCRView::_paste()
{
    const QMimeData *mime = QApplication::clipboard()->mimeData();
    if (mime && mime->hasImage()) {
        const QImage image = qvariant_cast<QImage>(mime->imageData());
        // A clipboard can announce an image and still convert to a null one; the file lookup below
        // then gets its turn.
        if (!image.isNull()) {
            load([image](OcrExtractor &x, auto done, auto error) { x.adopt(image, std::move(done), std::move(error)); },
                 true);
            return;
        }
    }
    const QString file = ocr::first_file(mime);
    if (file.isEmpty()) {
        status_->show_status(NO_CLIPBOARD_IMAGE, "orange");
        return;
    }
    // Passing true means a copied file that fails to open shows the clipboard hint, not the error
    // text.
    load([file](OcrExtractor &x, auto done, auto error) { x.open(file, std::move(done), std::move(error)); }, true);
}

// The three checks return before busy_ is set, so a refused click leaves the button usable.
void OCRView::_extract()
{
    if (busy_)
        return;
    if (image_.isNull()) {
        status_->show_status("Escolha ou cole uma imagem primeiro.", "orange");
        return;
    }
    // Read at each click, so a key saved meanwhile counts at once; a key of blanks alone is
    // treated as missing.
    const QString key = config::get(settings::GEMINI_API_KEY).trimmed();
    if (key.isEmpty()) {
        status_->show_status("Configure a API key em ⚙️ Configurações.", "orange");
        return;
    }
    // From here the screen stays locked until the success or the error callback reaches finish();
    // progress reports leave it locked.
    busy_ = true;
    start_->setText("⏳  Extraindo...");
    start_->setEnabled(false);
    result_->clear();

    // Every callback comes on the worker thread; it hops to this screen.
    extractor_->extract(
        key, image_,
        [this](const QString &text) {
            status_bus::publish("OCR: " + text);
            ui::post(this, [text](OCRView *v) { v->status_->show_status(text, "gray"); });
        },
        [this](const QString &text) {
            ui::post(this, [text](OCRView *v) {
                v->result_->setPlainText(text);
                v->status_->show_status("✓ Texto extraído!", "green");
                v->finish();
            });
        },
        [this](const QString &message) {
            ui::post(this, [message](OCRView *v) {
                v->finish();
                v->status_->show_status("Erro: " + gemini_client::friendly_error(ui_utils::clean_error(message)),
                                        "red");
            });
        });
}

// Undoes the lock set in _extract() after success and failure alike. The result box was emptied at
// the start, so it stays empty after a failure.
void OCRView::finish()
{
    busy_ = false;
    start_->setText(START_TEXT);
    start_->setEnabled(true);
}
