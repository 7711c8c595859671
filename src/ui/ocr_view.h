#pragma once

#include "ui/view.h"

#include <QImage>

#include <functional>
#include <memory>

class OcrExtractor;
class QMimeData;
class QPlainTextEdit;
class QPushButton;
class StatusLine;
namespace widgets {
class ImagePreview;
} // namespace widgets

// "📝 OCR — Imagem para Texto": an image from disk or the clipboard sent to
// Gemini, which answers with the text in it.
class OCRView : public View {
    Q_OBJECT
public:
    explicit OCRView(QWidget *parent = nullptr);
    ~OCRView() override;

    void open_image(const QString &path);
    void _paste();
    void _extract();

    // The open dialog; tests replace it. An empty answer means cancelled.
    std::function<QString(QWidget *)> choose_image;

    OcrExtractor *extractor() const { return extractor_.get(); }
    QImage image() const { return image_; }
    bool busy() const { return busy_; }
    // True while an image is being opened or converted.
    bool loading() const { return loading_; }
    QPushButton *choose_button() const { return choose_; }
    QPushButton *paste_button() const { return paste_; }
    QPushButton *extract_button() const { return start_; }
    StatusLine *status() const { return status_; }
    widgets::ImagePreview *preview() const { return preview_; }
    QPlainTextEdit *result_box() const { return result_; }
    QPushButton *copy_button() const { return copy_; }

private:
    void load(const std::function<void(OcrExtractor &, std::function<void(const QImage &, const QImage &)>,
                                       std::function<void(const QString &)>)> &job,
              bool from_clipboard);
    void finish();

    std::unique_ptr<OcrExtractor> loader_;    // opening and converting images
    std::unique_ptr<OcrExtractor> extractor_; // the Gemini request
    QImage image_;                            // the kept image, RGB
    bool busy_ = false;
    bool loading_ = false;
    int load_generation_ = 0; // only the latest load is shown

    QPushButton *choose_ = nullptr;
    QPushButton *paste_ = nullptr;
    QPushButton *start_ = nullptr;
    StatusLine *status_ = nullptr;
    widgets::ImagePreview *preview_ = nullptr;
    QPlainTextEdit *result_ = nullptr;
    QPushButton *copy_ = nullptr;
};
