#pragma once

#include "ui/view.h"

#include <functional>

// The home screen: the catalogue of tools as cards in four categories.
class HomeView : public View {
    Q_OBJECT
public:
    HomeView(QWidget *parent, std::function<void(const QString &)> navigate);

    // The card of a view id (for tests and keyboard focus), or null.
    QFrame *card(const QString &view_id) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *make_heading(QWidget *parent, const QString &heading);
    QWidget *make_card(QWidget *parent, const QString &view_id, const QString &icon, const QString &name,
                      const QString &description);

    std::function<void(const QString &)> navigate_;
    QHash<QString, QFrame *> cards_;
};
