/*
 * Builds the frame, text box and buttons of a text result and wires the buttons, so a screen only
 * places the frame and keeps the pointers it needs. The returned struct is a plain bundle of
 * pointers: the widgets belong to the Qt parent tree. append_piece then feeds the box while a job
 * is running.
 */
#include "ui/widgets/result_panel.h"

#include "ui/theme.h"
#include "ui/widgets/basic.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace widgets {

ResultPanel result_panel(const QString &title, QWidget *parent, bool with_clear)
{
    ResultPanel r;
    r.frame = panel(parent);
    auto *layout = new QVBoxLayout(r.frame);
    layout->setContentsMargins(14, 12, 14, 14);
    auto *head = new QHBoxLayout;
    auto *label = new QLabel(title, r.frame);
    label->setFont(theme::font(14, true));
    head->addWidget(label);
    head->addStretch(1);
    r.copy = new QPushButton("Copiar", r.frame);
    r.copy->setFixedSize(80, 30);
    // Small enough that "✓ Copiado!" fits the fixed width.
    r.copy->setFont(theme::font(11));
    head->addWidget(r.copy);
    if (with_clear) {
        r.clear = outlined_button("Limpar", r.frame);
        r.clear->setFixedSize(70, 30);
        head->addWidget(r.clear);
    }
    layout->addLayout(head);
    r.text = new QPlainTextEdit(r.frame);
    // Its title, for a screen reader: the label above is not tied to it.
    r.text->setAccessibleName(title);
    r.text->setFont(theme::font(13));
    r.text->setWordWrapMode(QTextOption::WordWrap);
    layout->addWidget(r.text, 1);

    // The handler outlives this function, so it captures guarded pointers by value instead of the
    // local struct.
    QPointer<QPlainTextEdit> text(r.text);
    QPointer<QPushButton> copy(r.copy);
    QObject::connect(r.copy, &QPushButton::clicked, r.frame, [text, copy] {
        // Blank text or a box already gone leaves the clipboard untouched and the button's caption
        // as it is.
        const QString content = text ? text->toPlainText().trimmed() : QString();
        if (content.isEmpty())
            return;
        QApplication::clipboard()->setText(content);
        copy->setText("✓ Copiado!");
        QTimer::singleShot(2000, copy, [copy] {
            if (copy)
                copy->setText("Copiar");
        });
    });
    if (r.clear)
        QObject::connect(r.clear, &QPushButton::clicked, r.text, &QPlainTextEdit::clear);
    return r;
}

void append_piece(QPlainTextEdit *box, const QString &piece)
{
    // A box holding nothing but whitespace counts as empty, so the first piece gets no leading
    // space.
    QString text = piece;
    if (!box->toPlainText().trimmed().isEmpty())
        text.prepend(' ');
    // textCursor() returns a copy: moving it to the end does not move the user's own cursor or
    // drop a selection.
    QTextCursor cursor = box->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
}

} // namespace widgets
