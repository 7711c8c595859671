#pragma once

#include <QLabel>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>

class JobRunner;

namespace widgets {

// A label that shows a picture file scaled to fit a box, proportions kept,
// or a placeholder text while there is none or the file cannot be read.
// Photos can be large: they are read and scaled on a worker thread, never on
// the interface thread, and only the latest file asked for is shown.
class Thumbnail : public QLabel {
    Q_OBJECT
public:
    Thumbnail(const QSize &box, const QString &placeholder, QWidget *parent = nullptr);
    ~Thumbnail() override;

    // Starts showing `path` (empty: the placeholder). The picture appears once
    // read; an unreadable file keeps the placeholder, or with
    // keep_on_failure, whatever was shown before.
    void set_path(const QString &path, bool keep_on_failure = false);
    QString path() const { return path_; }
    // Whether a picture is shown, and whether the last file asked for was read (or failed).
    bool has_picture() const { return has_picture_; }
    bool settled() const { return settled_; }

Q_SIGNALS:
    // The last file asked for was read (ok) or could not be (not ok).
    void finished(bool ok);

private:
    QSize box_;
    QString placeholder_;
    QString path_;
    bool has_picture_ = false;
    bool settled_ = true;
    std::uint64_t request_ = 0;
    std::unique_ptr<JobRunner> loader_; // last: its job ends before the label goes
};

} // namespace widgets
