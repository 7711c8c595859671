/*
 * Builds the common top of a tool screen and hands back the row below it for the caller to fill.
 * The header knows nothing of navigation: it runs the callback it was given, which the layout
 * function wraps around navigate.
 */
#include "ui/widgets/header.h"

#include "ui/theme.h"
#include "ui/widgets/basic.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ToolHeader::ToolHeader(const QString &title, const QString &subtitle, std::function<void()> on_back, QWidget *parent)
    : QFrame(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    back_ = new QPushButton("← Voltar", this);
    back_->setProperty("role", "back");
    back_->setFixedSize(80, 28);
    back_->setFont(theme::font(13));
    back_->setCursor(Qt::PointingHandCursor);
    // The callback is moved into the closure, which lives as long as the connection. An empty one
    // is allowed and makes the button do nothing.
    connect(back_, &QPushButton::clicked, this, [on_back = std::move(on_back)] {
        if (on_back)
            on_back();
    });
    layout->addWidget(back_, 0, Qt::AlignLeft);

    title_ = widgets::emoji_label(title, 26, true, this);
    layout->addWidget(title_);
    subtitle_ = widgets::muted_label(subtitle, 13, this);
    subtitle_->setWordWrap(true);
    layout->addWidget(subtitle_);
}

QHBoxLayout *tool_screen_layout(QWidget *screen, const QString &title, const QString &subtitle,
                                std::function<void(const QString &)> navigate)
{
    // Installs the layout on the screen itself, so the screen must not have a layout yet.
    auto *root = new QVBoxLayout(screen);
    root->setContentsMargins(24, 16, 24, 16);
    root->setSpacing(12);
    root->addWidget(new ToolHeader(title, subtitle,
                                   [navigate = std::move(navigate)] {
                                       if (navigate)
                                           navigate("home");
                                   },
                                   screen));
    auto *columns = new QHBoxLayout;
    columns->setSpacing(12);
    // The stretch factor gives the columns the height the header does not need.
    root->addLayout(columns, 1);
    return columns;
}
