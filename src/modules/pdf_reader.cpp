// Text extraction from PDF files with Poppler, built as a module that the
// program opens the first time it reads a PDF (see pdf_module.h).
#include "modules/pdf_module.h"

#include <QRectF>
#include <QStringList>

#include <poppler-qt6.h>

#include <memory>

namespace {

pdf_module::Result page_texts(const QString &path, QString *text)
{
    std::unique_ptr<Poppler::Document> doc = Poppler::Document::load(path);
    if (!doc)
        return pdf_module::Result::CannotOpen;
    if (doc->isLocked())
        return pdf_module::Result::Locked;
    QStringList pages;
    for (int i = 0; i < doc->numPages(); ++i) {
        std::unique_ptr<Poppler::Page> page = doc->page(i);
        pages << (page ? page->text(QRectF()) : QString());
    }
    *text = pages.join('\n');
    return pdf_module::Result::Ok;
}

} // namespace

extern "C" __attribute__((visibility("default"))) const pdf_module::Functions *kortavo_pdf_functions()
{
    static const pdf_module::Functions functions{page_texts};
    return &functions;
}
