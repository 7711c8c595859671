#pragma once

#include "ui/view.h"

#include <functional>
#include <memory>

class PdfSummarizer;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class StatusLine;

// "📄 Resumir PDF": a PDF or text file summarised by Gemini in one of three
// styles; the summary is shown with a copy button and never written to disk.
class PDFSummaryView : public View {
    Q_OBJECT
public:
    explicit PDFSummaryView(QWidget *parent = nullptr);
    ~PDFSummaryView() override;

    void set_document(const QString &path);
    void _summarize();

    // The open dialog; tests replace it. An empty answer means cancelled.
    std::function<QString(QWidget *)> choose_document;
    // The key and component offers of a failure; tests replace it.
    std::function<bool(QWidget *, const QString &)> offer_fix;

    PdfSummarizer *summarizer() const { return summarizer_.get(); }
    QString document() const { return path_; }
    bool busy() const { return busy_; }
    QLabel *file_label() const { return file_label_; }
    QComboBox *style_combo() const { return style_; }
    QPushButton *summarize_button() const { return start_; }
    StatusLine *status() const { return status_; }
    QPlainTextEdit *result_box() const { return result_; }
    QPushButton *copy_button() const { return copy_; }

private:
    void finish();
    void on_error(const QString &message);

    std::unique_ptr<PdfSummarizer> summarizer_;
    QString path_;
    bool busy_ = false;

    QLabel *file_label_ = nullptr;
    QComboBox *style_ = nullptr;
    QPushButton *start_ = nullptr;
    StatusLine *status_ = nullptr;
    QPlainTextEdit *result_ = nullptr;
    QPushButton *copy_ = nullptr;
};
