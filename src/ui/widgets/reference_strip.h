#pragma once

#include <QStringList>
#include <QWidget>

class QHBoxLayout;
class QPushButton;

namespace widgets {

class Thumbnail;

// A row of reference pictures, each scaled to fit a side × side square (a
// "🖼️" when it cannot be read) above a small "✕" that asks for its removal.
// The screen owns the list; the strip only shows it.
class ReferenceStrip : public QWidget {
    Q_OBJECT
public:
    explicit ReferenceStrip(int side, QWidget *parent = nullptr);

    // Rebuilds the row from `paths`.
    void set_paths(const QStringList &paths);
    QStringList paths() const { return paths_; }
    int count() const { return static_cast<int>(paths_.size()); }
    Thumbnail *thumbnail(int index) const;
    QPushButton *remove_button(int index) const;
    // Every picture was read or found unreadable.
    bool settled() const;

Q_SIGNALS:
    void remove_requested(const QString &path);

private:
    int side_;
    QStringList paths_;
    QHBoxLayout *row_;
};

} // namespace widgets
