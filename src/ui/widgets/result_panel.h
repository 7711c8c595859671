#pragma once

#include <QString>

class QFrame;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace widgets {

// The right-hand result of a text tool: a rounded frame with the title
// (14-pixel bold) and "Copiar" (80 × 30) above a word-wrapped 13-pixel text
// box. "Copiar" puts the stripped text on the clipboard when there is any and
// reads "✓ Copiado!" for two seconds.
struct ResultPanel {
    QFrame *frame = nullptr;
    QPlainTextEdit *text = nullptr;
    QPushButton *copy = nullptr;
};
ResultPanel result_panel(const QString &title, QWidget *parent);

} // namespace widgets
