#include "ui/settings_view.h"

#include "app/app.h"
#include "tools/components.h"
#include "tools/config_json.h"
#include "tools/settings_keys.h"
#include "ui/settings_components.h"
#include "ui/theme.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/welcome_window.h"
#include "ui/widgets/status_line.h"

#include "support/static_server.h"
#include "support/test_env.h"

#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

std::string config_text()
{
    return test_env::read_file(config::config_file());
}

SettingsView::KeyRow &key_row(SettingsView &v, const QString &label)
{
    for (auto &k : v.key_rows)
        if (k.label == label)
            return k;
    throw std::runtime_error("no key row " + label.toStdString());
}

bool checked(SettingsView &v)
{
    return test_env::wait_until([&] { return v.components->checked(); }, 30000);
}

// Points the component installs at a loopback runtime archive and package index.
struct LoopbackComponents {
    QTemporaryDir dir;
    std::unique_ptr<StaticServer> server;

    explicit LoopbackComponents(const QStringList &broken = {})
    {
        server = serve_components(component_fixture(dir.path().toStdString(), broken));
    }
};

} // namespace

TEST(SettingsView, GeminiKeyIsMaskedSavedProtectedAndClearedWhenEmpty)
{
    const QString old_key = "AIzaSyOLD-0123456789abcdef";
    config::set_value(settings::GEMINI_API_KEY, old_key);
    SettingsView v;
    v.show();
    EXPECT_EQ(v.gemini_entry->echoMode(), QLineEdit::Password);
    EXPECT_EQ(v.gemini_entry->text(), old_key);
    EXPECT_EQ(v.gemini_show->text(), "👁");
    QTest::mouseClick(v.gemini_show, Qt::LeftButton);
    EXPECT_EQ(v.gemini_entry->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(v.gemini_show->text(), "🙈");
    QTest::mouseClick(v.gemini_show, Qt::LeftButton);
    EXPECT_EQ(v.gemini_entry->echoMode(), QLineEdit::Password);
    EXPECT_EQ(v.gemini_show->text(), "👁");

    const QString new_key = "AIzaSyNEW-fedcba9876543210";
    v.gemini_entry->setText("  " + new_key + "\t");
    QTest::mouseClick(v.gemini_save, Qt::LeftButton);
    EXPECT_EQ(config::get(settings::GEMINI_API_KEY), new_key);
    EXPECT_EQ(config_text().find(new_key.toStdString()), std::string::npos) << "stored in the clear";
    EXPECT_EQ(v.key_status->text(), "✓ API key salva — vale para todas as ferramentas.");
    EXPECT_EQ(v.key_status->colour(), "green");
    EXPECT_TRUE(test_env::wait_until([&] { return v.key_status->text().isEmpty(); }, 4500));

    // An empty key clears the stored one: every reader then finds no key.
    v.gemini_entry->clear();
    QTest::mouseClick(v.gemini_save, Qt::LeftButton);
    EXPECT_EQ(config::get(settings::GEMINI_API_KEY, "ausente"), "");
    const auto stored = config::load_config();
    EXPECT_EQ(stored.value(settings::GEMINI_API_KEY, std::string("ausente")), "");
    EXPECT_EQ(v.key_status->colour(), "green");
    // A transcription selector built afterwards sees no key.
    TranscribeProviderWidget selector;
    EXPECT_EQ(selector.key_status()->text(), "⚠️ não configurada");
    EXPECT_EQ(selector.key_status()->colour(), "orange");
}

TEST(SettingsView, OtherKeysReportInTheGeminiStatusLine)
{
    SettingsView v;
    ASSERT_EQ(v.key_rows.size(), 4);
    EXPECT_EQ(v.key_rows[0].label, "OpenAI (ChatGPT / DALL·E)");
    EXPECT_EQ(v.key_rows[2].label, "Kling — Access Key (gerar vídeo)");
    for (const auto &k : v.key_rows)
        EXPECT_EQ(k.entry->echoMode(), QLineEdit::Password) << k.label.toStdString();

    auto &secret = key_row(v, "Kling — Secret Key");
    EXPECT_EQ(secret.entry->placeholderText(), "Secret Key");
    secret.entry->setText(" kling-secret-XYZ987 ");
    QTest::mouseClick(secret.save, Qt::LeftButton);
    EXPECT_EQ(v.key_status->text(), "✓ Chave salva (Kling — Secret Key).");
    EXPECT_EQ(v.key_status->colour(), "green");
    EXPECT_EQ(config::get(settings::KLING_SECRET_KEY), "kling-secret-XYZ987");
    EXPECT_EQ(config_text().find("kling-secret-XYZ987"), std::string::npos) << "stored in the clear";
    EXPECT_EQ(config::get(settings::OPENAI_API_KEY), ""); // the other rows untouched
}

TEST(SettingsView, KeysSavedElsewhereAppearWhenTheScreenIsShownAgain)
{
    SettingsView v;
    config::set_value(settings::OPENAI_API_KEY, "sk-from-dialog");
    auto &anthropic = key_row(v, "Anthropic (Claude)");
    anthropic.entry->setText("sk-ant-typing");
    anthropic.entry->setModified(true); // typed by the user, not saved yet
    v.on_show();
    EXPECT_EQ(key_row(v, "OpenAI (ChatGPT / DALL·E)").entry->text(), "sk-from-dialog");
    EXPECT_EQ(anthropic.entry->text(), "sk-ant-typing");
}

TEST(SettingsView, KeysWhoseKeyringDoesNotAnswerAreSaidAndKeptOnAnEmptySave)
{
    // Saved in a session with the desktop's keyring; this one has none.
    const std::string protected_value = "kortavo-protegido:v2:secret-service:" + std::string(56, 'A');
    json_file::Json map = json_file::Json::object();
    map[settings::GEMINI_API_KEY] = protected_value;
    map[settings::KLING_ACCESS_KEY] = protected_value;
    config::save_config(map);

    SettingsView v;
    v.show();
    v.on_show();
    EXPECT_EQ(v.gemini_entry->text(), "");
    EXPECT_EQ(v.key_status->text(),
              "As chaves salvas de Gemini e Kling (Access Key) não podem ser lidas nesta sessão: estão protegidas pelo "
              "chaveiro do sistema (Secret Service), que não responde agora. Elas não foram perdidas — abra o Kortavo "
              "numa sessão com o chaveiro disponível para usá-las.");
    EXPECT_EQ(v.key_status->colour(), "red");

    // Saving the empty entry it shows does not forget the key.
    QTest::mouseClick(v.gemini_save, Qt::LeftButton);
    EXPECT_EQ(config::load_config()[settings::GEMINI_API_KEY], protected_value);
    // A new key typed in its place replaces it.
    v.gemini_entry->setText("AIzaSyNOVA-0123456789");
    QTest::mouseClick(v.gemini_save, Qt::LeftButton);
    EXPECT_EQ(config::get(settings::GEMINI_API_KEY), "AIzaSyNOVA-0123456789");
}

TEST(SettingsView, ThemeDropDownShowsTheStoredChoiceAndAppliesAChange)
{
    struct Case {
        const char *stored; // nullptr: absent
        const char *shown;
    };
    const Case cases[] = {
        {nullptr, "🌙 Escuro"}, {"dark", "🌙 Escuro"}, {"light", "☀️ Claro"},
        {"system", "🖥️ Sistema"}, {"roxo", "🌙 Escuro"},
    };
    for (const Case &c : cases) {
        if (c.stored)
            config::set_value(settings::THEME, c.stored);
        theme::apply("light"); // what start-up chose
        SettingsView v;
        EXPECT_EQ(v.theme_combo->currentText(), c.shown) << (c.stored ? c.stored : "(absent)");
        EXPECT_EQ(theme::current_setting(), "light") << "building the screen changed the appearance";
        EXPECT_EQ(config::get(settings::THEME, "ausente"), c.stored ? c.stored : "ausente");
    }

    theme::apply("dark");
    SettingsView v;
    v.theme_combo->setCurrentIndex(v.theme_combo->findText("☀️ Claro"));
    EXPECT_EQ(config::get(settings::THEME), "light");
    EXPECT_EQ(theme::current_setting(), "light");
    EXPECT_FALSE(theme::is_dark());
    v.theme_combo->setCurrentIndex(v.theme_combo->findText("🌙 Escuro"));
    EXPECT_EQ(config::get(settings::THEME), "dark");
    EXPECT_TRUE(theme::is_dark());
}

TEST(SettingsView, FolderRowsShowDefaultsAndStoreAChosenFolder)
{
    SettingsView v;
    ASSERT_EQ(v.folder_rows.size(), 3);
    EXPECT_EQ(v.folder_rows[0].path->text(), config::default_youtube_output_dir());
    EXPECT_EQ(v.folder_rows[1].path->text(), config::default_tts_output_dir());
    EXPECT_EQ(v.folder_rows[2].path->text(), config::default_transcript_backup_dir());
    EXPECT_TRUE(v.folder_rows[2].path->text().endsWith("Downloads/Kortavo Transcrições"));

    QStringList titles;
    QString answer = QString::fromStdString((test_env::home() / "Meus Áudios").string());
    v.pick_folder = [&](const QString &title, const QString &) {
        titles << title;
        return answer;
    };
    QTest::mouseClick(v.folder_rows[1].change, Qt::LeftButton);
    EXPECT_EQ(titles, QStringList{"Áudios TTS:"});
    EXPECT_EQ(config::get(settings::TTS_OUTPUT_DIR), answer);
    EXPECT_EQ(v.folder_rows[1].path->text(), answer);

    answer.clear(); // cancelled
    QTest::mouseClick(v.folder_rows[2].change, Qt::LeftButton);
    EXPECT_EQ(config::get(settings::TRANSCRIPT_BACKUP_DIR, "ausente"), "ausente");
    EXPECT_EQ(v.folder_rows[2].path->text(), config::default_transcript_backup_dir());
}

TEST(SettingsView, ComponentRowsStartCheckingThenOfferTheDownload)
{
    SettingsView v;
    const auto &list = components::COMPONENTS();
    for (const auto &c : list) {
        const auto &row = v.components->row(c.id);
        EXPECT_EQ(row.button->text(), "⏳ Verificando...");
        EXPECT_FALSE(row.button->isEnabled());
    }
    ASSERT_TRUE(checked(v));
    EXPECT_EQ(v.components->row("transcricao-local").button->text(), "⬇ Baixar (250 MB)");
    EXPECT_EQ(v.components->row("remover-fundo").button->text(), "⬇ Baixar (300 MB)");
    EXPECT_EQ(v.components->row("clonar-voz").button->text(), "⬇ Baixar (2800 MB)");
    for (const auto &c : list)
        EXPECT_TRUE(v.components->row(c.id).button->isEnabled());

    // A second press while the question is open asks nothing more; a "no"
    // leaves the row as it was.
    QStringList questions;
    QPushButton *button = v.components->row("clonar-voz").button;
    v.components->confirm = [&](const QString &title, const QString &text) {
        questions << title + "|" + text;
        if (questions.size() == 1)
            button->click(); // pressed again while the question is open
        return false;
    };
    button->click();
    ASSERT_EQ(questions.size(), 1);
    EXPECT_EQ(questions[0], "Baixar componente|Clonar Voz (XTTS v2)\n\nClone vozes e gere falas em português — 100% local."
                            "\n\nVai baixar ~2800 MB da internet e instalar no seu PC.\nNa 1ª vez também baixa um pequeno "
                            "instalador (~15 MB).\n\nPode levar alguns minutos. Deseja continuar?");
    EXPECT_EQ(button->text(), "⬇ Baixar (2800 MB)");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(v.components->installing("clonar-voz"));
    EXPECT_TRUE(v.components->row("clonar-voz").status->text().isEmpty());

    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        v.resize(1000, 1900); // the whole column at once
        test_env::render_png(&v, "settings_" + mode);
    }
    theme::apply("dark");
}

TEST(SettingsView, ComponentsButtonOpensTheWelcomeWindowBesideTheScreen)
{
    SettingsView v;
    v.show();
    QTest::mouseClick(v.components->open_button(), Qt::LeftButton);
    WelcomeWindow *welcome = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *candidate = qobject_cast<WelcomeWindow *>(w); candidate && candidate->isVisible())
            welcome = candidate;
    ASSERT_NE(welcome, nullptr);
    EXPECT_FALSE(welcome->isModal());
    EXPECT_TRUE(v.isEnabled());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    welcome->close();
}

TEST(SettingsView, InstallKeepsAnimatingWhileAwayThenShowsTheOutcome)
{
    LoopbackComponents loopback({"ctranslate2"}); // the Whisper stand-in installs but does not load
    ViewFactories factories;
    factories.insert("settings", [](App *w) { return new SettingsView(w); });
    App app(factories);
    app.show();
    app.navigate("settings");
    auto *v = static_cast<SettingsView *>(app.view("settings"));
    ASSERT_TRUE(checked(*v));

    int asked = 0;
    v->components->confirm = [&](const QString &, const QString &) { return ++asked > 0; };
    const auto &row = v->components->row("remover-fundo");
    QTest::mouseClick(row.button, Qt::LeftButton);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(row.button->text(), "⏳ Baixando...");
    EXPECT_FALSE(row.button->isEnabled());
    EXPECT_EQ(row.status->text(), "Iniciando...");
    v->components->_download("remover-fundo"); // a second press while it runs
    EXPECT_EQ(asked, 1);

    app.navigate("home");
    ASSERT_FALSE(v->isVisible());
    // Away from the screen the dots keep cycling on the row's status line.
    QSet<int> dot_counts;
    test_env::wait_until(
        [&] {
            const QString text = row.status->text();
            int dots = 0;
            while (dots < text.size() && text[text.size() - 1 - dots] == '.')
                ++dots;
            if (v->components->installing("remover-fundo"))
                dot_counts.insert(dots);
            return dot_counts.size() >= 3;
        },
        60000);
    EXPECT_GE(dot_counts.size(), 3);
    EXPECT_TRUE(v->components->installing("remover-fundo"));

    app.navigate("settings");
    ASSERT_TRUE(test_env::wait_until([&] { return !v->components->installing("remover-fundo"); }, 180000));
    EXPECT_EQ(row.status->text(), "✓ Pronto pra usar!");
    EXPECT_EQ(row.status->colour(), "green");
    EXPECT_EQ(row.button->text(), "✓ Instalado");
    EXPECT_FALSE(row.button->isEnabled());
    EXPECT_EQ(row.button->property("tone").toString(), "green");
    const QString after = row.status->text();
    QTest::qWait(1100);
    EXPECT_EQ(row.status->text(), after) << "the animation stopped";

    // A failed install gives the button back and shows the error in red.
    const auto &whisper = v->components->row("transcricao-local");
    QTest::mouseClick(whisper.button, Qt::LeftButton);
    ASSERT_TRUE(test_env::wait_until([&] { return !v->components->installing("transcricao-local"); }, 180000));
    EXPECT_EQ(whisper.status->text(), "Erro: Instalou mas não carregou — reinicie o programa.");
    EXPECT_EQ(whisper.status->colour(), "red");
    EXPECT_EQ(whisper.button->text(), "⬇ Baixar (250 MB)");
    EXPECT_TRUE(whisper.button->isEnabled());
    test_env::render_png(v, "settings_after_installs");

    // A screen built now finds the installed component by its check.
    SettingsView again;
    ASSERT_TRUE(checked(again));
    EXPECT_EQ(again.components->row("remover-fundo").button->text(), "✓ Instalado");
    EXPECT_FALSE(again.components->row("remover-fundo").button->isEnabled());
    EXPECT_EQ(again.components->row("transcricao-local").button->text(), "⬇ Baixar (250 MB)");
}

TEST(SettingsView, VideoServerAddressAndTokenAreSavedTheTokenProtected)
{
    SettingsView v;
    v.video_server_entry->setText("  http://videos.exemplo.com.br ");
    v.video_token_entry->setText("kh_segredo123");
    v.video_server_save->click();
    // Plain HTTP to a remote host would send the token in clear: refused, nothing saved.
    EXPECT_TRUE(v.video_server_status->text().startsWith("Erro: ")) << v.video_server_status->text().toStdString();
    EXPECT_EQ(v.video_server_status->colour(), "red");
    EXPECT_EQ(config::get(settings::EMBED_SERVER_URL), "");
    EXPECT_EQ(config::get(settings::EMBED_TOKEN), "");

    v.video_server_entry->setText("  https://videos.exemplo.com.br ");
    v.video_server_save->click();
    EXPECT_EQ(v.video_server_status->text(), "✓ Servidor de vídeos salvo.");
    EXPECT_EQ(config::get(settings::EMBED_SERVER_URL), "https://videos.exemplo.com.br");
    EXPECT_EQ(config::get(settings::EMBED_TOKEN), "kh_segredo123");
    EXPECT_EQ(v.video_token_entry->echoMode(), QLineEdit::Password);
    EXPECT_EQ(config_text().find("kh_segredo123"), std::string::npos);
}
