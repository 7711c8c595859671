/*
 * Loads and scales a picture on a worker, then posts the result back to the label. Each set_path
 * call takes a new request number, and a posted result counts only if its number is still the
 * latest.
 */
#include "ui/widgets/thumbnail.h"

#include "tools/image_codec.h"
#include "tools/job_runner.h"
#include "ui/post.h"

#include <QPixmap>

#include <cstdio>

namespace widgets {

Thumbnail::Thumbnail(const QSize &box, const QString &placeholder, QWidget *parent)
    : QLabel(placeholder, parent), box_(box), placeholder_(placeholder), loader_(std::make_unique<JobRunner>())
{
    setFixedSize(box);
    setAlignment(Qt::AlignCenter);
}

Thumbnail::~Thumbnail()
{
    loader_.reset();
}

void Thumbnail::set_path(const QString &path, bool keep_on_failure)
{
    path_ = path;
    // Raised for an empty path too, so a load still under way cannot cover the placeholder.
    const std::uint64_t request = ++request_;
    if (path.isEmpty()) {
        setPixmap(QPixmap());
        setText(placeholder_);
        has_picture_ = false;
        settled_ = true;
        return;
    }
    settled_ = false;
    const QSize box = box_;
    // Read here because the worker must not touch the widget.
    const qreal dpr = devicePixelRatioF();
    loader_->start([this, path, request, box, dpr, keep_on_failure](const CancelToken &) {
        QImage image;
        try {
            image = image_codec::load(path);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[thumbnail] %s\n", e.what());
        }
        if (!image.isNull()) {
            // At ratio 2 a 400x200 picture in a 100x100 box becomes 200x100 pixels, shown as
            // 100x50.
            image = image.scaled(box * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            image.setDevicePixelRatio(dpr);
        }
        ui::post(this, [image, request, keep_on_failure](Thumbnail *t) {
            if (request != t->request_)
                return; // a newer file was asked for meanwhile
            t->settled_ = true;
            if (!image.isNull()) {
                // Setting a text drops a label's picture, so the picture goes in last.
                t->setText(QString());
                t->setPixmap(QPixmap::fromImage(image));
                t->has_picture_ = true;
            } else if (!keep_on_failure || !t->has_picture_) {
                t->setPixmap(QPixmap());
                t->setText(t->placeholder_);
                t->has_picture_ = false;
            }
            Q_EMIT t->finished(!image.isNull());
        });
    });
}

} // namespace widgets
