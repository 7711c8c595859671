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
// With `with_clear`, a transparent "Limpar" (70 × 30) after "Copiar" empties
// the box.
struct ResultPanel {
    QFrame *frame = nullptr;
    QPlainTextEdit *text = nullptr;
    QPushButton *copy = nullptr;
    QPushButton *clear = nullptr;
};
ResultPanel result_panel(const QString &title, QWidget *parent, bool with_clear = false);

// Adds a piece of a live transcript at the end of the box (after one space
// when the box already holds text) and scrolls to it.
void append_piece(QPlainTextEdit *box, const QString &piece);

} // namespace widgets
