#pragma once

#include "ui/view.h"

#include "tools/qr_code.h"

#include <QImage>

#include <functional>
#include <memory>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class StatusLine;
namespace widgets {
class ImagePreview;
} // namespace widgets

// "🔳 QR Code": a code from a link or text, or from a Wi-Fi network's
// details, previewed at 300 × 300 and saved as a 1024 × 1024 PNG.
class QRCodeView : public View {
    Q_OBJECT
public:
    explicit QRCodeView(QWidget *parent = nullptr, Navigate navigate = {});
    ~QRCodeView() override;

    void _set_type(int index); // 0: link/text, 1: Wi-Fi
    void _generate();
    void _save();

    // The payload the current inputs give (without checking emptiness).
    QString _payload() const;

    // The save dialog; tests replace it. An empty answer means cancelled.
    std::function<QString(QWidget *, const QString &suggested)> choose_save_path;

    QImage image() const { return image_; }
    QString last_saved() const { return last_saved_; }
    QPushButton *type_button(int index) const { return type_buttons_[index]; }
    QPlainTextEdit *text_box() const { return text_; }
    QLineEdit *ssid_entry() const { return ssid_; }
    QLineEdit *password_entry() const { return password_; }
    QComboBox *security_combo() const { return security_; }
    QWidget *text_page() const { return text_page_; }
    QWidget *wifi_page() const { return wifi_page_; }
    QPushButton *generate_button() const { return generate_; }
    QPushButton *save_button() const { return save_; }
    StatusLine *status() const { return status_; }
    widgets::ImagePreview *preview() const { return preview_; }

private:
    Navigate navigate_;
    std::unique_ptr<QrCodeWriter> writer_;
    int type_ = 0;
    QImage image_;
    QString last_saved_;

    QPushButton *type_buttons_[2] = {nullptr, nullptr};
    QWidget *text_page_ = nullptr;
    QWidget *wifi_page_ = nullptr;
    QPlainTextEdit *text_ = nullptr;
    QLineEdit *ssid_ = nullptr;
    QLineEdit *password_ = nullptr;
    QComboBox *security_ = nullptr;
    QPushButton *generate_ = nullptr;
    QPushButton *save_ = nullptr;
    StatusLine *status_ = nullptr;
    widgets::ImagePreview *preview_ = nullptr;
};
