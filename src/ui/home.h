#pragma once

#include "ui/view.h"

#include <QFrame>
#include <QPixmap>

#include <functional>

// One tool's card: its emoji, name and description on a rounded panel. It is
// a single widget that draws its parts where a row of labels would put them:
// the home screen shows some thirty of these, and building, styling and
// measuring five widgets for each was most of the work before the first
// window appeared. It draws its panel too, so it looks the same before the
// application style sheet is in force as after.
class HomeCard : public QFrame {
    Q_OBJECT
public:
    static constexpr int HEIGHT = 120;
    static constexpr int RADIUS = 12;

    HomeCard(QWidget *parent, const QString &icon, const QString &name, const QString &description);

    QString name() const { return name_; }
    QString description() const { return description_; }
    // The name as drawn: cut with "…" when the card is too narrow for it, in
    // which case hovering the card shows it whole.
    QString shown_name() const;
    // Where the name and the description are drawn, in the card's coordinates.
    QRect name_rect() const;
    QRect description_rect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    int row_height() const; // the emoji's and the name's row
    QRect icon_rect() const;

    QPixmap icon_;
    QString name_;
    QString description_;
    // Measured once, not at every paint (a scroll repaints every card): the
    // row's height until the fonts change, the cut name until the width does.
    mutable int row_height_ = -1;
    mutable int shown_width_ = -1;
    mutable QString shown_name_;
};

// A category's heading, "🎙️ Áudio & Voz": the emoji's picture and the bold
// label beside it, drawn by one widget.
class HomeHeading : public QWidget {
    Q_OBJECT
public:
    HomeHeading(QWidget *parent, const QString &heading);

    QString text() const { return text_; }
    QRect text_rect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap icon_;
    QString text_;
};

// The home screen: the catalogue of tools as cards in four categories.
class HomeView : public View {
    Q_OBJECT
public:
    HomeView(QWidget *parent, std::function<void(const QString &)> navigate);

    // The card of a view id (for tests and keyboard focus), or null.
    HomeCard *card(const QString &view_id) const;
    QVector<HomeHeading *> headings() const { return headings_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<void(const QString &)> navigate_;
    QHash<QString, HomeCard *> cards_;
    QVector<HomeHeading *> headings_;
};
