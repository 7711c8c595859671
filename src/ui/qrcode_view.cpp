/*
 * Builds a two-column screen that turns a link, a text or Wi-Fi details into a QR image, shows it
 * and writes it to a PNG. The chosen type decides which input page is visible and which payload is
 * built. Generating fills image_, which both the preview and the save step then use, so a save
 * writes the last generated code and not the current inputs. Saving runs through the writer, whose
 * callbacks reach the widgets only through ui::post. The save button stays off until a first image
 * exists.
 */
#include "ui/qrcode_view.h"

#include "tools/error.h"
#include "tools/history.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/image_preview.h"
#include "ui/widgets/status_line.h"

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

using widgets::field_label;

const char *TOOL_NAME = "QR Code";
// The code is read off a white square in both themes.
const theme::Pair PREVIEW_BACKGROUND{QColor(Qt::white), QColor(Qt::white)};

} // namespace

QRCodeView::QRCodeView(QWidget *parent, Navigate navigate)
    : View(parent), navigate_(std::move(navigate)), writer_(std::make_unique<QrCodeWriter>())
{
    // Default dialog; _save reads an empty answer as a cancel, and so would it an unset function.
    choose_save_path = [](QWidget *owner, const QString &suggested) {
        return widgets::ask_save_path(owner, "Salvar QR Code", suggested, "PNG (*.png)", "png");
    };

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(24, 16, 24, 16);
    root->setSpacing(12);
    auto *header = new ToolHeader("🔳 QR Code", "Gere QR Codes de links, textos e redes Wi-Fi", {}, this);
    // This screen is reached from the sidebar and home only; it has no back button.
    header->back_button()->hide();
    root->addWidget(header);

    auto *columns = new QHBoxLayout;
    columns->setSpacing(12);
    root->addLayout(columns, 1);

    // Left: type and inputs.
    auto *left = widgets::panel(this);
    auto *form = new QVBoxLayout(left);
    form->setContentsMargins(16, 14, 16, 14);
    form->setSpacing(6);
    form->addWidget(field_label("Tipo:", left));
    auto *segments = new QHBoxLayout;
    segments->setSpacing(0);
    // The order matters: position 0 is the text type and 1 the Wi-Fi type, the same numbers
    // _set_type, _payload and _generate test.
    const QString types[] = {qr_code::TYPE_TEXT, qr_code::TYPE_WIFI};
    for (int i = 0; i < 2; ++i) {
        type_buttons_[i] = new QPushButton(types[i], left);
        type_buttons_[i]->setFixedHeight(32);
        type_buttons_[i]->setCursor(Qt::PointingHandCursor);
        // The index is captured by value because the loop variable is gone by the time a click
        // arrives.
        connect(type_buttons_[i], &QPushButton::clicked, this, [this, i] { _set_type(i); });
        segments->addWidget(type_buttons_[i], 1);
    }
    form->addLayout(segments);
    form->addSpacing(6);

    text_page_ = new QWidget(left);
    auto *text_layout = new QVBoxLayout(text_page_);
    text_layout->setContentsMargins(0, 0, 0, 0);
    text_layout->setSpacing(6);
    auto *text_caption = field_label("Link ou texto:", text_page_);
    text_layout->addWidget(text_caption);
    text_ = new QPlainTextEdit(text_page_);
    text_->setFixedHeight(120);
    text_caption->setBuddy(text_);
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A long link has no spaces to wrap at, so breaking inside a word is allowed; otherwise it
    // would run past the edge of the box.
    text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text_layout->addWidget(text_);
    form->addWidget(text_page_);

    wifi_page_ = new QWidget(left);
    auto *wifi_layout = new QVBoxLayout(wifi_page_);
    wifi_layout->setContentsMargins(0, 0, 0, 0);
    wifi_layout->setSpacing(6);
    auto *ssid_caption = field_label("Nome da rede (SSID):", wifi_page_);
    wifi_layout->addWidget(ssid_caption);
    ssid_ = new QLineEdit(wifi_page_);
    ssid_->setFixedHeight(32);
    ssid_caption->setBuddy(ssid_);
    wifi_layout->addWidget(ssid_);
    wifi_layout->addWidget(field_label("Senha:", wifi_page_));
    password_ = new QLineEdit(wifi_page_); // plain on purpose: it is being shared
    password_->setFixedHeight(32);
    // The caption above is not tied to this field with setBuddy, as the SSID one is, so the field
    // gets its accessible name here.
    password_->setAccessibleName("Senha da rede");
    wifi_layout->addWidget(password_);
    wifi_layout->addWidget(field_label("Segurança:", wifi_page_));
    security_ = new widgets::ElidedComboBox(wifi_page_);
    // The label is what the user sees; the code travels as item data, and _payload reads it back
    // with currentData().
    for (const auto &s : qr_code::WIFI_SECURITY)
        security_->addItem(s.label, s.code);
    wifi_layout->addWidget(security_);
    form->addWidget(wifi_page_);

    form->addStretch(1);
    status_ = new StatusLine(left, 11);
    form->addWidget(status_);
    generate_ = new QPushButton("🔳  Gerar QR Code", left);
    generate_->setFixedHeight(42);
    generate_->setFont(theme::font(14, true));
    generate_->setCursor(Qt::PointingHandCursor);
    form->addWidget(generate_);
    columns->addWidget(left, 1);

    // Right: preview and save.
    auto *right = widgets::panel(this);
    auto *right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(16, 14, 16, 14);
    right_layout->setSpacing(10);
    auto *preview_title = new QLabel("Preview", right);
    preview_title->setFont(theme::font(14, true));
    right_layout->addWidget(preview_title);
    preview_ = new widgets::ImagePreview(PREVIEW_BACKGROUND, 10, "O QR aparece aqui", right);
    preview_->setFixedSize(qr_code::PREVIEW_SIDE, qr_code::PREVIEW_SIDE);
    right_layout->addWidget(preview_, 0, Qt::AlignHCenter);
    save_ = new QPushButton("💾  Salvar PNG", right);
    save_->setFixedSize(180, 36);
    save_->setCursor(Qt::PointingHandCursor);
    save_->setEnabled(false);
    right_layout->addWidget(save_, 0, Qt::AlignHCenter);
    right_layout->addStretch(1);
    columns->addWidget(right, 1);

    connect(generate_, &QPushButton::clicked, this, &QRCodeView::_generate);
    connect(save_, &QPushButton::clicked, this, &QRCodeView::_save);
    // Comes last because it touches both pages and both type buttons, which must exist by now.
    _set_type(0);
}

QRCodeView::~QRCodeView()
{
    // Resetting in the body ends the writer while all members are still alive. Left to the
    // automatic order, image_ and last_saved_, declared after writer_, would be destroyed before
    // it.
    writer_.reset();
}

void QRCodeView::_set_type(int index)
{
    // Every index other than 1 falls back to 0, so type_ holds only 0 or 1 and exactly one page is
    // shown.
    type_ = index == 1 ? 1 : 0;
    text_page_->setVisible(type_ == 0);
    wifi_page_->setVisible(type_ == 1);
    // The chosen segment is filled, the other outlined.
    for (int i = 0; i < 2; ++i)
        widgets::set_style_property(type_buttons_[i], "role", i == type_ ? QString() : QString("outlined"));
}

// Read from the widgets on each call and not cached, so an edit after generating changes the next
// payload but leaves image_ as it was.
QString QRCodeView::_payload() const
{
    if (type_ == 0)
        return qr_code::text_payload(text_->toPlainText());
    return qr_code::wifi_payload(ssid_->text(), password_->text(), security_->currentData().toString());
}

// Checks the input of the current type, then builds the image. Each early return leaves the
// previous image_, its preview and the save button untouched, so an earlier code can still be
// saved after a refused attempt.
void QRCodeView::_generate()
{
    if (type_ == 0 && qr_code::text_payload(text_->toPlainText()).isEmpty()) {
        status_->show_status("Digite um link ou texto.", "orange");
        return;
    }
    // Only the network name is required: a name of three spaces trims to nothing and is refused,
    // while an empty password goes on to the payload.
    if (type_ == 1 && ssid_->text().trimmed().isEmpty()) {
        status_->show_status("Digite o nome da rede.", "orange");
        return;
    }
    try {
        // If make_image throws, the assignment never happens and image_ keeps its earlier value.
        image_ = qr_code::make_image(_payload());
    } catch (const KortavoError &e) {
        status_->show_status("Erro: " + e.text(), "red");
        return;
    }
    preview_->set_image(image_);
    save_->setEnabled(true);
    status_->show_status("✓ QR gerado! Escaneie pra testar.", "green");
}

void QRCodeView::_save()
{
    if (image_.isNull())
        return;
    // The suggested name carries the local time down to the second, so saves made at different
    // seconds get different suggestions.
    const QString name = "qrcode_" + QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss") + ".png";
    const QString path = choose_save_path ? choose_save_path(this, name) : QString();
    if (path.isEmpty())
        return;
    // Switched off only once a path is known, so a cancelled dialog leaves the button usable. Both
    // callbacks switch it on again, which lets a failed save be retried.
    save_->setEnabled(false);
    writer_->save_async(
        image_, path,
        [this](const QString &saved) {
            // Runs directly in the writer's callback; only the widget changes below are posted to
            // the interface thread.
            history::add(TOOL_NAME, saved, QFileInfo(saved).fileName());
            ui::post(this, [saved](QRCodeView *v) {
                v->last_saved_ = saved;
                v->save_->setEnabled(true);
                v->status_->show_status("✓ Salvo: " + QFileInfo(saved).fileName(), "green");
            });
        },
        [this](const QString &message) {
            ui::post(this, [message](QRCodeView *v) {
                v->save_->setEnabled(true);
                v->status_->show_status("Erro: " + message, "red");
            });
        });
}
