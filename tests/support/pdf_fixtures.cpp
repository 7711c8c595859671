/*
 * Draws small PDFs with QPainter on a QPdfWriter, either with text drawn as text or with the words
 * painted into an image first, so that the page holds only pixels.
 */
#include "support/pdf_fixtures.h"

#include <QFont>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <stdexcept>

namespace pdf_fixtures {

void write_text_pdf(const QString &path, const QStringList &pages)
{
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    // At 72 dots per inch one unit is one point, so the coordinates and font size below are in
    // points.
    writer.setResolution(72);
    QPainter painter;
    if (!painter.begin(&writer))
        throw std::runtime_error("cannot write " + path.toStdString());
    QFont font("DejaVu Sans");
    font.setPixelSize(12);
    painter.setFont(font);
    for (int i = 0; i < pages.size(); ++i) {
        // The writer begins with a page already open.
        if (i > 0)
            writer.newPage();
        // Lines sit at 60, 80, 100 and so on; blank ones are dropped and take no space, and long
        // ones do not wrap.
        int y = 60;
        for (const QString &line : pages[i].split('\n', Qt::SkipEmptyParts)) {
            painter.drawText(40, y, line);
            y += 20;
        }
    }
    painter.end();
}

void write_scanned_pdf(const QString &path)
{
    QImage scan(400, 120, QImage::Format_RGB32);
    scan.fill(Qt::white);
    {
        QPainter p(&scan);
        QFont font("DejaVu Sans");
        font.setPixelSize(28);
        p.setFont(font);
        p.drawText(20, 60, "Texto escaneado");
    }
    QPdfWriter writer(path);
    writer.setResolution(72);
    QPainter painter;
    if (!painter.begin(&writer))
        throw std::runtime_error("cannot write " + path.toStdString());
    painter.drawImage(QPoint(40, 40), scan);
    painter.end();
}

} // namespace pdf_fixtures
