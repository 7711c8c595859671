#include "tools/config.h"
#include "tools/settings_keys.h"
#include "ui/ui_utils.h"

#include "support/child_processes.h"
#include "support/static_server.h"
#include "support/test_env.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace {

QPushButton *button(QWidget *w, const QString &text)
{
    for (auto *b : w->findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

QLabel *status_line_of(QWidget *w)
{
    for (auto *l : w->findChildren<QLabel *>())
        if (l->property("tone").isValid() && !l->text().isEmpty())
            return l;
    return nullptr;
}

TEST(ApiKeyDialog, BlankKeyKeepsTheDialogThenAKeyIsSavedTrimmed)
{
    QString hint, tone, title;
    std::string unnamed;
    bool masked = false;
    test_env::on_next_modal([&](QWidget *dialog) {
        title = dialog->windowTitle();
        unnamed = test_env::unnamed_controls(dialog);
        auto *entry = dialog->findChild<QLineEdit *>("apiKeyEntry");
        masked = entry->echoMode() == QLineEdit::Password;
        entry->setText("    ");
        button(dialog, "Salvar")->click();
        if (QLabel *s = status_line_of(dialog)) {
            hint = s->text();
            tone = s->property("tone").toString();
        }
        EXPECT_TRUE(dialog->isVisible()) << "a blank key must not close the dialog";
        EXPECT_EQ(config::get(settings::OPENAI_API_KEY), QString());
        dialog->findChild<QCheckBox *>()->setChecked(true);
        EXPECT_EQ(entry->echoMode(), QLineEdit::Normal);
        entry->setText("  sk-nova-chave  ");
        QMetaObject::invokeMethod(entry, "returnPressed");
    });
    const auto key = ui_utils::ask_api_key(nullptr, "openai");
    EXPECT_EQ(title, "Configurar API key — OpenAI (ChatGPT)");
    EXPECT_EQ(unnamed, "") << "a screen reader names every field of the dialog";
    EXPECT_TRUE(masked);
    EXPECT_EQ(hint, "Cole uma key primeiro.");
    EXPECT_EQ(tone, "orange");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, "sk-nova-chave");
    EXPECT_EQ(config::get(settings::OPENAI_API_KEY), "sk-nova-chave");
    EXPECT_EQ(test_env::read_file(config::config_file()).find("sk-nova"), std::string::npos);
}

TEST(ApiKeyDialog, CancelGivesNothingAndUnknownProviderMeansGemini)
{
    config::set_value(settings::GEMINI_API_KEY, "AIza-antiga");
    QString title, prefilled;
    test_env::on_next_modal([&](QWidget *dialog) {
        title = dialog->windowTitle();
        prefilled = dialog->findChild<QLineEdit *>("apiKeyEntry")->text();
        button(dialog, "Cancelar")->click();
    });
    EXPECT_FALSE(ui_utils::ask_api_key(nullptr, "mistral").has_value());
    EXPECT_EQ(title, "Configurar API key — Gemini (Google)");
    EXPECT_EQ(prefilled, "AIza-antiga");
}

TEST(MaybeOfferFix, MarkersDecideWhatIsOffered)
{
    // No marker: nothing happens.
    EXPECT_FALSE(ui_utils::maybe_offer_fix(nullptr, "Erro comum sem marcador"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Both markers: only the key is asked for; the fix runs after a saved key.
    QString title;
    test_env::on_next_modal([&](QWidget *dialog) {
        title = dialog->windowTitle();
        dialog->findChild<QLineEdit *>("apiKeyEntry")->setText("sk-ant-1");
        button(dialog, "Salvar")->click();
    });
    int fixes = 0;
    EXPECT_TRUE(ui_utils::maybe_offer_fix(nullptr, "[APIKEY:anthropic] [COMPONENTE:clonar-voz] falta", [&] { ++fixes; }));
    EXPECT_EQ(title, "Configurar API key — Anthropic (Claude)");
    EXPECT_EQ(fixes, 1);

    // A component marker asks first; declining opens no window and never fixes.
    QString question;
    test_env::on_next_modal([&](QWidget *box) {
        question = box->windowTitle();
        static_cast<QMessageBox *>(box)->button(QMessageBox::No)->click();
    });
    EXPECT_TRUE(ui_utils::maybe_offer_fix(nullptr, "[COMPONENTE:transcricao-local] Baixe o componente", [&] { ++fixes; }));
    EXPECT_EQ(question, "Baixar Transcrição offline (Whisper)");
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(fixes, 1);
}

// The runtime from a working server, the packages from `index`.
void use_component_servers(const std::filesystem::path &fixture, const StaticServer &runtime, const std::string &index)
{
    QFile archive(QString::fromStdString((fixture / "runtime.tar.gz").string()));
    archive.open(QIODevice::ReadOnly);
    config::set_value(settings::COMPONENT_RUNTIME_URL, QString::fromStdString(runtime.url("runtime.tar.gz")));
    config::set_value(settings::COMPONENT_RUNTIME_SHA256,
                      QCryptographicHash::hash(archive.readAll(), QCryptographicHash::Sha256).toHex());
    config::set_value(settings::COMPONENT_INDEX_URL, QString::fromStdString(index));
}

// Says yes to the download question and returns the install window it opens.
QPointer<QDialog> open_install_window(QWidget *owner, const QString &id, std::function<void()> on_success)
{
    test_env::on_next_modal([](QWidget *box) { static_cast<QMessageBox *>(box)->button(QMessageBox::Yes)->click(); });
    ui_utils::install_component_modal(owner, id, std::move(on_success));
    return owner->findChild<QDialog *>("InstallDialog");
}

TEST(InstallModal, ShowsProgressThenClosesAndRunsTheFix)
{
    QTemporaryDir dir;
    const auto fixture = component_fixture(dir.path().toStdString());
    StaticServer server(fixture);
    use_component_servers(fixture, server, server.url("simple"));

    QWidget owner;
    owner.show();
    int fixes = 0;
    QPointer<QDialog> window = open_install_window(&owner, "remover-fundo", [&] { ++fixes; });
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Baixando Remover Fundo (IA local)");
    // Its close button does nothing while the install runs.
    window->close();
    EXPECT_TRUE(window && window->isVisible());
    QStringList lines;
    QObject::connect(window->findChild<StatusLine *>(), &StatusLine::shown, [&](const QString &line) { lines << line; });
    ASSERT_TRUE(test_env::wait_until([&] { return !window; }, 120000));
    EXPECT_EQ(fixes, 1);
    EXPECT_TRUE(lines.contains("Baixando Remover Fundo (IA local) (~300 MB)...")) << lines.join(" | ").toStdString();
}

TEST(InstallModal, ClosingTheOwnerWindowStopsTheInstallAtOnce)
{
    QTemporaryDir dir;
    const auto fixture = component_fixture(dir.path().toStdString());
    StaticServer runtime(fixture);
    StaticServer hanging(fixture, StaticServer::Mode::Hang);
    use_component_servers(fixture, runtime, hanging.url("simple"));

    auto owner = std::make_unique<QWidget>();
    owner->show();
    int fixes = 0;
    QPointer<QDialog> window = open_install_window(owner.get(), "remover-fundo", [&] { ++fixes; });
    ASSERT_TRUE(window);
    ASSERT_TRUE(test_env::wait_until([] { return !test_env::pip_children().isEmpty(); }, 120000));

    const auto started = std::chrono::steady_clock::now();
    owner.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_FALSE(window);
    EXPECT_TRUE(test_env::pip_children().isEmpty()) << test_env::pip_children().join(" | ").toStdString();
    QApplication::processEvents();
    EXPECT_EQ(fixes, 0);
}

} // namespace
