#include "ui/welcome_window.h"

#include "tools/components.h"
#include "tools/config.h"
#include "tools/settings_keys.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstdio>

WelcomeWindow::WelcomeWindow(std::optional<QMap<QString, bool>> installed, QWidget *parent) : QWidget(parent, Qt::Window)
{
    setObjectName("AppRoot");
    setWindowTitle("Kortavo — Bem-vindo");
    setFixedSize(560, 620);
    const QString icon = QCoreApplication::applicationDirPath() + "/assets/logo.ico";
    if (QFileInfo::exists(icon))
        setWindowIcon(QIcon(icon));
    // Centres the window from the same 560 x 620 as the fixed size, so both places must change
    // together: a 1920 x 1080 screen gives x = 680 and y = 230. Without a screen the position is
    // left to the window system.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect geo = screen->geometry();
        move((geo.width() - 560) / 2, (geo.height() - 620) / 2);
    }

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(8);

    auto *badge = new QLabel("K", this);
    badge->setProperty("role", "badge");
    badge->setFixedSize(52, 52);
    badge->setAlignment(Qt::AlignCenter);
    badge->setFont(theme::font(28, true));
    layout->addWidget(badge, 0, Qt::AlignHCenter);

    auto *title = new QLabel("Bem-vindo ao Kortavo!", this);
    title->setFont(theme::font(20, true));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    auto *intro = widgets::muted_label("Algumas ferramentas usam componentes de IA pesados que não vêm no instalador. "
                                       "Escolha o que você quer usar — baixamos agora. Você pode baixar depois em "
                                       "Configurações.",
                                       12, this);
    intro->setWordWrap(true);
    intro->setAlignment(Qt::AlignCenter);
    intro->setFixedWidth(500);
    layout->addWidget(intro, 0, Qt::AlignHCenter);
    layout->addSpacing(6);

    const auto area = widgets::vertical_scroll(this);
    QScrollArea *scroll = area.scroll;
    QWidget *body = area.body;
    QVBoxLayout *body_layout = area.layout;
    body_layout->setContentsMargins(0, 0, 0, 0);
    body_layout->setSpacing(10);
    // Cards and rows_ grow in the same order, so the row number taken by check_box, status_line
    // and size_label is also the component's place in COMPONENTS().
    for (const auto &c : components::COMPONENTS()) {
        auto *card = new QFrame(body);
        card->setProperty("role", "welcomeCard");
        auto *card_layout = new QVBoxLayout(card);
        card_layout->setContentsMargins(16, 12, 16, 12);
        card_layout->setSpacing(4);
        auto *top = new QHBoxLayout;
        auto *check = new QCheckBox(c.title, card);
        check->setFont(theme::font(14, true));
        top->addWidget(check, 1);
        auto *size = new QLabel("~" + QString::number(c.download_mb) + " MB", card);
        size->setFont(theme::font(11, true));
        size->setProperty("tone", "gray");
        top->addWidget(size);
        card_layout->addLayout(top);
        auto *desc = widgets::muted_label(c.description, 11, card);
        desc->setWordWrap(true);
        desc->setMaximumWidth(460);
        card_layout->addWidget(desc);
        auto *status = new StatusLine(card, 11);
        card_layout->addWidget(status);
        body_layout->addWidget(card);
        // The row only borrows these pointers: the widgets belong to the card through their Qt
        // parent. Each row starts as not installed until apply_states says otherwise.
        rows_.push_back({c.id, check, size, status, false});
    }
    body_layout->addStretch(1);
    layout->addWidget(scroll, 1);

    auto *footer = new QHBoxLayout;
    skip_ = widgets::outlined_button("Pular por agora", this);
    skip_->setFixedSize(150, 40);
    install_ = new QPushButton("Baixar selecionados", this);
    install_->setFixedHeight(40);
    install_->setFont(theme::font(14, true));
    footer->addWidget(skip_);
    footer->addWidget(install_, 1);
    layout->addLayout(footer);

    connect(skip_, &QPushButton::clicked, this, &WelcomeWindow::finish);
    // One button with two jobs: it starts the batch until the batch has ended, then done_ turns
    // the next click into finish.
    connect(install_, &QPushButton::clicked, this, [this] {
        if (done_)
            finish();
        else
            install_selection();
    });

    if (installed) {
        apply_states(*installed);
    } else {
        // Until the probe answers, nobody knows what is installed: a box
        // ticked now could reinstall a component that is already there.
        for (Row &row : rows_)
            row.check->setEnabled(false);
        installer_.probe(
            [this](const QMap<QString, bool> &states) {
                ui::post(this, [states](WelcomeWindow *w) { w->apply_states(states); });
            },
            [this](const QString &message) {
                // Without an answer every component is offered: installing one
                // again does no harm, and nothing would be offered otherwise.
                std::fprintf(stderr, "welcome: probe failed: %s\n", qPrintable(message));
                // An empty map counts as "nothing installed", because apply_states reads a missing
                // id as false and so enables the boxes.
                ui::post(this, [](WelcomeWindow *w) { w->apply_states({}); });
            });
    }
}

// The installer member cancels and joins first: pip is killed and nothing
// reaches the rows once they are going.
WelcomeWindow::~WelcomeWindow() = default;

// Returns -1 for an unknown id. The install callbacks index rows_ with the result unchecked, so
// the ids they receive must be ones that install_selection took from rows_.
int WelcomeWindow::row_index(const QString &id) const
{
    for (int i = 0; i < rows_.size(); ++i)
        if (rows_[i].id == id)
            return i;
    return -1;
}

// Installed is a one-way state: a row once marked stays marked even if a later map says false or
// lacks its id. With rows a and b and the map {a: true}, a is marked and b gets its box enabled,
// unless a batch is running.
void WelcomeWindow::apply_states(const QMap<QString, bool> &states)
{
    for (Row &row : rows_) {
        if (states.value(row.id))
            mark_installed(row);
        else if (!installing_ && !row.installed)
            row.check->setEnabled(true);
    }
}

// Clearing the tick as well as disabling the box keeps the row out of a later selection;
// install_selection also tests the installed flag.
void WelcomeWindow::mark_installed(Row &row)
{
    row.installed = true;
    row.check->setChecked(false);
    row.check->setEnabled(false);
    row.size->setText("✓ instalado");
    widgets::set_style_property(row.size, "tone", "green");
}

// An empty selection counts as a finished window: it goes straight to finish, which stores the
// setting and closes, and no batch is counted.
void WelcomeWindow::install_selection()
{
    if (installing_)
        return;
    QStringList selected;
    for (const Row &row : rows_)
        if (row.check->isChecked() && !row.installed)
            selected << row.id;
    if (selected.isEmpty()) {
        finish();
        return;
    }
    installing_ = true;
    install_->setText("Baixando...");
    install_->setEnabled(false);
    skip_->setEnabled(false);
    // The boxes stay disabled after the batch too, since its end only brings the two buttons back.
    // Another attempt at a failed component therefore needs a new window.
    for (Row &row : rows_)
        row.check->setEnabled(false);

    ComponentInstaller::InstallCallbacks callbacks;
    callbacks.on_progress = [this](const QString &id, const QString &line) {
        ui::post(this, [id, line](WelcomeWindow *w) { w->rows_[w->row_index(id)].status->show_status(line, "gray"); });
    };
    callbacks.on_installed = [this](const QString &id) {
        ui::post(this, [id](WelcomeWindow *w) {
            Row &row = w->rows_[w->row_index(id)];
            row.status->show_status("✓ Instalado!", "green");
            w->mark_installed(row);
        });
    };
    // A failure touches only the status line of its row. The row stays not installed, and the
    // buttons wait for the end of the batch.
    callbacks.on_failed = [this](const QString &id, const QString &message) {
        ui::post(this, [id, message](WelcomeWindow *w) {
            w->rows_[w->row_index(id)].status->show_status("Erro: " + message, "red");
        });
    };
    // The batch ends either way; a cancel comes only as the window goes, and
    // then nothing reaches it.
    auto end = [this] {
        ui::post(this, [](WelcomeWindow *w) {
            w->installing_ = false;
            w->done_ = true;
            w->install_->setText("Concluir");
            w->install_->setEnabled(true);
            w->skip_->setEnabled(true);
        });
    };
    // Both outcomes share the same ending, so an error that stops the batch still unlocks the
    // buttons, which were disabled above.
    callbacks.on_done = end;
    callbacks.on_error = [end](const QString &message) {
        std::fprintf(stderr, "welcome: install stopped: %s\n", qPrintable(message));
        end();
    };
    ++batches_started_;
    installer_.install(selected, std::move(callbacks));
}

void WelcomeWindow::finish()
{
    try {
        config::set_bool(settings::WELCOME_SHOWN, true);
    } catch (const std::exception &e) {
        // Nothing is lost, but the window would come back at every start
        // with no word of why.
        std::fprintf(stderr, "welcome: %s\n", e.what());
        QMessageBox::warning(this, "Kortavo",
                             QString::fromUtf8(e.what())
                                 + "\n\nEsta tela de boas-vindas vai aparecer de novo na próxima vez que o Kortavo abrir.");
    }
    close();
}

void WelcomeWindow::closeEvent(QCloseEvent *event)
{
    // Closing through the title bar leaves welcome_shown as it was, so the
    // window comes back at the next start.
    QWidget::closeEvent(event);
    // A window can be closed, shown and closed again; the flag limits the signal to the first
    // time.
    if (!closed_) {
        closed_ = true;
        Q_EMIT closed();
    }
}

// The signal is connected before show, and closed_ is tested before exec: a quit that comes before
// the loop runs has no effect, so without the test the wait would never end.
void WelcomeWindow::run()
{
    QEventLoop loop;
    connect(this, &WelcomeWindow::closed, &loop, &QEventLoop::quit);
    show();
    if (!closed_)
        loop.exec();
}

// The stored setting is read first, so a finished window costs no probe. In that case `states` is
// left untouched.
bool WelcomeWindow::should_show(QMap<QString, bool> *states)
{
    if (config::get_bool(settings::WELCOME_SHOWN, settings::WELCOME_SHOWN_DEFAULT))
        return false;
    // The probe starts the component runtime, which can take seconds on a cold
    // disk: it runs as a job while this thread keeps serving its events. Without
    // a runtime it answers at once (nothing is installed).
    QMap<QString, bool> installed;
    {
        // The probe is declared after the loop and therefore destroyed before it, so its
        // callbacks, which hold references to the loop, don't outlive it.
        QEventLoop loop;
        ComponentInstaller probe;
        probe.probe(
            [&loop, &installed](const QMap<QString, bool> &found) {
                // The result is stored before quit, so it is complete when exec returns.
                ui::post(&loop, [&installed, found](QEventLoop *l) {
                    installed = found;
                    l->quit();
                });
            },
            [&loop](const QString &message) {
                // Without an answer every component is offered, as when none is there.
                std::fprintf(stderr, "welcome: probe failed: %s\n", qPrintable(message));
                ui::post(&loop, [](QEventLoop *l) { l->quit(); });
            });
        loop.exec();
    }
    // Turns "no answer" into a full map. With components a and b it becomes {a: false, b: false},
    // so the caller gets a state for each and the loop below returns true.
    if (installed.isEmpty())
        for (const components::Component &c : components::COMPONENTS())
            installed[c.id] = false;
    if (states)
        *states = installed;
    for (bool ok : installed)
        if (!ok)
            return true;
    return false;
}

// Passing no states makes the new window probe for itself. A null owner gives a window without a
// parent.
void WelcomeWindow::open_manually(QWidget *owner)
{
    // A window of its own, but owned by the program's window: it goes (and its
    // installs are cancelled) when that window goes, and it never keeps the
    // program running after the main window was closed.
    auto *window = new WelcomeWindow(std::nullopt, owner ? owner->window() : nullptr);
    // Nobody keeps the pointer, so closing has to free the window. The connection below covers a
    // program that quits while it is still open.
    window->setAttribute(Qt::WA_DeleteOnClose);
    connect(qApp, &QCoreApplication::aboutToQuit, window, &QObject::deleteLater);
    window->show();
}
