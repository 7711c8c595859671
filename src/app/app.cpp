#include "app/app.h"

#include "tools/config.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"
#include "ui/home.h"
#include "ui/post.h"
#include "ui/sidebar.h"
#include "ui/theme.h"
#include "ui/view.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QPixmap>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>

#include <cstdio>

App::App(const ViewFactories &factories, QWidget *parent) : QWidget(parent), factories_(factories)
{
    setObjectName("AppRoot");
    setWindowTitle("Kortavo");
    resize(1180, 720);
    setMinimumSize(980, 640);
    setAcceptDrops(true);

    // Decoding the icon files is a good part of a start's work, and nothing
    // shows an icon before the window is up: they are read after the first
    // frame, and set again later because some window managers map the window
    // late and drop an icon set too early.
    QTimer::singleShot(400, this, &App::apply_icons);
    QTimer::singleShot(1200, this, &App::apply_icons);

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(0, 1);

    sidebar_ = new Sidebar(this, [this](const QString &id) { navigate(id); });
    grid->addWidget(sidebar_, 0, 0, 2, 1);

    stack_ = new QStackedWidget(this);
    grid->addWidget(stack_, 0, 1);

    // The window's first frame is drawn before the application style sheet is
    // in force (see theme::apply_palette): the status bar draws its own
    // background, as the sidebar and the home screen do.
    auto *status_bar = new widgets::Tile(theme::STATUS_BAR, 0, this);
    status_bar->setFixedHeight(28);
    auto *status_layout = new QHBoxLayout(status_bar);
    status_layout->setContentsMargins(14, 0, 14, 0);
    status_label_ = new StatusLine(status_bar, 11);
    status_label_->setWordWrap(false);
    status_label_->show_status("Pronto", status_bus::GRAY);
    status_layout->addWidget(status_label_);
    grid->addWidget(status_bar, 1, 1);

    // The bus has no unsubscribe: the subscriber outlives a window that a test
    // destroys, so the message goes to the application object and reaches the
    // window, on the interface thread, only if it still exists then.
    QPointer<App> self(this);
    status_bus::subscribe([self](const QString &message, const QString &colour) {
        if (QCoreApplication *app = QCoreApplication::instance())
            ui::post(app, [self, message, colour] {
                if (self)
                    self->_on_status(message, colour);
            });
    });

    // Built inside the stack: moving a widget tree under a new parent makes
    // the style sheet polish all of it a second time.
    auto *home = new HomeView(stack_, [this](const QString &id) { navigate(id); });
    views_.insert("home", home);
    stack_->addWidget(home);
    navigate("home");

    follow_theme_setting();
}

void App::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    // Qt ends the event loop only when the last window closes, and the welcome
    // window opened from Settings is a window of its own: close every other one
    // (they delete themselves, stopping their work) and leave the loop.
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window != this && window->isVisible())
            window->close();
    QCoreApplication::quit();
}

void App::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    // Queued from the frame itself, so it runs once the frame is on screen. A
    // zero timer set up while the window was built is not enough: it fires in
    // the event loop's first pass, before the window system has asked for
    // the first frame, and held that frame back by all of its work.
    if (!first_frame_seen_) {
        first_frame_seen_ = true;
        QTimer::singleShot(0, this, &App::after_first_frame);
    }
}

void App::after_first_frame()
{
    // Nothing shown in the first frame needs the style sheet, and polishing
    // every widget against it would have held the frame back.
    theme::apply_style_sheet();
    apply_icons();
    sidebar_->enable_clear_button();
}

void App::_on_status(const QString &message, const QString &colour)
{
    status_label_->show_status(message.isEmpty() ? QStringLiteral("Pronto") : message, colour);
}

View *App::_get_view(const QString &view_id)
{
    if (View *v = views_.value(view_id))
        return v;
    auto it = factories_.constFind(view_id);
    if (it == factories_.constEnd())
        return nullptr;
    // The screens are styled by the application style sheet; one opened
    // before the first frame (a click that fast, a test) brings it in now.
    theme::apply_style_sheet();
    View *v = (*it)(this);
    if (!v)
        return nullptr;
    stack_->addWidget(v);
    views_.insert(view_id, v);
    return v;
}

void App::navigate(const QString &view_id)
{
    View *view = nullptr;
    try {
        view = _get_view(view_id);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "navigate(%s): %s\n", qPrintable(view_id), e.what());
        status_bus::publish("Erro ao abrir '" + view_id + "': " + QString::fromUtf8(e.what()), status_bus::RED);
        return;
    }
    if (!view)
        return;

    if (!current_view_.isEmpty() && current_view_ != view_id) {
        if (View *old = views_.value(current_view_)) {
            try {
                old->on_hide();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "on_hide(%s): %s\n", qPrintable(current_view_), e.what());
            }
        }
    }
    try {
        if (view_id == "history")
            view->refresh();
        view->on_show();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "on_show(%s): %s\n", qPrintable(view_id), e.what());
    }
    stack_->setCurrentWidget(view);
    sidebar_->set_active(view_id);
    current_view_ = view_id;
}

void App::apply_icons()
{
    if (!icons_read_) {
        icons_read_ = true;
        const QString assets = QCoreApplication::applicationDirPath() + "/assets";
        // The PNG, when it loads, replaces the ICO as this window's icon and
        // is every later window's default: the ICO is read only without it.
        // Read as PNG by name: an icon made from the file's path has every
        // image-format plugin loaded to guess the format first.
        QImageReader reader(assets + "/logo_256.png", "png");
        reader.setAutoDetectImageFormat(false);
        const QImage png = reader.read();
        if (!png.isNull()) {
            icon_ = QIcon(QPixmap::fromImage(png));
            QApplication::setWindowIcon(icon_);
        }
        if (icon_.isNull() && QFileInfo::exists(assets + "/logo.ico"))
            icon_ = QIcon(assets + "/logo.ico");
    }
    if (!icon_.isNull())
        setWindowIcon(icon_);
}

void App::follow_theme_setting()
{
    // Settings are saved by atomic rename, so the folder is watched rather than
    // the file (a replaced file drops out of a file watch).
    config_watcher_ = new QFileSystemWatcher(this);
    const QString dir = QString::fromStdString(config::config_dir().string());
    QDir().mkpath(dir);
    config_watcher_->addPath(dir);
    connect(config_watcher_, &QFileSystemWatcher::directoryChanged, this, [] {
        const QString wanted = config::get(settings::THEME, settings::THEME_DEFAULT);
        const QString normalised = (wanted == "light" || wanted == "system") ? wanted : QStringLiteral("dark");
        if (normalised != theme::current_setting())
            theme::apply(normalised);
    });
}
