/*
 * Builds the settings card of optional components, one row each with a status line and a button,
 * and offers section() and link_label() as building blocks for settings pages. The constructor
 * starts a probe, whose answer goes through apply_states() to give each button its installed or
 * download look. A press runs _download(), which asks, marks the id in installing_ and hands the
 * install to installer_; the callbacks come back through ui::post and end in finish(). They find
 * their row by id, while asking_ and installing_ keep one id from being started twice.
 */
#include "ui/settings_components.h"

#include "tools/components.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/welcome_window.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace settings_ui {

// Hands back through body the same layout that holds the heading, so what a caller adds lands
// below it. body may be null, and an empty subtitle adds no label.
QFrame *section(QWidget *parent, const QString &title, const QString &subtitle, QVBoxLayout **body)
{
    auto *frame = new QFrame(parent);
    frame->setProperty("role", "card"); // corner radius 12, ('gray88', 'gray17')
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(6);
    layout->addWidget(widgets::emoji_label(title, 14, true, frame));
    if (!subtitle.isEmpty()) {
        auto *sub = widgets::muted_label(subtitle, 11, frame);
        sub->setWordWrap(true);
        sub->setMaximumWidth(620);
        layout->addWidget(sub);
    }
    layout->addSpacing(4);
    if (body)
        *body = layout;
    return frame;
}

namespace {

// Acts when the left button is released inside the label, so dragging off before letting go
// cancels the click. The base handler still runs on this object after on_click_, so the callback
// must not delete the label directly.
class LinkLabel : public QLabel {
public:
    LinkLabel(std::function<void()> on_click, QWidget *parent) : QLabel(parent), on_click_(std::move(on_click)) {}

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && on_click_)
            on_click_();
        QLabel::mouseReleaseEvent(event);
    }

private:
    std::function<void()> on_click_;
};

} // namespace

QLabel *link_label(const QString &text, int pixel_size, std::function<void()> on_click, QWidget *parent)
{
    auto *label = new LinkLabel(std::move(on_click), parent);
    label->setTextFormat(Qt::RichText);
    label->setText(theme::rich_emoji(text));
    label->setProperty("role", "link");
    QFont f = theme::font(pixel_size);
    f.setUnderline(true);
    label->setFont(f);
    label->setCursor(Qt::PointingHandCursor);
    label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    return label;
}

} // namespace settings_ui

namespace {

QString download_text(const components::Component &c)
{
    return "⬇ Baixar (" + QString::number(c.download_mb) + " MB)";
}

// Anything but Yes counts as no, including Escape. exec() runs its own event loop, so posted
// callbacks and timers go on while the question is open.
bool ask_yes_no(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Yes;
}

} // namespace

SettingsComponents::SettingsComponents(QWidget *parent) : QFrame(parent)
{
    confirm = [this](const QString &title, const QString &text) { return ask_yes_no(this, title, text); };
    open_components_window = [this] { WelcomeWindow::open_manually(this); };

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QVBoxLayout *body = nullptr;
    outer->addWidget(settings_ui::section(
        this, "📦 Componentes opcionais",
        "Recursos pesados que não vêm no instalador — baixe só o que você for usar. Ficam salvos no seu PC.", &body));

    for (const components::Component &c : components::COMPONENTS()) {
        auto *line = new QHBoxLayout;
        line->setSpacing(12);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *title = new QLabel(c.title);
        title->setFont(theme::font(12, true));
        texts->addWidget(title);
        auto *desc = widgets::muted_label(c.description, 10);
        desc->setWordWrap(true);
        texts->addWidget(desc);
        Row row;
        row.id = c.id;
        row.status = new StatusLine(nullptr, 10);
        row.status->setTextFormat(Qt::PlainText); // installer output is never markup
        texts->addWidget(row.status);
        line->addLayout(texts, 1);

        row.button = new QPushButton("⏳ Verificando...");
        row.button->setFixedSize(170, 30);
        row.button->setEnabled(false);
        row.button->setCursor(Qt::PointingHandCursor);
        // The lambdas keep the id and look the row up when they fire: row is a local, and
        // push_back() stores a copy of it.
        const QString id = c.id;
        connect(row.button, &QPushButton::clicked, this, [this, id] { _download(id); });
        line->addWidget(row.button, 0, Qt::AlignVCenter);

        row.dots = new QTimer(this);
        row.dots->setInterval(500);
        connect(row.dots, &QTimer::timeout, this, [this, id] { tick_dots(row_of(id)); });

        // The labels and the button made without a parent get one here: adding line to a layout
        // already set on a frame reparents its widgets to that frame.
        body->addLayout(line);
        body->addSpacing(4);
        rows_.push_back(row);
    }

    open_button_ = widgets::outlined_button("📥  Abrir tela de componentes");
    open_button_->setFixedHeight(32);
    connect(open_button_, &QPushButton::clicked, this, [this] {
        if (open_components_window)
            open_components_window();
    });
    body->addWidget(open_button_);

    // Probing starts the component runtime: never on the interface thread.
    installer_.probe(
        [this](const QMap<QString, bool> &states) {
            ui::post(this, [states](SettingsComponents *s) { s->apply_states(states); });
        },
        [this](const QString &message) {
            std::fprintf(stderr, "settings: component check failed: %s\n", qPrintable(message));
            // A failed probe counts as nothing installed: with an empty map, each row not being
            // installed offers its download instead of staying disabled on the checking text.
            ui::post(this, [](SettingsComponents *s) { s->apply_states({}); });
        });
}

// The installer member cancels and joins first (pip is killed), before the
// rows go.
SettingsComponents::~SettingsComponents() = default;

const SettingsComponents::Row &SettingsComponents::row(const QString &id) const
{
    for (const Row &r : rows_)
        if (r.id == id)
            return r;
    throw std::out_of_range("unknown component row");
}

SettingsComponents::Row &SettingsComponents::row_of(const QString &id)
{
    return const_cast<Row &>(row(id));
}

// An id absent from states reads as false and gets the download button. A row in installing_ keeps
// its busy look whatever the probe found, until finish() releases it. checked_ means that the
// probe has answered, failed or not.
void SettingsComponents::apply_states(const QMap<QString, bool> &states)
{
    checked_ = true;
    for (Row &r : rows_) {
        if (installing_.contains(r.id)) {
            r.button->setText("⏳ Baixando...");
            r.button->setEnabled(false);
        } else if (states.value(r.id)) {
            show_installed_button(r);
        } else {
            show_download_button(r);
        }
    }
}

void SettingsComponents::show_download_button(Row &r)
{
    widgets::set_style_property(r.button, "role", QVariant());
    widgets::set_style_property(r.button, "tone", QVariant());
    r.button->setText(download_text(components::find(r.id)));
    r.button->setEnabled(true);
}

void SettingsComponents::show_installed_button(Row &r)
{
    widgets::set_style_property(r.button, "role", "outlined");
    widgets::set_style_property(r.button, "tone", "green");
    r.button->setText("✓ Instalado");
    r.button->setEnabled(false);
}

void SettingsComponents::_download(const QString &id)
{
    // A second press while the question is open or the install runs does nothing.
    if (installing_.contains(id) || asking_.contains(id))
        return;
    const components::Component &c = components::find(id);
    const QString question = c.title + "\n\n" + c.description + "\n\nVai baixar ~" + QString::number(c.download_mb)
                             + " MB da internet e instalar no seu PC.\nNa 1ª vez também baixa um pequeno instalador (~15 MB)."
                             + "\n\nPode levar alguns minutos. Deseja continuar?";
    // Set around the question because its event loop can deliver a further call for the same id
    // before this one returns. It is removed whatever the answer, so a refusal leaves the button
    // usable; an empty confirm counts as a refusal.
    asking_.insert(id);
    const bool yes = confirm && confirm("Baixar componente", question);
    asking_.remove(id);
    if (!yes)
        return;

    installing_.insert(id);
    Row &r = row_of(id);
    r.button->setText("⏳ Baixando...");
    r.button->setEnabled(false);
    r.status->show_status("Iniciando...", "gray");
    r.dots_phase = 0;
    r.dots->start();

    ComponentInstaller::InstallCallbacks callbacks;
    callbacks.on_progress = [this](const QString &id, const QString &line) {
        ui::post(this, [id, line](SettingsComponents *s) { s->row_of(id).status->show_status(line, "gray"); });
    };
    callbacks.on_installed = [this](const QString &id) {
        ui::post(this, [id](SettingsComponents *s) { s->finish(id, true, {}); });
    };
    callbacks.on_failed = [this](const QString &id, const QString &message) {
        ui::post(this, [id, message](SettingsComponents *s) { s->finish(id, false, message); });
    };
    // A cancel comes only as the section goes, and then nothing reaches it.
    callbacks.on_error = [this, id](const QString &message) {
        std::fprintf(stderr, "settings: install %s stopped: %s\n", qPrintable(id), qPrintable(message));
        // on_error brings no id, so the one captured from this call tells finish() which row to
        // release.
        ui::post(this, [id, message](SettingsComponents *s) { s->finish(id, false, message); });
    };
    installer_.install({id}, std::move(callbacks));
}

// Strips trailing dots and spaces, then adds 0 to 3 dots by phase. From "Iniciando..." at phase 0
// the ticks show "Iniciando.", "Iniciando..", "Iniciando...", then "Iniciando" with none, and
// round again. Stripping first keeps the dots from piling up, and a new progress line is picked up
// by itself, as the text is read afresh on each tick.
void SettingsComponents::tick_dots(Row &r)
{
    QString text = r.status->text();
    while (text.endsWith('.') || text.endsWith(' '))
        text.chop(1);
    r.dots_phase = (r.dots_phase + 1) % 4;
    r.status->show_status(text + QString(r.dots_phase, '.'), r.status->colour());
}

// The timer has to stop, or it would go on adding dots to the final message. Taking the id out of
// installing_ lets _download() accept it again, so a failed install can be retried from the
// restored button.
void SettingsComponents::finish(const QString &id, bool ok, const QString &message)
{
    Row &r = row_of(id);
    r.dots->stop();
    installing_.remove(id);
    if (ok) {
        show_installed_button(r);
        r.status->show_status("✓ Pronto pra usar!", "green");
    } else {
        show_download_button(r);
        r.status->show_status("Erro: " + message, "red");
    }
}
