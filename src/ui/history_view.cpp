/*
 * Builds the history screen and connects its list to the history store and the desktop. refresh()
 * reads every entry, marks those whose file is there, and shows either the list or the empty
 * message. A click on a row's button travels from the list's signal through the replaceable
 * open_file or reveal hook. Clearing empties the store and then goes through refresh() as well, so
 * the screen follows the store and not its own idea of it.
 */
#include "ui/history_view.h"

#include "platform/desktop.h"
#include "tools/history.h"
#include "tools/status_bus.h"
#include "ui/history_list.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/painted.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// Only a local absolute path that is there gets the open buttons: notes such
// as "(resumo + chat gerados)" and web addresses are listed as gone.
bool is_present_local_file(const QString &path)
{
    // A relative path is refused because exists() would resolve it against the program's current
    // folder and might find an unrelated file. The answer is taken once for each refresh(), so a
    // file deleted later keeps its buttons until the next one.
    return !path.isEmpty() && QDir::isAbsolutePath(path) && QFileInfo::exists(path);
}

} // namespace

HistoryView::HistoryView(QWidget *parent) : View(parent)
{
    open_file = [](const QString &path) {
        if (!platform::open_with_default_app(path))
            status_bus::publish("Não consegui abrir o arquivo.", status_bus::RED);
    };
    reveal = [](const QString &path) { ui_utils::reveal_in_explorer(path); };

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(4);

    auto *top = new QHBoxLayout;
    top->addWidget(widgets::emoji_label("🕘 Histórico", 26, true, this));
    top->addStretch(1);
    clear_button = widgets::outlined_button("Limpar tudo", this);
    clear_button->setFixedSize(100, 30);
    top->addWidget(clear_button);
    top->addSpacing(6);
    refresh_button = new QPushButton("🔄 Atualizar", this);
    refresh_button->setFixedSize(110, 30);
    refresh_button->setCursor(Qt::PointingHandCursor);
    top->addWidget(refresh_button);
    layout->addLayout(top);
    layout->addWidget(widgets::muted_label("Arquivos gerados pelas ferramentas", 13, this));
    layout->addSpacing(10);

    // The rounded panel of the list; rows and the empty message sit on it.
    auto *panel = new widgets::Tile(theme::Pair{theme::gray(86), theme::gray(17)}, 12, this);
    auto *panel_layout = new QVBoxLayout(panel);
    panel_layout->setContentsMargins(8, 8, 4, 8);
    // Shares the panel with the list; refresh() shows one and hides the other.
    empty_box_ = new QWidget(panel);
    auto *empty_layout = new QVBoxLayout(empty_box_);
    empty_layout->setContentsMargins(0, 40, 0, 40);
    empty_label = widgets::muted_label("Nenhum arquivo gerado ainda.\nTudo que você converter, baixar ou gerar aparece aqui.",
                                       13, empty_box_);
    empty_label->setAlignment(Qt::AlignCenter);
    empty_layout->addWidget(empty_label);
    panel_layout->addWidget(empty_box_, 0, Qt::AlignTop);
    list = new HistoryList(panel);
    panel_layout->addWidget(list, 1);
    layout->addWidget(panel, 1);

    connect(refresh_button, &QPushButton::clicked, this, &HistoryView::refresh);
    connect(clear_button, &QPushButton::clicked, this, &HistoryView::clear_all);
    // The hook is looked up at each click, so replacing it after construction takes effect; an
    // empty one makes the click do nothing.
    connect(list, &HistoryList::open_requested, this, [this](const QString &path) {
        if (open_file)
            open_file(path);
    });
    connect(list, &HistoryList::reveal_requested, this, [this](const QString &path) {
        if (reveal)
            reveal(path);
    });

    // Comes last because it uses both the list and the empty box.
    refresh();
}

void HistoryView::refresh()
{
    QVector<HistoryList::Item> items;
    for (const history::Entry &e : history::get_all())
        items.push_back({e, is_present_local_file(e.path)});
    // Must be read before the move below, after which items no longer holds the entries.
    const bool empty = items.isEmpty();
    list->set_items(std::move(items));
    empty_box_->setVisible(empty);
    list->setVisible(!empty);
}

void HistoryView::clear_all()
{
    try {
        history::clear();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "history: clear failed: %s\n", e.what());
        status_bus::publish("Erro: " + QString::fromUtf8(e.what()), status_bus::RED);
    }
    // Runs after a failure too, so the list shows whatever the store still holds.
    refresh();
}
