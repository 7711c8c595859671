/*
 * Lets the user pick a document and a style, and shows the summary that a PdfSummarizer makes of
 * it. The chosen path is only stored; pressing the start button checks the path and the key, locks
 * the screen and starts the request. Results and errors are posted back to the view, and both end
 * in finish(), which unlocks it again.
 */
#include "ui/pdf_summary_view.h"

#include "tools/config.h"
#include "tools/pdf_summary.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/result_panel.h"
#include "ui/widgets/status_line.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Used at construction and again by finish(), which replaces the waiting text.
const QString START_TEXT = "🤖  Resumir";

} // namespace

PDFSummaryView::PDFSummaryView(QWidget *parent) : View(parent), summarizer_(std::make_unique<PdfSummarizer>())
{
    choose_document = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, "Escolher documento", QString(),
                                            "PDF / Texto (*.pdf *.txt *.md);;Todos (*.*)");
    };
    // Passes no retry action, so after a fix the user has to press the button again; on_error()
    // says so.
    offer_fix = [](QWidget *owner, const QString &message) { return ui_utils::maybe_offer_fix(owner, message); };

    QHBoxLayout *columns = tool_screen_layout(this, "📄 Resumir PDF", "Resumo inteligente de PDFs e arquivos de texto com IA", {});
    // A utility screen of the sidebar: no way back other than the sidebar.
    if (auto *header = findChild<ToolHeader *>())
        header->back_button()->hide();

    auto column = widgets::settings_column("Configurações", 280, this);
    column.scroll->setFixedWidth(280);
    QVBoxLayout *form = column.form;
    QWidget *panel = column.panel;

    form->addWidget(widgets::field_label("Documento:", panel));
    file_label_ = widgets::muted_label("Nenhum selecionado", 11, panel);
    file_label_->setWordWrap(true);
    file_label_->setMaximumWidth(230);
    form->addWidget(file_label_);
    auto *choose = new QPushButton("Escolher PDF / TXT", panel);
    choose->setFixedHeight(34);
    connect(choose, &QPushButton::clicked, this, [this] {
        // Cancelling the dialog gives an empty string, which keeps the document chosen before.
        const QString picked = choose_document(this);
        if (!picked.isEmpty())
            set_document(picked);
    });
    form->addWidget(choose);
    form->addWidget(widgets::separator(panel));

    form->addWidget(widgets::field_label("Estilo do resumo:", panel));
    style_ = new widgets::ElidedComboBox(panel);
    for (const pdf_summary::Style &s : pdf_summary::STYLES())
        style_->addItem(s.label);
    // Must follow the loop above: a box that is not editable can only select a text already in its
    // list.
    style_->setCurrentText(pdf_summary::DEFAULT_STYLE);
    style_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    style_->setMinimumContentsLength(12);
    form->addWidget(style_);
    form->addWidget(widgets::separator(panel));

    start_ = new QPushButton(START_TEXT, panel);
    start_->setFixedHeight(42);
    start_->setFont(theme::font(14, true));
    connect(start_, &QPushButton::clicked, this, &PDFSummaryView::_summarize);
    form->addWidget(start_);
    status_ = new StatusLine(panel, 11);
    status_->setMaximumWidth(240);
    form->addWidget(status_);
    form->addStretch(1);
    columns->addWidget(column.scroll, 1);

    const widgets::ResultPanel result = widgets::result_panel("Resumo", this);
    result_ = result.text;
    copy_ = result.copy;
    columns->addWidget(result.frame, 2);
}

PDFSummaryView::~PDFSummaryView() = default;

// Does not open the file, so one that cannot be read shows up only when the summary is requested.
// Clears the status line, as its message belonged to the earlier choice.
void PDFSummaryView::set_document(const QString &path)
{
    path_ = path;
    file_label_->setText(QFileInfo(path).fileName());
    widgets::set_style_property(file_label_, "role", "plain");
    status_->show_status({}, "gray");
}

// Leaves without any change to the screen's state if a request is running or the document or key
// is missing.
void PDFSummaryView::_summarize()
{
    if (busy_)
        return;
    if (path_.isEmpty()) {
        status_->show_status("Escolha um documento primeiro.", "orange");
        return;
    }
    const QString key = config::get(settings::GEMINI_API_KEY).trimmed();
    if (key.isEmpty()) {
        status_->show_status("Configure a API key em ⚙️ Configurações.", "orange");
        return;
    }
    // From here on, each way the request ends has to reach finish(), or the button stays disabled
    // and busy_ turns later calls away.
    busy_ = true;
    start_->setText("⏳  Resumindo...");
    start_->setEnabled(false);
    // Removes the earlier summary, so a failed request does not leave another document's text on
    // show.
    result_->clear();
    const QString style = style_->currentText();

    // Every callback comes on the worker thread; it hops to this screen.
    summarizer_->summarize(
        key, path_, style,
        [this](const QString &text) {
            // Published straight from the worker thread; only the widget update is posted to the
            // view.
            status_bus::publish("Resumir PDF: " + text);
            ui::post(this, [text](PDFSummaryView *v) { v->status_->show_status(text, "gray"); });
        },
        [this](const QString &text) {
            ui::post(this, [text](PDFSummaryView *v) {
                v->result_->setPlainText(text);
                v->status_->show_status("✓ Resumo pronto!", "green");
                v->finish();
            });
        },
        [this](const QString &message) { ui::post(this, [message](PDFSummaryView *v) { v->on_error(message); }); });
}

// Undoes the lock set by _summarize() and leaves the status line to the caller.
void PDFSummaryView::finish()
{
    busy_ = false;
    start_->setText(START_TEXT);
    start_->setEnabled(true);
}

// Unlocks first, so the screen can be used again whether or not a fix is offered.
void PDFSummaryView::on_error(const QString &message)
{
    finish();
    // If an offer was made, a short prompt takes the place of the error text.
    if (offer_fix(this, message)) {
        status_->show_status("Configure acima e clique em Resumir de novo.", "orange");
        return;
    }
    status_->show_status("Erro: " + gemini_client::friendly_error(ui_utils::clean_error(message)), "red");
}
