#pragma once

#include <QFrame>
#include <QHash>
#include <QPushButton>
#include <QString>
#include <QVector>

#include <functional>

class QLabel;
class QLineEdit;

// An entry of the sidebar: a flat push button with the emoji's picture and
// the label, highlighted by the style sheet under the mouse and when active.
class NavButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr QSize ICON_SIZE{20, 20};

    using QPushButton::QPushButton;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent *event) override;

private:
    mutable QSize hint_; // measured on first use, again after a font or style change
};

// The always-visible column at the left of the main window: the product name,
// a live search, "Início", the tools in four sections, and "Histórico" and
// "Configurações" at the bottom.
class Sidebar : public QFrame {
    Q_OBJECT
public:
    Sidebar(QWidget *parent, std::function<void(const QString &)> navigate);

    // Highlights the entry of that id and clears every other.
    void set_active(const QString &view_id);

    QLineEdit *search_field() const { return search_; }
    QPushButton *button(const QString &view_id) const { return buttons_.value(view_id); }
    QLabel *empty_label() const { return empty_; }
    QVector<QLabel *> headings() const;

    // The button text: two spaces, icon, two spaces, label.
    static QString entry_text(const QString &icon, const QString &label);

private:
    struct Row {
        QString view_id;
        QPushButton *button;
        QString search_text;
    };
    struct Heading {
        QLabel *label;
        QVector<int> rows;
    };

    QPushButton *make_entry(QWidget *parent, const QString &view_id, const QString &icon, const QString &label, int height);
    void apply_search();

    std::function<void(const QString &)> navigate_;
    QHash<QString, QPushButton *> buttons_;
    QVector<Row> rows_;
    QVector<Heading> headings_;
    QLineEdit *search_ = nullptr;
    QLabel *empty_ = nullptr;
};
