#pragma once

#include <QString>
#include <QStringList>

// PDFs for the document tests, drawn with Qt's PDF writer in the test itself.
namespace pdf_fixtures {

// One page per entry: its text drawn line by line (a text layer a PDF reader
// extracts); an empty entry gives a blank page.
void write_text_pdf(const QString &path, const QStringList &pages);

// A "scanned" page: only a picture of text, no text layer.
void write_scanned_pdf(const QString &path);

} // namespace pdf_fixtures
