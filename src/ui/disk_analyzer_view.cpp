/*
 * Builds a disk usage screen: the user picks a drive or folder, a scan fills two tabs with the
 * largest files and folders, and ticked rows can be removed or the result exported. The scan and
 * removal engines report through callbacks that ui::post hands on to the view, so widgets change
 * only in the posted functions. The last finished result feeds the lists, the export and the
 * removal, while the ticked rows are read from _check_vars, rebuilt on each render. A generation
 * number drops reports of a cancelled scan, and scanning and removing exclude each other.
 */
#include "ui/disk_analyzer_view.h"

#include "platform/desktop.h"
#include "tools/disk_report.h"
#include "tools/status_bus.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/header.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/status_line.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include <set>

using namespace disk_analyzer;

namespace {

// Both the label of the combo's last entry and the marker that on_target_changed compares against,
// so the entry has to be added with exactly this text.
const QString CHOOSE_FOLDER = "Escolher pasta...";
const QString PLACEHOLDER = "Escaneie um drive ou pasta pra ver os resultados";

// Gives the folder that holds the path, for display only. "/home/ana/x.bin" gives "/home/ana"; a
// path with no slash, or with its only slash at the start, gives "/". Above 50 characters the last
// 47 are kept behind "...", so the text is 50 long and its most specific part survives.
QString short_parent(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    QString parent = display_path(slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash));
    return parent.size() > 50 ? "..." + parent.right(47) : parent;
}

// File names come from the disk: shown as plain text, never as markup.
QString plain_tip(const QString &text)
{
    // Escaping keeps a name such as "<b>.txt" literal, while the span makes Qt treat the tooltip
    // as rich text. The "pre" style preserves runs of spaces and line breaks, which the joined
    // list of removal failures depends on.
    return "<span style=\"white-space:pre\">" + text.toHtmlEscaped() + "</span>";
}

// Adds a scrolling tab and returns the layout of its body. The stretch added here must stay the
// last item: it pushes rows to the top, clear_list stops at it and add_row inserts just before it.
QVBoxLayout *scroll_list(QTabWidget *tabs, const QString &title)
{
    auto *scroll = new QScrollArea(tabs);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *body = new QWidget;
    body->setProperty("role", "scrollBody");
    auto *l = new QVBoxLayout(body);
    l->setContentsMargins(6, 6, 6, 6);
    l->setSpacing(2);
    l->addStretch(1);
    scroll->setWidget(body);
    tabs->addTab(scroll, title);
    return l;
}

} // namespace

// Fills the replaceable hooks first, then builds the panels, and connects signals only once the
// widgets they use exist. The summary is refreshed last because it reads the combo filled above.
DiskAnalyzerView::DiskAnalyzerView(QWidget *parent, Navigate navigate) : View(parent), navigate_(std::move(navigate))
{
    confirm = [this](const QString &title, const QString &text) {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, this);
        box.setTextFormat(Qt::PlainText);
        // Anything other than Yes, including closing the box, counts as a refusal.
        return box.exec() == QMessageBox::Yes;
    };
    choose_folder = [this] { return QFileDialog::getExistingDirectory(this, "Pasta pra escanear"); };
    reveal = [](const QString &path) { platform::reveal_in_file_manager(path); };

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(24, 16, 24, 16);
    col->setSpacing(12);
    col->addWidget(new ToolHeader("Otimizar Disco", "Encontre os maiores arquivos e pastas e libere espaço", [this] {
        if (navigate_)
            navigate_("home");
    }));

    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    col->addLayout(row, 1);

    // Left panel.
    auto *left = widgets::panel(this);
    left->setProperty("role", "card");
    left->setFixedWidth(270);
    auto *ll = new QVBoxLayout(left);
    ll->setContentsMargins(16, 14, 16, 14);
    ll->setSpacing(8);
    auto *what = new QLabel("O que escanear", left);
    what->setFont(theme::font(14, true));
    ll->addWidget(what);
    target = new widgets::ElidedComboBox(left);
    // The visible label carries the free space, so the root itself travels as item data, which is
    // what target_path reads.
    for (const std::string &root : get_available_drives()) {
        const QString label = display_path(root) + "  (" + format_size(double(get_disk_info(root).free)) + " livre)";
        _drive_map.insert(label, root);
        target->addItem(label, QString::fromStdString(root));
    }
    // Added without item data, so target_path is empty while this entry is current and no folder
    // has been chosen.
    target->addItem(CHOOSE_FOLDER);
    ll->addWidget(target);
    folder_label = widgets::muted_label("", 11, left);
    folder_label->setTextFormat(Qt::PlainText);
    folder_label->setWordWrap(true);
    folder_label->setMaximumWidth(238);
    folder_label->hide();
    ll->addWidget(folder_label);
    disk_summary = new QLabel(left);
    disk_summary->setFont(theme::font(12));
    disk_summary->setWordWrap(true);
    ll->addWidget(disk_summary);
    disk_bar = new widgets::LevelBar(10, left);
    ll->addWidget(disk_bar);
    ll->addSpacing(4);
    scan_button = new QPushButton("🔍  Escanear", left);
    scan_button->setFixedHeight(42);
    scan_button->setFont(theme::font(14, true));
    scan_button->setCursor(Qt::PointingHandCursor);
    ll->addWidget(scan_button);
    cancel_button = new QPushButton("✕ Cancelar", left);
    cancel_button->setProperty("role", "danger");
    cancel_button->setFixedHeight(32);
    cancel_button->hide();
    ll->addWidget(cancel_button);
    status = new StatusLine(left, 11);
    status->setTextFormat(Qt::PlainText); // progress and failures carry file names
    status->setMaximumWidth(238);
    status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ll->addWidget(status);

    // One container for the selection label and the three action buttons, so a single show or hide
    // switches them together. It stays hidden until a scan has produced a result.
    actions = new QWidget(left);
    auto *al = new QVBoxLayout(actions);
    al->setContentsMargins(0, 4, 0, 0);
    al->setSpacing(8);
    al->addWidget(widgets::separator(actions));
    selection_label = new QLabel("Nada selecionado", actions);
    selection_label->setFont(theme::font(12, true));
    selection_label->setWordWrap(true);
    al->addWidget(selection_label);
    trash_button = new QPushButton("🗑  Enviar pra Lixeira", actions);
    trash_button->setFixedHeight(36);
    al->addWidget(trash_button);
    delete_button = new QPushButton("❌  Deletar permanente", actions);
    delete_button->setProperty("role", "dangerOutlined");
    delete_button->setFixedHeight(32);
    al->addWidget(delete_button);
    export_button = widgets::outlined_button("📄  Exportar relatório", actions);
    export_button->setFixedHeight(32);
    al->addWidget(export_button);
    for (QPushButton *b : {trash_button, delete_button, export_button, cancel_button})
        b->setCursor(Qt::PointingHandCursor);
    actions->hide();
    ll->addWidget(actions);
    ll->addStretch(1);
    row->addWidget(left);

    // Right panel.
    auto *right = widgets::panel(this);
    right->setProperty("role", "card");
    auto *rl = new QVBoxLayout(right);
    rl->setContentsMargins(10, 10, 10, 10);
    tabs = new QTabWidget(right);
    files_list = scroll_list(tabs, "📄 Maiores arquivos");
    folders_list = scroll_list(tabs, "📁 Maiores pastas");
    rl->addWidget(tabs);
    row->addWidget(right, 1);
    clear_list(files_list, PLACEHOLDER);
    clear_list(folders_list, PLACEHOLDER);

    // activated fires for the user's choices, not for setCurrentIndex, so the handlers can move
    // the combo without calling themselves again. It also fires when the current entry is picked
    // again, which lets the user choose a different folder twice in a row.
    connect(target, &QComboBox::activated, this, &DiskAnalyzerView::on_target_changed);
    connect(scan_button, &QPushButton::clicked, this, &DiskAnalyzerView::_scan);
    connect(cancel_button, &QPushButton::clicked, this, &DiskAnalyzerView::_cancel);
    connect(trash_button, &QPushButton::clicked, this, [this] { _delete_selected(true); });
    connect(delete_button, &QPushButton::clicked, this, [this] { _delete_selected(false); });
    connect(export_button, &QPushButton::clicked, this, &DiskAnalyzerView::_export);
    _refresh_disk_summary();
}

// The engines (members) cancel and join before the widgets go.
DiskAnalyzerView::~DiskAnalyzerView() = default;

// A chosen folder wins over the combo's drive. The result is empty when the folder entry is
// current without a folder, and callers have to handle that.
QString DiskAnalyzerView::target_path() const
{
    if (!custom_folder_.isEmpty())
        return custom_folder_;
    const QString root = target->currentData().toString();
    return root;
}

void DiskAnalyzerView::_set_custom_folder(const QString &folder)
{
    custom_folder_ = folder;
    folder_label->setText(folder);
    folder_label->setVisible(!folder.isEmpty());
    // The folder entry is always the last one, so this keeps the combo in step when the folder is
    // set from code rather than picked by the user.
    if (!folder.isEmpty())
        target->setCurrentIndex(target->count() - 1);
    _refresh_disk_summary();
}

// Choosing a drive forgets the custom folder; otherwise target_path would go on returning that
// folder instead of the drive.
void DiskAnalyzerView::on_target_changed(int index)
{
    if (target->itemText(index) == CHOOSE_FOLDER) {
        const QString folder = choose_folder ? choose_folder() : QString();
        if (!folder.isEmpty()) {
            _set_custom_folder(folder);
            return;
        }
        // A cancelled dialog also drops a folder chosen earlier and falls back to the first drive.
        // With no drives listed the combo has only the folder entry, so it stays there and the
        // target is empty.
        custom_folder_.clear();
        folder_label->clear();
        folder_label->hide();
        if (target->count() > 1)
            target->setCurrentIndex(0);
    } else {
        custom_folder_.clear();
        folder_label->clear();
        folder_label->hide();
    }
    _refresh_disk_summary();
}

void DiskAnalyzerView::_refresh_disk_summary()
{
    const QString path = target_path();
    // With no target the default DiskInfo is shown, rather than asking for the figures of an empty
    // path.
    const DiskInfo info = path.isEmpty() ? DiskInfo{} : get_disk_info(path.toStdString());
    disk_summary->setText("Usado: " + format_size(double(info.used)) + " de " + format_size(double(info.total))
                          + "\nLivre: " + format_size(double(info.free)));
    // The percentage runs to 100 while the bar takes a fraction: 85 % used fills 0.85 and is
    // orange. The limits belong to the higher colour, so exactly 70 is orange and exactly 90 is
    // red.
    disk_bar->set_value(info.percent_used / 100);
    disk_bar->set_colour(theme::status_colour(info.percent_used < 70   ? "green"
                                              : info.percent_used < 90 ? "orange"
                                                                       : "red"));
}

// Starts a scan of the current target and returns at once; progress, result and failure arrive
// later through the three callbacks. The old result and its lists stay until a new result replaces
// them.
void DiskAnalyzerView::_scan()
{
    // The removal under way applies to the result shown: no new scan until it ends.
    if (removing_)
        return;
    const QString path = target_path();
    if (path.isEmpty() || path == CHOOSE_FOLDER) {
        status->show_status("Escolha um drive ou pasta.", "orange");
        return;
    }
    scan_button->setEnabled(false);
    scan_button->setText("⏳  Escaneando...");
    cancel_button->show();
    // With the actions hidden, a removal cannot be started from the buttons while the scan is
    // replacing the result it would refer to.
    actions->hide();
    status->show_status("Iniciando...", "gray");

    // If this scan is number 4, a cancel moves the counter to 5, and a report tagged 4 that is
    // still queued is then ignored.
    const int generation = ++generation_;
    // Every report is tagged with its scan: one posted just before a cancel
    // must not overwrite the next scan's line.
    auto post = [this, generation](auto fn) {
        // The comparison sits inside the posted function because the counter can change between
        // posting and running; a test made before posting would let stale reports through.
        ui::post(this, [generation, fn](DiskAnalyzerView *v) {
            if (v->generation_ == generation)
                fn(v);
        });
    };
    scanner_.scan(
        path.toStdString(), DEFAULT_TOP_FILES, DEFAULT_TOP_FOLDERS,
        [post](std::uint64_t files, std::uint64_t folders, const QString &current) {
            // Captured by value, since the path passed in by reference may be gone when the posted
            // function runs.
            post([=](DiskAnalyzerView *v) {
                v->status->setText(group_thousands(files) + " arquivos  •  " + group_thousands(folders) + " pastas\n"
                                   + current);
            });
        },
        [post, generation](const ScanResult &r) {
            post([r, generation](DiskAnalyzerView *v) {
                // The result must be stored before _render_lists, which reads it. shown_scan_
                // records which scan it came from, so a finished removal can tell whether it still
                // matches.
                v->result = r;
                v->shown_scan_ = generation;
                v->finish_scan_ui();
                v->status->show_status("✓ " + group_thousands(r.total_files_count) + " arquivos em "
                                           + QString::number(r.scan_duration, 'f', 0) + "s\nTotal: "
                                           + format_size(double(r.total_size)),
                                       "green");
                v->actions->show();
                v->_render_lists();
                v->_refresh_disk_summary();
            });
        },
        [post](const QString &message) {
            post([message](DiskAnalyzerView *v) {
                v->finish_scan_ui();
                v->status->show_status("Erro: " + message, "red");
            });
        });
}

// Shared ending for a finished, failed or cancelled scan. It restores only the scan and cancel
// buttons; the status line and the actions are up to the caller.
void DiskAnalyzerView::finish_scan_ui()
{
    scan_button->setEnabled(true);
    scan_button->setText("🔍  Escanear");
    cancel_button->hide();
}

// Raising the generation discards what the stopped scan may still report, so its own callbacks
// will not restore the buttons and this method must do it. An earlier result is still on screen,
// hence its actions come back.
void DiskAnalyzerView::_cancel()
{
    scanner_.cancel();
    ++generation_;
    status->show_status("Cancelado.", "orange");
    finish_scan_ui();
    if (result)
        actions->show();
}

// Empties a list down to its final stretch, then optionally shows one centred message. An empty
// placeholder leaves the list bare, ready for add_row.
void DiskAnalyzerView::clear_list(QVBoxLayout *list, const QString &placeholder)
{
    while (list->count() > 1) {
        // takeAt hands over ownership of the layout item but not of its widget, so both are
        // disposed of separately. deleteLater postpones the widget's end to the event loop, where
        // no handler of it is still running.
        QLayoutItem *item = list->takeAt(0);
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    if (!placeholder.isEmpty()) {
        auto *l = widgets::muted_label(placeholder, 12, list->parentWidget());
        l->setAlignment(Qt::AlignCenter);
        l->setWordWrap(true);
        list->insertWidget(0, l);
    }
}

// Rebuilds both tabs from the stored result, so ticks do not survive a render.
void DiskAnalyzerView::_render_lists()
{
    // The entries point at check boxes that clear_list is about to dispose of, so they go first;
    // update_selection_label would otherwise read dead widgets.
    _check_vars.clear();
    if (!result)
        return;
    clear_list(files_list, result->top_files.empty() ? "Nada encontrado." : QString());
    clear_list(folders_list, result->top_folders.empty() ? "Nada encontrado." : QString());
    int i = 0;
    for (const Item &it : result->top_files)
        add_row(files_list, i++, it, false);
    i = 0;
    for (const Item &it : result->top_folders)
        add_row(folders_list, i++, it, true);
    update_selection_label();
}

// Adds one row and registers its check box. The position only picks the striped background, which
// is why it restarts at zero for each list.
void DiskAnalyzerView::add_row(QVBoxLayout *list, int position, const Item &item, bool folder)
{
    const theme::Pair background = position % 2 == 0 ? theme::Pair{theme::gray(90), theme::gray(17)}
                                                     : theme::Pair{Qt::transparent, Qt::transparent};
    auto *row = new widgets::Tile(background, 6, list->parentWidget());
    auto *l = new QHBoxLayout(row);
    l->setContentsMargins(6, 3, 6, 3);
    l->setSpacing(6);
    auto *check = new QCheckBox(row);
    check->setFixedWidth(24);
    const bool is_root = folder && result && item.path == result->scan_path;
    if (is_root) {
        // The scanned root is shown for its total but can never be removed.
        check->setEnabled(false);
        check->setToolTip("A pasta escaneada não pode ser removida");
    }
    connect(check, &QCheckBox::toggled, this, &DiskAnalyzerView::update_selection_label);
    l->addWidget(check);
    auto *size = new QLabel(format_size(double(item.size)), row);
    size->setFixedWidth(90);
    size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    size->setFont(theme::font(12, true));
    // The limits are 1 GiB (1024 × 1024 × 1024 bytes) and 100 MiB (100 × 1024 × 1024), both
    // inclusive: 150 MiB is orange, exactly 1 GiB is red.
    if (item.size >= 1073741824ull)
        size->setProperty("tone", "red");
    else if (item.size >= 104857600ull)
        size->setProperty("tone", "orange");
    l->addWidget(size);
    auto *name = widgets::emoji_label((folder ? "📁 " : "📄 ") + display_name(item.path), 12, false, row);
    name->setToolTip(plain_tip(display_path(item.path)));
    name->setMinimumWidth(80);
    // Ignoring the size hint lets a long name shrink to its minimum of 80 instead of widening the
    // row, which matters because the list has no horizontal scroll bar.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    l->addWidget(name, 3);
    // Long folders keep their end, which tells them apart, within a width
    // that leaves the name room on a small window.
    auto *parent = new widgets::ElidedLabel(Qt::ElideLeft, row);
    widgets::make_muted(parent, 10);
    parent->set_full_text(short_parent(item.path));
    parent->setMaximumWidth(230);
    // On a narrow window it gives way first, keeping its end in view.
    parent->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    parent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    parent->setToolTip(plain_tip(display_path(item.path)));
    l->addWidget(parent, 2);
    auto *open = new QPushButton("📂", row);
    open->setProperty("role", "back");
    open->setFixedSize(32, 24);
    open->setToolTip("Mostrar na pasta");
    // The handler outlives this call, so it keeps its own copy of the path instead of the item
    // reference.
    const QString shown = display_path(item.path);
    connect(open, &QPushButton::clicked, this, [this, shown] {
        if (reveal)
            reveal(shown);
    });
    l->addWidget(open);
    // Inserting before the stretch keeps the rows in the order of the result.
    list->insertWidget(list->count() - 1, row);
    // The path is stored as scanned, not in its display form, because the removal works on this
    // string.
    _check_vars.push_back({item.path, {check, item.size}});
}

// Runs on each tick and after each render. If "/a" of 10 GB and "/a/b" of 4 GB are both ticked,
// collapse_selection leaves "/a" and the label shows one item and 10 GB.
void DiskAnalyzerView::update_selection_label()
{
    // Counted as the removal will count: a folder ticked together with items
    // inside it frees its size once.
    std::vector<std::string> ticked;
    std::map<std::string, std::uint64_t> sizes;
    for (const auto &[path, var] : _check_vars) {
        // emplace reports false for a path already present, so a repeated path enters the list
        // once.
        if (var.first->isChecked() && sizes.emplace(path, var.second).second)
            ticked.push_back(path);
    }
    const std::vector<std::string> items = collapse_selection(ticked);
    const int count = int(items.size());
    std::uint64_t size = 0;
    for (const std::string &p : items)
        size += sizes[p];
    selection_label->setText(count == 0 ? QString("Nada selecionado")
                                        : QString::number(count) + " item(ns) — libera " + format_size(double(size)));
}

// Collects the ticked rows, asks for confirmation and hands them to the remover; the outcome
// arrives later in finish. Nothing in the view's state changes before the user agrees.
void DiskAnalyzerView::_delete_selected(bool use_recycle_bin)
{
    std::vector<std::string> ticked;
    std::map<std::string, std::uint64_t> sizes;
    for (const auto &[path, var] : _check_vars) {
        if (var.first->isChecked() && !sizes.count(path)) {
            ticked.push_back(path);
            sizes[path] = var.second;
        }
    }
    if (ticked.empty()) {
        status->show_status("Marque itens pra deletar.", "orange");
        return;
    }
    // The trash button doubles as the busy mark: it is disabled for the length of a removal, so a
    // second call stops here.
    if (!result || !trash_button->isEnabled())
        return;
    // A folder ticked with items inside it is removed (and counted) once.
    const std::vector<std::string> items = collapse_selection(ticked);
    std::uint64_t total = 0;
    for (const std::string &p : items)
        total += sizes[p];
    QString text = "Tem certeza que quer " + QString(use_recycle_bin ? "enviar pra LIXEIRA" : "deletar PERMANENTEMENTE")
                   + " " + QString::number(items.size()) + " item(ns)?\n\nEspaço a liberar: " + format_size(double(total));
    if (!use_recycle_bin)
        text += "\n\n⚠️ NÃO DÁ PRA DESFAZER!";
    if (!confirm("Confirmar", text))
        return;

    // All of this is undone at the top of finish, for success and failure alike. removing_ is
    // needed besides the disabled button because _scan can also be called directly.
    trash_button->setEnabled(false);
    delete_button->setEnabled(false);
    scan_button->setEnabled(false);
    removing_ = true;
    status->show_status("Deletando...", "gray");
    std::vector<Item> selection;
    for (const std::string &p : items)
        selection.push_back({sizes[p], p});
    // Remembers which scan the ticked paths belong to, for the check made before the stored result
    // is altered.
    const int scan = shown_scan_;
    // Common end of both outcomes: a null report means the removal failed as a whole and error
    // holds the reason. In that case the lists are not rendered again, so the ticks remain.
    auto finish = [scan](DiskAnalyzerView *v, const RemovalReport *report, const QString &error) {
        v->removing_ = false;
        v->trash_button->setEnabled(true);
        v->delete_button->setEnabled(true);
        v->scan_button->setEnabled(true);
        if (!report) {
            v->status->show_status("Erro: " + error, "red");
            return;
        }
        const RemovalReport &r = *report;
        QString text = "✓ " + QString::number(r.removed_count) + "/" + QString::number(r.asked) + " deletado(s) — "
                       + format_size(double(r.freed)) + " liberados";
        // Keeps the status line short: with five failures, three are written out and the next line
        // says "… e mais 2".
        for (int i = 0; i < std::min<int>(3, r.failures.size()); ++i)
            text += "\n" + r.failures[i];
        if (r.failures.size() > 3)
            text += "\n… e mais " + QString::number(r.failures.size() - 3) + " que não foram removidos";
        v->status->show_status(text, r.failures.isEmpty() ? "green" : "orange");
        // Every failure stays readable, not only the first three.
        v->status->setToolTip(r.failures.isEmpty() ? QString() : plain_tip(r.failures.join('\n')));
        // Only the scan the removal came from is brought up to date.
        if (v->result && v->shown_scan_ == scan)
            apply_removal(*v->result, r);
        // Rendering again removes the ticks and brings the selection label back in line with the
        // stored result.
        v->_render_lists();
        v->_refresh_disk_summary();
        // The message on the status bus is sent only when something was really removed, whereas
        // the view's own line is updated either way.
        if (r.removed_count > 0)
            status_bus::publish("✓ Otimizar Disco: " + format_size(double(r.freed)) + " liberados", status_bus::GREEN);
    };
    remover_.remove(
        std::move(selection), result->scan_path, use_recycle_bin,
        [this, finish](const RemovalReport &report) {
            // The report is copied into the posted function, so the pointer given to finish is
            // valid for that call only and must not be kept.
            ui::post(this, [finish, report](DiskAnalyzerView *v) { finish(v, &report, {}); });
        },
        [this, finish](const QString &message) {
            ui::post(this, [finish, message](DiskAnalyzerView *v) { finish(v, nullptr, message); });
        });
}

// Writes the stored result, including the changes made by removals, and then shows the file to the
// user. If export_results throws, last_report keeps its previous value and the reason goes to the
// status line.
void DiskAnalyzerView::_export()
{
    if (!result)
        return;
    try {
        last_report = export_results(*result);
        status->show_status("✓ Relatório salvo:\n" + last_report, "green");
        if (reveal)
            reveal(last_report);
    } catch (const std::exception &e) {
        status->show_status("Erro: " + QString::fromUtf8(e.what()), "red");
    }
}
