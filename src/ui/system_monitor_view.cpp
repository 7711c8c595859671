/*
 * Shows live CPU, memory, disk and network figures with a history graph, a diagnosis, disk usage
 * and the heaviest programs. The constructor builds the fixed widgets once; while the view is
 * shown, the monitor's callback posts a copy of each snapshot to the interface thread, which draws
 * it over the previous one. Disk rows are kept and updated, whereas program rows are rebuilt with
 * each snapshot. Their buttons lead to a question and then a kill in the background, and
 * kill_running_, touched on the interface thread, lets one kill run at a time.
 */
#include "ui/system_monitor_view.h"

#include "tools/error.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/painted.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstdio>

using namespace system_monitor;

namespace {

// Shared by the graph's lines and the legend above it, so the two cannot drift apart.
const QColor CPU_COLOUR("#58A6FF");
const QColor RAM_COLOUR("#7EE787");
const QColor GRAPH_BG("#1A1A1A");
const QColor GRAPH_GRID("#2E2E2E");

QFrame *box(QWidget *parent)
{
    auto *f = new QFrame(parent);
    f->setProperty("role", "card"); // radius 12, gray88/gray17
    return f;
}

QLabel *legend(const QString &text, const QColor &colour, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFont(theme::font(11, true));
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, colour);
    l->setPalette(pal);
    return l;
}

// Names come from outside (processes, mount points): shown as plain text,
// never interpreted as markup.
QString plain_tip(const QString &text)
{
    // The tag makes Qt read the tip as rich text, which turns the escapes back into characters:
    // "a<b" becomes "a&lt;b" inside the span and shows as "a<b". Without the tag the escapes
    // themselves could show.
    return "<span>" + text.toHtmlEscaped() + "</span>";
}

bool ask(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    // Anything but Yes counts as a refusal. exec() runs its own event loop, so snapshots can still
    // be rendered while the question is open.
    return box.exec() == QMessageBox::Yes;
}

QString pct(double v)
{
    return QString::number(v, 'f', 0) + "%";
}

} // namespace

// ---------------------------------------------------------------- graph

MonitorGraph::MonitorGraph(QWidget *parent) : QWidget(parent)
{
    // paintEvent scales by GRAPH_H rather than by height(), so the widget has to keep exactly this
    // height.
    setFixedHeight(GRAPH_H);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

void MonitorGraph::set_series(std::vector<double> cpu, std::vector<double> ram, int history_len)
{
    cpu_ = std::move(cpu);
    ram_ = std::move(ram);
    // At least 2, because paintEvent divides by history_len_ - 1.
    history_len_ = std::max(2, history_len);
    update();
}

void MonitorGraph::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = width() > 0 ? width() : 700;
    const double h = GRAPH_H;
    p.fillRect(rect(), GRAPH_BG);
    p.setPen(QPen(GRAPH_GRID, 1));
    for (int level : {25, 50, 75}) {
        const double y = h - level / 100.0 * h;
        p.drawLine(QPointF(0, y), QPointF(w, y));
    }
    auto draw = [&](const std::vector<double> &values, const QColor &colour) {
        // One value makes no line, and an empty history has no pts[0] to start the path from.
        if (values.size() < 2)
            return;
        std::vector<QPointF> pts;
        // x depends on the history's full length, not on how many values there are: with a length
        // of 60 and a width of 590 the step is 10 pixels, so 30 values end at x = 290 and the rest
        // stays empty. y leaves 2 pixels at both edges for the thick pen: in a height of 70, 100%
        // lies at 2 and 0% at 68.
        for (size_t i = 0; i < values.size(); ++i)
            pts.emplace_back(double(i) / (history_len_ - 1) * w, h - values[i] / 100.0 * (h - 4) - 2);
        // A smoothed line: quadratic curves through the midpoints.
        QPainterPath path(pts[0]);
        // Inner values only pull the curve towards them, so a lone spike is flattened: 0, 100, 0
        // peaks at about 67. The last point is left to the lineTo below; with just two points the
        // loop does not run and the line is straight.
        for (size_t i = 1; i + 1 < pts.size(); ++i)
            path.quadTo(pts[i], (pts[i] + pts[i + 1]) / 2);
        path.lineTo(pts.back());
        p.setPen(QPen(colour, 2));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    };
    draw(cpu_, CPU_COLOUR);
    draw(ram_, RAM_COLOUR);
}

// ---------------------------------------------------------------- view

SystemMonitorView::SystemMonitorView(QWidget *parent) : View(parent)
{
    // Both dialogs are reached through these members, so a replacement set after construction
    // takes effect at the next call.
    confirm = [this](const QString &title, const QString &text) {
        return ask(this, title, text);
    };
    show_error = [this](const QString &title, const QString &text) {
        QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    };

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto *body = new QWidget;
    body->setProperty("role", "scrollBody");
    scroll->setWidget(body);
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(24, 20, 24, 20);
    col->setSpacing(12);

    // 1. Header.
    col->addWidget(widgets::emoji_label("📊 Monitor do PC", 26, true, body));
    auto *subtitle = widgets::muted_label("CPU, memória, disco e rede em tempo real — descubra o que está travando", 13, body);
    subtitle->setWordWrap(true);
    col->addWidget(subtitle);

    // 2. Cards.
    auto *cards = new QHBoxLayout;
    cards->setSpacing(10);
    cpu_card = make_card(body, "🧠 CPU");
    ram_card = make_card(body, "💾 RAM");
    disk_card = make_card(body, "💿 Disco I/O");
    net_card = make_card(body, "🌐 Rede");
    // A Card does not hold its frame, so the frame is found as the parent of the value label. The
    // equal stretch gives the four cards the same share of the width.
    for (const Card *c : {&cpu_card, &ram_card, &disk_card, &net_card})
        cards->addWidget(c->value->parentWidget(), 1);
    col->addLayout(cards);

    // 3. Graph.
    auto *graph_box = box(body);
    auto *gl = new QVBoxLayout(graph_box);
    gl->setContentsMargins(14, 10, 14, 12);
    auto *graph_head = new QHBoxLayout;
    auto *graph_title = new QLabel("Últimos 2 minutos", graph_box);
    graph_title->setFont(theme::font(12, true));
    graph_head->addWidget(graph_title);
    graph_head->addStretch(1);
    graph_head->addWidget(legend("— CPU", CPU_COLOUR, graph_box));
    graph_head->addSpacing(10);
    graph_head->addWidget(legend("— RAM", RAM_COLOUR, graph_box));
    gl->addLayout(graph_head);
    graph = new MonitorGraph(graph_box);
    gl->addWidget(graph);
    col->addWidget(graph_box);

    // 4. Diagnosis.
    auto *diag_box = box(body);
    auto *dl = new QVBoxLayout(diag_box);
    dl->setContentsMargins(14, 10, 14, 12);
    dl->addWidget(widgets::emoji_label("🩺 Diagnóstico — por que pode estar travando?", 13, true, diag_box));
    diagnosis = new QLabel("Coletando dados...", diag_box);
    diagnosis->setFont(theme::font(12));
    diagnosis->setWordWrap(true);
    diagnosis->setMaximumWidth(760);
    diagnosis->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    dl->addWidget(diagnosis);
    col->addWidget(diag_box);

    // 5. Disks.
    auto *disk_box = box(body);
    auto *kl = new QVBoxLayout(disk_box);
    kl->setContentsMargins(14, 10, 14, 12);
    kl->addWidget(widgets::emoji_label("💿 Espaço em disco", 13, true, disk_box));
    disk_grid_ = new QGridLayout;
    disk_grid_->setHorizontalSpacing(10);
    // Only the bar's column grows; update_disks gives the name and the figures beside it fixed
    // widths.
    disk_grid_->setColumnStretch(1, 1);
    kl->addLayout(disk_grid_);
    col->addWidget(disk_box);

    // 6. Top lists.
    auto *lists = new QHBoxLayout;
    lists->setSpacing(10);
    // target points at the member itself, so the loop body fills in cpu_list and ram_list, which
    // _render needs later.
    for (auto [title, target] : {std::pair{"🔥 Top CPU", &cpu_list}, std::pair{"🧊 Top Memória", &ram_list}}) {
        auto *b = box(body);
        auto *bl = new QVBoxLayout(b);
        bl->setContentsMargins(14, 10, 14, 12);
        bl->setSpacing(4);
        bl->addWidget(widgets::emoji_label(title, 13, true, b));
        *target = new QVBoxLayout;
        (*target)->setSpacing(3);
        bl->addLayout(*target);
        // Takes up the spare height, so the shorter list keeps its rows at the top.
        bl->addStretch(1);
        lists->addWidget(b, 1);
    }
    col->addLayout(lists);
    col->addStretch(1);
}

// The monitor (a member) stops its loop and joins a kill under way before the
// widgets go.
SystemMonitorView::~SystemMonitorView() = default;

// The frame owns the labels and the bar; the returned Card only points at them.
SystemMonitorView::Card SystemMonitorView::make_card(QWidget *parent, const QString &title)
{
    auto *frame = box(parent);
    auto *l = new QVBoxLayout(frame);
    l->setContentsMargins(14, 10, 14, 12);
    l->setSpacing(4);
    auto *t = widgets::emoji_label(title, 11, false, frame);
    t->setProperty("role", "muted");
    l->addWidget(t);
    Card c;
    c.value = new QLabel("—", frame);
    c.value->setFont(theme::font(20, true));
    l->addWidget(c.value);
    c.sub = widgets::muted_label("", 10, frame);
    l->addWidget(c.sub);
    c.bar = new widgets::LevelBar(6, frame);
    l->addWidget(c.bar);
    return c;
}

void SystemMonitorView::on_show()
{
    // The callback runs on the sampling thread and must not touch widgets. It captures the
    // snapshot by value, so the posted call does not depend on how long the reference stays valid.
    monitor_.start([this](const Snapshot &snap) {
        ui::post(this, [snap](SystemMonitorView *v) { v->_render(snap); });
    });
}

void SystemMonitorView::on_hide()
{
    // Nothing is cleared here: the widgets keep the last figures until sampling starts again.
    monitor_.stop();
}

void SystemMonitorView::_render(const Snapshot &s)
{
    // If a section throws, those before it are already updated and those after it keep their old
    // content until the next snapshot.
    try {
        // The tone is matched by the application's style sheet, and an empty one brings back the
        // normal colour. The unrounded value is compared, so 85.4 shows as "85%" but is already
        // red.
        auto hot = [](QLabel *label, double v) { widgets::set_style_property(label, "tone", v > 85 ? "red" : ""); };
        cpu_card.value->setText(pct(s.cpu_total));
        hot(cpu_card.value, s.cpu_total);
        cpu_card.sub->setText(QString("%1 núcleos • %2 MHz").arg(s.cpu_per_core.size()).arg(s.cpu_freq, 0, 'f', 0));
        cpu_card.bar->set_value(s.cpu_total / 100);

        ram_card.value->setText(pct(s.ram_percent));
        hot(ram_card.value, s.ram_percent);
        ram_card.sub->setText(fmt_bytes(double(s.ram_used)) + " / " + fmt_bytes(double(s.ram_total)));
        ram_card.bar->set_value(s.ram_percent / 100);

        const double io = s.disk_read_s + s.disk_write_s;
        disk_card.value->setText(fmt_speed(io));
        disk_card.sub->setText("⬇ " + fmt_speed(s.disk_read_s) + "  ⬆ " + fmt_speed(s.disk_write_s));
        // Bars take a fraction from 0 to 1. Reads and writes together fill this one at 104857600,
        // so a sum of 26214400 gives a quarter; min() holds higher rates at full.
        disk_card.bar->set_value(std::min(1.0, io / 104857600.0));

        net_card.value->setText(fmt_speed(s.net_down_s));
        net_card.sub->setText("⬇ " + fmt_speed(s.net_down_s) + "  ⬆ " + fmt_speed(s.net_up_s));
        // Unlike the disk card, the headline and the bar follow downloads alone; uploads appear
        // just in the line between them.
        net_card.bar->set_value(std::min(1.0, s.net_down_s / 52428800.0));

        graph->set_series(s.cpu_history, s.ram_history, monitor_.history_len());

        const auto alerts = diagnose(s);
        QStringList lines;
        for (const Alert &a : alerts)
            lines << a.icon + " " + a.message;
        // Joined with line breaks first, since rich_emoji escapes the text and turns each break
        // into a <br>; a <br> put in earlier would show as text.
        diagnosis->setText(theme::rich_emoji(lines.join('\n')));
        // The first alert alone sets the colour of the whole text, so the order in which diagnose
        // returns them matters. With no alerts the text is empty and the tone neutral.
        const QString icon = alerts.empty() ? QString() : alerts.front().icon;
        widgets::set_style_property(diagnosis, "tone", icon == "🔴" ? "red" : icon == "🟡" ? "orange" : "");

        update_disks(s.disks);
        fill_list(cpu_list, s.top_cpu, true);
        fill_list(ram_list, s.top_ram, false);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "system monitor render: %s\n", e.what());
    }
}

// Rows are keyed by device name: the first sight of a device builds its widgets, and later
// snapshots only change the bar and the figures.
void SystemMonitorView::update_disks(const std::vector<Disk> &disks)
{
    for (const Disk &d : disks) {
        auto it = disk_rows_.find(d.device);
        if (it == disk_rows_.end()) {
            // Read before anything is added, so the new row goes below the existing ones.
            const int row = disk_grid_->rowCount();
            auto *parent = disk_grid_->parentWidget();
            DiskRow r{new QLabel(parent), new widgets::LevelBar(10, parent), widgets::muted_label("", 10, parent)};
            r.name->setFont(theme::font(11, true));
            r.name->setFixedWidth(60);
            r.name->setTextFormat(Qt::PlainText);
            r.name->setToolTip(plain_tip(d.device));
            // Measured after the bold font is set, or the cut would be worked out for another
            // width. Cutting in the middle keeps both ends of the name, and the tip has it in
            // full.
            r.name->setText(r.name->fontMetrics().elidedText(d.device, Qt::ElideMiddle, 60));
            r.info->setFixedWidth(180);
            r.info->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            disk_grid_->addWidget(r.name, row, 0);
            disk_grid_->addWidget(r.bar, row, 1);
            disk_grid_->addWidget(r.info, row, 2);
            it = disk_rows_.insert(d.device, r);
        }
        it->bar->set_value(d.percent / 100);
        // Set on every update so that the colour can also go back. The limits are exclusive: 80 is
        // still blue, 80.5 orange, 90 still orange and 90.5 red.
        it->bar->set_colour(d.percent > 90   ? QColor("#E74C3C")
                            : d.percent > 80 ? QColor("#E67E22")
                                             : QColor("#1F6FEB"));
        it->info->setText(fmt_bytes(double(d.used)) + " / " + fmt_bytes(double(d.total)) + "  ("
                          + QString::number(d.percent, 'f', 0) + "%)");
    }
}

void SystemMonitorView::fill_list(QVBoxLayout *list, const std::vector<ProcessGroup> &groups, bool cpu)
{
    // takeAt hands over only the layout item, so the row's widget has to be disposed of as well;
    // its labels and button go with it.
    while (QLayoutItem *item = list->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    auto *parent = list->parentWidget();
    for (const ProcessGroup &g : groups) {
        auto *row = new widgets::Tile({theme::gray(82), theme::gray(22)}, 6, parent);
        auto *rl = new QHBoxLayout(row);
        rl->setContentsMargins(8, 2, 4, 2);
        // Only the label is shortened; the tip and the kill use the full name. Three processes
        // named "editor" show as "editor  ×3".
        QString text = g.name.left(26);
        if (g.count > 1)
            text += "  ×" + QString::number(g.count);
        auto *name = new QLabel(row);
        name->setTextFormat(Qt::PlainText);
        name->setText(text);
        name->setFont(theme::font(11));
        name->setToolTip(plain_tip(g.name));
        rl->addWidget(name, 1);
        auto *metric = new QLabel(cpu ? pct(g.cpu_norm) : fmt_bytes(double(g.ram)), row);
        metric->setFont(theme::font(11, true));
        metric->setFixedWidth(70);
        metric->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        rl->addWidget(metric);
        auto *kill = new QPushButton("✕", row);
        kill->setProperty("role", "rowAction");
        kill->setFixedSize(24, 20);
        kill->setToolTip(plain_tip("Finalizar " + g.name));
        kill->setCursor(Qt::PointingHandCursor);
        // Read when the row is built, so a button follows the flag only from the next snapshot on.
        // Until then the check at the top of _kill turns extra clicks away.
        kill->setEnabled(!kill_running_);
        // The group is copied because the row outlives the snapshot it came from.
        connect(kill, &QPushButton::clicked, this, [this, g] { _kill(g); });
        rl->addWidget(kill);
        list->addWidget(row);
    }
}

void SystemMonitorView::_kill(const ProcessGroup &group)
{
    if (kill_running_)
        return;
    const QString plural = group.count > 1 ? " (" + QString::number(group.count) + " processos)" : QString();
    if (!confirm("Finalizar processo",
                 "Finalizar '" + group.name + "'" + plural + "?\n\n⚠️ Trabalho não salvo nesse programa será perdido."))
        return;
    // Set after the question, so a refusal has nothing to undo, and before end_group, whose two
    // callbacks each clear it again through a post to the interface thread.
    kill_running_ = true;
    // Ending waits up to 2 s for each program to close: never on this thread.
    monitor_.end_group(
        group, [this](int) { ui::post(this, [](SystemMonitorView *v) { v->kill_running_ = false; }); },
        [this, name = group.name](const QString &error) {
            std::fprintf(stderr, "kill %s: %s\n", qPrintable(name), qPrintable(error));
            ui::post(this, [error](SystemMonitorView *v) {
                // Cleared before the error box, which blocks until it is closed; snapshots
                // rendered meanwhile can then enable the buttons again.
                v->kill_running_ = false;
                v->show_error("Erro", "Não consegui finalizar: " + error
                                          + "\n(Processos do sistema exigem permissão de administrador.)");
            });
        });
}
