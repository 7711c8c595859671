#pragma once

#include <QFrame>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;

class QHBoxLayout;

// The frame of a tool screen: margins, the header (whose "← Voltar" calls
// `navigate("home")`) and, below it, the row of columns that is returned for
// the screen to fill (settings at the left, output at the right).
QHBoxLayout *tool_screen_layout(QWidget *screen, const QString &title, const QString &subtitle,
                                std::function<void(const QString &)> navigate);

// The header that opens a tool screen: "← Voltar" (back to the home screen),
// the title in 26-pixel bold and a one-line gray subtitle.
class ToolHeader : public QFrame {
    Q_OBJECT
public:
    ToolHeader(const QString &title, const QString &subtitle, std::function<void()> on_back, QWidget *parent = nullptr);

    QPushButton *back_button() const { return back_; }
    QLabel *title_label() const { return title_; }
    QLabel *subtitle_label() const { return subtitle_; }

private:
    QPushButton *back_;
    QLabel *title_;
    QLabel *subtitle_;
};
