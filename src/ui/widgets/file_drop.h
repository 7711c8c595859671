#pragma once

#include <QFrame>
#include <QScrollArea>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

class QLabel;
class QVBoxLayout;

// The pieces of a batch screen: a zone that takes dropped files or opens the
// file chooser on a click, and a scrollable list of the chosen files.
namespace widgets {

// Splits a dropped text of paths: space-separated, a path with spaces
// wrapped in braces ("{/a b.png} c.png"); empty paths are skipped.
QStringList _parse_drop_paths(const QString &text);

// A rounded zone (fill and 2-pixel border from the theme) with a centred
// label. Emits files_dropped for local files dropped on it (or a dropped text
// of paths) and clicked for a left click anywhere on it.
class DropZone : public QFrame {
    Q_OBJECT
public:
    explicit DropZone(const QString &text, int height = 120, QWidget *parent = nullptr);
    QLabel *label() const { return label_; }

Q_SIGNALS:
    void files_dropped(const QStringList &paths);
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    QLabel *label_;
};

// A titled, scrollable list of files: one rounded row per file with its name,
// its size and a "✕" button; a gray line when empty.
class FileList : public QFrame {
    Q_OBJECT
public:
    FileList(const QString &title, const QString &empty_text, QWidget *parent = nullptr);

    // Rebuilds the rows. Sizes are read now (0 B for a file that is gone).
    void set_files(const QStringList &paths);
    int row_count() const;
    // The "✕" button of a row (for tests), or null.
    QWidget *remove_button(int row) const;

Q_SIGNALS:
    void remove_requested(const QString &path);

private:
    QVBoxLayout *rows_;
    QString empty_text_;
    QScrollArea *scroll_;
};

} // namespace widgets
