/*
 * Gives tool screens their key dialog, component installer and path helpers. An error text enters
 * through maybe_offer_fix, which tries the API-key marker first and the component marker second.
 * The key path waits in a nested event loop and gets the stored key back, so the fix runs right
 * after it; the install path returns at once and carries the fix along as its success callback.
 * Install callbacks reach the window only through ui::post, and the window refuses to close until
 * a success or failure has ended the run.
 */
#include "ui/ui_utils.h"

#include "platform/desktop.h"
#include "tools/component_installer.h"
#include "tools/components.h"
#include "tools/config.h"
#include "tools/error.h"
#include "tools/settings_keys.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>

namespace ui_utils {

const QVector<ApiProvider> &API_PROVIDERS()
{
    // Built on the first call and shared afterwards, so references into it from api_provider stay
    // valid for the dialogs. The first entry doubles as the fallback for unknown ids, so
    // reordering the list changes that default.
    static const QVector<ApiProvider> providers = {
        {"gemini", "Gemini (Google)", settings::GEMINI_API_KEY, "Pegar API key grátis em aistudio.google.com/app/apikey",
         "https://aistudio.google.com/app/apikey"},
        {"openai", "OpenAI (ChatGPT)", settings::OPENAI_API_KEY, "Pegar API key em platform.openai.com/api-keys",
         "https://platform.openai.com/api-keys"},
        {"anthropic", "Anthropic (Claude)", settings::ANTHROPIC_API_KEY,
         "Pegar API key em console.anthropic.com/settings/keys", "https://console.anthropic.com/settings/keys"},
    };
    return providers;
}

const ApiProvider &api_provider(const QString &id)
{
    for (const ApiProvider &p : API_PROVIDERS())
        if (p.id == id)
            return p;
    return API_PROVIDERS().front();
}

QString short_path(const QString &path, int limit)
{
    if (path.size() <= limit)
        return path;
    // The limit only decides whether to shorten, and long names can still exceed it. With limit
    // 20, the 28 characters of /data/projects/trip/clip.mp4 become .../trip/clip.mp4.
    const QFileInfo info(path);
    return ".../" + QFileInfo(info.path()).fileName() + "/" + info.fileName();
}

void reveal_in_explorer(const QString &path)
{
    // The caller gets no result: a failure goes only to stderr and the screen stays as it was.
    if (!platform::reveal_in_file_manager(path))
        std::fprintf(stderr, "reveal_in_explorer: nothing could show %s\n", qPrintable(path));
}

namespace {

// The modal key dialog; kept as a class so a test can drive it.
class ApiKeyDialog : public QDialog {
public:
    // The dialog belongs to the parent's top-level window, or to none when parent is null. The
    // provider is kept by reference and must outlive the dialog, while the texts are copied.
    ApiKeyDialog(QWidget *parent, const ApiProvider &provider, const KeyDialogTexts &texts)
        : QDialog(parent ? parent->window() : nullptr), provider_(provider), texts_(texts)
    {
        setObjectName("ApiKeyDialog");
        setWindowTitle(texts.title);
        setModal(true);
        setFixedSize(texts.size);

        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(24, 20, 24, 20);
        layout->setSpacing(8);

        auto *title = new QLabel(texts.heading, this);
        title->setFont(theme::font(18, true));
        layout->addWidget(title);
        layout->addWidget(widgets::muted_label(texts.subtitle, 12, this));

        auto *link = widgets::emoji_label("🔗  " + provider.link_text, 12, false, this);
        link->setProperty("role", "link");
        QFont f = link->font();
        f.setUnderline(true);
        link->setFont(f);
        link->setCursor(Qt::PointingHandCursor);
        // A label has no click signal, so eventFilter picks the mouse release out of its events.
        link->installEventFilter(this);
        link_ = link;
        layout->addWidget(link);

        auto *entry_caption = new QLabel("Cole sua API key:", this);
        layout->addWidget(entry_caption);
        entry_ = new QLineEdit(this);
        entry_->setObjectName("apiKeyEntry");
        entry_caption->setBuddy(entry_);
        entry_->setFixedHeight(36);
        entry_->setEchoMode(QLineEdit::Password);
        entry_->setPlaceholderText(texts.placeholder);
        entry_->setText(config::get(provider.setting));
        layout->addWidget(entry_);

        auto *show = new QCheckBox("Mostrar key", this);
        show->setFont(theme::font(11));
        connect(show, &QCheckBox::toggled, this,
                [this](bool on) { entry_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
        layout->addWidget(show);

        status_ = new StatusLine(this, 11);
        layout->addWidget(status_);

        auto *row = new QHBoxLayout;
        save_ = new QPushButton("Salvar", this);
        save_->setFixedHeight(36);
        save_->setDefault(true);
        cancel_ = widgets::outlined_button("Cancelar", this);
        cancel_->setFixedSize(100, 36);
        row->addWidget(save_, 1);
        row->addWidget(cancel_);
        layout->addLayout(row);

        connect(save_, &QPushButton::clicked, this, &ApiKeyDialog::save);
        connect(entry_, &QLineEdit::returnPressed, this, &ApiKeyDialog::save);
        connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
        entry_->setFocus();
    }

    // Stays unset when the user cancels. A plain string could not tell that apart from an empty
    // key saved under allow_empty.
    std::optional<QString> result_key;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == link_ && event->type() == QEvent::MouseButtonRelease) {
            QDesktopServices::openUrl(QUrl(provider_.url));
            return true;
        }
        return QDialog::eventFilter(watched, event);
    }

private:
    void save()
    {
        // Enter in the field can arrive twice, through returnPressed and through the default
        // button, and the window stays usable during the close delay. Without this check the key
        // would be stored and on_saved called again.
        if (result_key)
            return; // already saved, closing
        // A key of spaces alone counts as empty; with allow_empty it is stored as an empty string.
        const QString key = entry_->text().trimmed();
        if (key.isEmpty() && !texts_.allow_empty) {
            status_->show_status("Cole uma key primeiro.", "orange");
            return;
        }
        // A failed store leaves result_key unset and the dialog open, so the user can try again.
        try {
            config::set_value(provider_.setting, key);
        } catch (const std::exception &e) {
            status_->show_status("Erro: " + QString::fromUtf8(e.what()), "red");
            return;
        }
        // Set before the delayed close, so the key is still returned if the user dismisses the
        // dialog during the delay.
        result_key = key;
        status_->show_status("✓ Salva!", "green");
        if (texts_.on_saved)
            texts_.on_saved(key);
        QTimer::singleShot(texts_.close_delay_ms, this, &QDialog::accept);
    }

    const ApiProvider &provider_;
    KeyDialogTexts texts_;
    QLabel *link_ = nullptr;
    QLineEdit *entry_ = nullptr;
    StatusLine *status_ = nullptr;
    QPushButton *save_ = nullptr;
    QPushButton *cancel_ = nullptr;
};

// The progress window of a component install. Its close button does nothing
// while the install runs.
class InstallDialog : public QDialog {
public:
    InstallDialog(QWidget *parent, const components::Component &c) : QDialog(parent ? parent->window() : nullptr)
    {
        setObjectName("InstallDialog");
        setWindowTitle("Baixando " + c.title);
        setModal(true);
        setFixedSize(460, 180);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(24, 20, 24, 20);
        auto *title = widgets::emoji_label("⬇  Baixando " + c.title, 15, true, this);
        layout->addWidget(title);
        bar_ = new QProgressBar(this);
        // A range of 0 to 0 shows a busy animation, since progress comes as text lines without a
        // percentage.
        bar_->setRange(0, 0);
        bar_->setTextVisible(false);
        layout->addWidget(bar_);
        status_ = new StatusLine(this, 11);
        status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        status_->show_status("Iniciando...", "gray");
        layout->addWidget(status_);
        close_ = new QPushButton("Fechar", this);
        close_->setFixedHeight(32);
        close_->hide();
        connect(close_, &QPushButton::clicked, this, &QDialog::close);
        layout->addWidget(close_);
    }

    void set_status(const QString &line) { status_->show_status(line, "gray"); }
    // Unlocks closing and stops the animation with an empty bar. The window stays open so the
    // message can be read.
    void fail(const QString &message)
    {
        running_ = false;
        bar_->setRange(0, 1);
        bar_->setValue(0);
        status_->show_status("Erro: " + message, "red");
        close_->show();
    }
    // Must come before close(), which closeEvent refuses while running_ is true.
    void succeed()
    {
        running_ = false;
        bar_->setRange(0, 1);
        bar_->setValue(1);
    }
    StatusLine *status() const { return status_; }

    // Installs the component; `on_success` runs on the interface thread after
    // a successful install, once the window has closed.
    void start(const QString &id, std::function<void()> on_success)
    {
        ComponentInstaller::InstallCallbacks callbacks;
        callbacks.on_progress = [this](const QString &, const QString &line) {
            ui::post(this, [line](InstallDialog *d) { d->set_status(line); });
        };
        // The order matters: succeed unlocks the window, close dismisses it, and only then does
        // on_success run, so whatever it opens is not blocked by this modal window.
        // WA_DeleteOnClose defers the deletion, so the dialog still exists during that call.
        callbacks.on_installed = [this, on_success = std::move(on_success)](const QString &) {
            ui::post(this, [on_success](InstallDialog *d) {
                d->succeed();
                d->close();
                if (on_success)
                    on_success();
            });
        };
        callbacks.on_failed = [this](const QString &id, const QString &message) {
            std::fprintf(stderr, "install %s: %s\n", qPrintable(id), qPrintable(message));
            ui::post(this, [message](InstallDialog *d) { d->fail(message); });
        };
        // A cancel comes only as the window goes, and then nothing reaches it.
        callbacks.on_error = [this, id](const QString &message) {
            std::fprintf(stderr, "install %s stopped: %s\n", qPrintable(id), qPrintable(message));
            ui::post(this, [message](InstallDialog *d) { d->fail(message); });
        };
        installer_.install({id}, std::move(callbacks));
    }

protected:
    void closeEvent(QCloseEvent *event) override
    {
        if (running_)
            event->ignore();
        else
            QDialog::closeEvent(event);
    }
    // Escape reaches a dialog through reject and not as a close event, so both need the running_
    // check.
    void reject() override
    {
        if (!running_)
            QDialog::reject();
    }

private:
    // True from construction and not from start(), so a shown dialog must also be started or the
    // user could not close it.
    bool running_ = true;
    QProgressBar *bar_ = nullptr;
    StatusLine *status_ = nullptr;
    QPushButton *close_ = nullptr;
    ComponentInstaller installer_; // last: pip is killed before the window's parts go
};

} // namespace

std::optional<QString> ask_api_key(QWidget *parent, const QString &provider)
{
    const ApiProvider &p = api_provider(provider);
    // allow_empty keeps its default, so this variant refuses an empty key.
    KeyDialogTexts texts;
    texts.title = "Configurar API key — " + p.label;
    texts.heading = "API key — " + p.label;
    texts.subtitle = "Cole abaixo pra usar as ferramentas de IA.";
    texts.placeholder = "cole aqui...";
    texts.size = QSize(520, 340);
    return ask_key(parent, provider, texts);
}

std::optional<QString> ask_key(QWidget *parent, const QString &provider, const KeyDialogTexts &texts)
{
    // exec() blocks this caller while events keep flowing, and the result is read before the
    // dialog leaves the stack.
    ApiKeyDialog dialog(parent, api_provider(provider), texts);
    dialog.exec();
    return dialog.result_key;
}

void install_component_modal(QWidget *parent, const QString &component_id, std::function<void()> on_success)
{
    // Looked up first, so an unknown id throws before the user is asked anything.
    const components::Component &c = components::find(component_id);
    const QString question = c.title + "\n\n" + c.description + "\n\nVai baixar ~" + QString::number(c.download_mb)
                             + " MB e instalar no seu PC. Depois funciona offline.\n\nPode levar alguns minutos. Continuar?";
    // Anything but Yes, including closing the box, ends here without calling on_success.
    if (QMessageBox::question(parent, "Baixar " + c.title, question, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;

    // On the heap because the install outlives this function; closing the window frees it.
    auto *dialog = new InstallDialog(parent, c);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Even without an owner window, the install stops (pip is killed) as the
    // program ends, before the application object goes.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, dialog, &QObject::deleteLater);
    dialog->show();
    dialog->start(c.id, std::move(on_success));
}

bool maybe_offer_fix(QWidget *parent, const QString &error, std::function<void()> fix)
{
    // True means a fix was offered, not that it was accepted: cancelling the key dialog also
    // returns true, with fix not called. After a saved key, fix runs before this returns; after a
    // component install, it runs later.
    if (const auto provider = error_text::apikey_provider(error)) {
        const auto key = ask_api_key(parent, *provider);
        if (key && fix)
            fix();
        return true;
    }
    if (const auto component = error_text::component_id(error)) {
        install_component_modal(parent, *component, std::move(fix));
        return true;
    }
    return false;
}

} // namespace ui_utils
