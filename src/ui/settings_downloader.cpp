/*
 * Shows the installed downloader version and runs its update from a button, with the slow work on
 * a background runner. Building the section starts a version read; a successful update starts
 * another, so the label follows the new install. Results come back through ui::post, and the
 * button's text doubles as the progress and result display.
 */
#include "ui/settings_downloader.h"

#include "tools/youtube_downloader.h"
#include "ui/post.h"
#include "ui/settings_components.h"
#include "ui/widgets/basic.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>

namespace {

QString update_text()
{
    return QString("⬆️  Atualizar ") + youtube_downloader::DOWNLOADER_NAME;
}

} // namespace

SettingsDownloader::SettingsDownloader(QWidget *parent) : QFrame(parent)
{
    const QString name = youtube_downloader::DOWNLOADER_NAME;
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Filled in by section(), so the row can join it only after that call.
    QVBoxLayout *body = nullptr;
    outer->addWidget(settings_ui::section(this, "▶️ YouTube (" + name + ")",
                                          "O YouTube muda com frequência — se downloads pararem de funcionar, atualize o "
                                              + name + " aqui.",
                                          &body));
    auto *row = new QHBoxLayout;
    version_ = widgets::muted_label("Versão: ...", 11);
    row->addWidget(version_, 1);
    update_ = new QPushButton(update_text());
    update_->setFixedSize(160, 32);
    update_->setCursor(Qt::PointingHandCursor);
    connect(update_, &QPushButton::clicked, this, &SettingsDownloader::_update);
    row->addWidget(update_);
    body->addLayout(row);

    // Fires once, four seconds after a success, to put the normal button text back.
    restore_.setSingleShot(true);
    restore_.setInterval(4000);
    connect(&restore_, &QTimer::timeout, this, [this] { update_->setText(update_text()); });
    read_version();
}

// Jobs capture `this`, so the destructor asks them to stop and then waits until they have;
// cancelling first keeps the wait short.
SettingsDownloader::~SettingsDownloader()
{
    runner_.cancel();
    runner_.wait();
}

void SettingsDownloader::read_version()
{
    // Reading it starts the component runtime: never on the interface thread.
    runner_.start([this](const CancelToken &) {
        const QString version = youtube_downloader::installed_version();
        ui::post(this, [version](SettingsDownloader *s) {
            // An empty version, when none could be read, shows as "Versão: ?".
            s->version_->setText("Versão: " + (version.isEmpty() ? QString("?") : version));
        });
    });
}

void SettingsDownloader::_update()
{
    // The disabled button already stops clicks, but this method is public and can be called
    // directly.
    if (updating_)
        return;
    updating_ = true;
    // A click one second after a success would otherwise see the timer fire three seconds into the
    // new update and replace the waiting text.
    restore_.stop();
    update_->setText("⏳ Atualizando...");
    update_->setEnabled(false);
    runner_.start(
        [this](const CancelToken &) {
            youtube_downloader::update();
            ui::post(this, [](SettingsDownloader *s) { s->finish(true); });
        },
        [this](const QString &message) {
            // The detail goes to stderr only; the button has room for just a short text.
            std::fprintf(stderr, "settings: downloader update failed: %s\n", qPrintable(message));
            ui::post(this, [](SettingsDownloader *s) { s->finish(false); });
        });
}

void SettingsDownloader::finish(bool ok)
{
    updating_ = false;
    update_->setEnabled(true);
    if (!ok) {
        // The error text stays until the next attempt, since the restore timer starts only on
        // success. The button is enabled again, so pressing it retries.
        update_->setText("Erro — tente de novo");
        return;
    }
    update_->setText("✓ Atualizado!");
    read_version();
    restore_.start();
}
