#pragma once

#include <QFrame>
#include <QHash>
#include <QPushButton>
#include <QString>
#include <QVector>

#include <functional>

class QLabel;
class QLineEdit;
namespace catalog {
struct SidebarItem;
}

// An entry of the sidebar: a flat push button with the emoji's picture and
// the label, highlighted under the mouse and when its screen is shown. It
// draws itself, so the sidebar looks the same before the application style
// sheet is in force as after.
class NavButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr QSize ICON_SIZE{20, 20};
    static constexpr int RADIUS = 8;

    NavButton(const QString &text, QWidget *parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The entry of the screen shown (its "active" property).
    void set_active(bool active);
    bool is_active() const;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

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

    // Gives the search field its clear button, which only shows once there is
    // text: the main window calls this after its first frame, which does not
    // need it.
    void enable_clear_button();

    QLineEdit *search_field() const { return search_; }
    NavButton *button(const QString &view_id) const { return buttons_.value(view_id); }
    QLabel *empty_label() const { return empty_; }
    QVector<QLabel *> headings() const;

    // The button text: two spaces, icon, two spaces, label.
    static QString entry_text(const QString &icon, const QString &label);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Row {
        QPushButton *button;
        const catalog::SidebarItem *item;
        // Filled on the first search: nobody types in the first frame.
        QString search_text;
    };
    struct Heading {
        QLabel *label;
        QVector<int> rows;
    };

    NavButton *make_entry(QWidget *parent, const QString &view_id, const QString &icon, const QString &label, int height);
    void apply_search();
    // The search field's own style (it is drawn before the application style
    // sheet is in force), with its clear button's icon once it has one.
    void restyle_search();

    std::function<void(const QString &)> navigate_;
    QHash<QString, NavButton *> buttons_;
    QVector<Row> rows_;
    QVector<Heading> headings_;
    QLineEdit *search_ = nullptr;
    // Set once the field has its clear button (after the first frame).
    bool clear_button_ = false;
    QLabel *empty_ = nullptr;
};
