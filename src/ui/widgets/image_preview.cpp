/*
 * Paints a stored image, or a placeholder text while there is none, over a rounded background.
 * Changing the image or the theme only schedules a repaint, and fitting is done at paint time, so
 * a resize needs no extra work.
 */
#include "ui/widgets/image_preview.h"

#include <QPainter>
#include <QPainterPath>

namespace widgets {

ImagePreview::ImagePreview(const theme::Pair &background, int radius, const QString &placeholder, QWidget *parent)
    : QFrame(parent), background_(background), radius_(radius), placeholder_(placeholder)
{
    setMinimumSize(80, 80);
    connect(theme::notifier(), &theme::Notifier::changed, this, qOverload<>(&QWidget::update));
}

void ImagePreview::set_image(const QImage &image)
{
    image_ = image;
    update();
}

void ImagePreview::clear()
{
    image_ = QImage();
    update();
}

void ImagePreview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), radius_, radius_);
    painter.fillPath(clip, theme::pick(background_));
    if (image_.isNull()) {
        painter.setPen(theme::status_colour("gray"));
        painter.setFont(theme::font(13));
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, placeholder_);
        return;
    }
    // Keeps the image's corners inside the rounded box.
    painter.setClipPath(clip);
    QSize size = image_.size();
    // Only an image larger than the box in some direction is scaled. A 400 × 200 image in a 100 ×
    // 100 box becomes 100 × 50 and is drawn 25 pixels from the top.
    if (size.width() > width() || size.height() > height())
        size.scale(this->size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    painter.drawImage(target, image_);
}

} // namespace widgets
