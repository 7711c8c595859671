#pragma once

#include <QFrame>
#include <QImage>
#include <QString>

#include "ui/theme.h"

// A rounded box that shows an image centred (never enlarged past the box)
// or, with no image, a gray placeholder text. Its background is a (light,
// dark) pair, which may be the same colour for both modes.
namespace widgets {

class ImagePreview : public QFrame {
    Q_OBJECT
public:
    ImagePreview(const theme::Pair &background, int radius, const QString &placeholder, QWidget *parent = nullptr);

    void set_image(const QImage &image);
    void clear();
    bool has_image() const { return !image_.isNull(); }
    QImage image() const { return image_; }
    QString placeholder() const { return placeholder_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    theme::Pair background_;
    int radius_;
    QString placeholder_;
    QImage image_;
};

} // namespace widgets
