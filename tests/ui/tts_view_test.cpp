#include "ui/tts_view.h"

#include "tools/config.h"
#include "tools/history.h"
#include "tools/paths.h"
#include "tools/settings_keys.h"
#include "ui/theme.h"
#include "ui/widgets/status_line.h"

#include "support/fake_ai_server.h"
#include "support/test_env.h"

#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

const QString KEY_PAGE = tts::API_KEY_PAGE;

// A screen whose outside actions are recorded instead of performed.
struct Screen {
    Screen()
    {
        view.open_url = [this](const QUrl &url) { opened << url; };
        view.reveal = [this](const QString &path) { revealed << path; };
        view.choose_folder = [this](QWidget *, const QString &) { return next_folder; };
        view.resize(960, 680);
    }
    TTSView view;
    QList<QUrl> opened;
    QStringList revealed;
    QString next_folder;
};

bool idle(const TTSView &view)
{
    return !view.busy();
}

} // namespace

TEST(TtsViewHelpers, ShortPathKeepsFortyCharacters)
{
    const QString forty = "/home/usuario/Documentos/Kortavo/aud_tts"; // 40
    const QString forty_one = forty + "x";
    ASSERT_EQ(forty.size(), 40);
    EXPECT_EQ(TTSView::short_path(forty), forty);
    EXPECT_EQ(TTSView::short_path(forty_one), ".../Kortavo/aud_ttsx");
    EXPECT_EQ(TTSView::short_path("/tmp/a"), "/tmp/a");
}

TEST(TtsViewHelpers, RejectedKeysGetTheFixedMessage)
{
    const QString invalid = "API key inválida. Verifique em " + KEY_PAGE;
    const struct {
        const char *error;
        bool is_key;
    } cases[] = {
        {"400 INVALID_ARGUMENT. API key not valid. Please pass a valid API key.", true},
        {"401 UNAUTHENTICATED. Request had invalid authentication credentials.", true},
        {"403 PERMISSION_DENIED. Method doesn't allow unregistered callers.", true},
        {"permission denied by the project", true},
        {"503 UNAVAILABLE. The model is overloaded.", false},
        {"Não foi possível criar a pasta /x.", false},
        {"api key em minúsculas", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        const QString text = QString::fromUtf8(c.error);
        EXPECT_EQ(TTSView::error_message(text), c.is_key ? invalid : text);
    }
}

TEST(TtsViewHelpers, StoredVoiceSelectsTheFirstMatchingLabel)
{
    EXPECT_EQ(TTSView::voice_index("Kore"), 3);
    EXPECT_EQ(TTSView::voice_index("Puck"), 1);
    EXPECT_EQ(TTSView::voice_index("Sulafat"), 29);
    EXPECT_EQ(TTSView::voice_index("Ach"), 19); // Achernar before Achird
    EXPECT_EQ(TTSView::voice_index("Robô"), 3);
    EXPECT_EQ(TTSView::voice_index(""), 3);
}

TEST(TtsView, StartsFromTheStoredSettings)
{
    config::set_value(settings::TTS_VOICE, "Leda");
    config::set_value(settings::GEMINI_API_KEY, "AIzaGuardada");
    Screen s;
    TTSView &v = s.view;
    EXPECT_EQ(v.text_box()->toPlainText(), QString::fromUtf8(TTSView::SAMPLE_TEXT));
    EXPECT_EQ(v.counter()->text(), QString::number(QString::fromUtf8(TTSView::SAMPLE_TEXT).size()) + " caracteres");
    EXPECT_EQ(v.voice_combo()->currentText(), QString::fromUtf8("Leda  —  Jovem"));
    EXPECT_EQ(v.voice_combo()->count(), 30);
    EXPECT_EQ(v.key_entry()->text(), "AIzaGuardada");
    EXPECT_EQ(v.key_entry()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(v.output_dir(), config::default_tts_output_dir());
    EXPECT_FALSE(v.play_button()->isVisibleTo(&v));
    EXPECT_FALSE(v.folder_button()->isVisibleTo(&v));

    // Trailing line feeds are not counted; "Limpar" empties the box.
    v.text_box()->setPlainText("Olá\n\n");
    EXPECT_EQ(v.counter()->text(), "3 caracteres");
    v.clear_text();
    EXPECT_EQ(v.text_box()->toPlainText(), "");
    EXPECT_EQ(v.counter()->text(), "0 caracteres");

    v.toggle_key_visibility();
    EXPECT_EQ(v.key_entry()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(v.eye_button()->accessibleName(), "🙈");
    v.toggle_key_visibility();
    EXPECT_EQ(v.key_entry()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(v.eye_button()->accessibleName(), "👁");
}

// The settings screen edits the same key and folder; a visit shows them, but
// never throws away a key typed here and not yet saved.
TEST(TtsView, AVisitShowsSettingsSavedElsewhere)
{
    Screen s;
    TTSView &v = s.view;
    config::set_value(settings::GEMINI_API_KEY, "AIzaDasConfiguracoes");
    config::set_value(settings::TTS_OUTPUT_DIR, "/tmp/outra");
    v.on_show();
    EXPECT_EQ(v.key_entry()->text(), "AIzaDasConfiguracoes");
    EXPECT_EQ(v.output_dir(), "/tmp/outra");

    v.key_entry()->setText("AIzaDigitadaAqui");
    config::set_value(settings::GEMINI_API_KEY, "AIzaOutraVez");
    v.on_show();
    EXPECT_EQ(v.key_entry()->text(), "AIzaDigitadaAqui");
    v.save_key();
    config::set_value(settings::GEMINI_API_KEY, "AIzaTerceira");
    v.on_show();
    EXPECT_EQ(v.key_entry()->text(), "AIzaTerceira");
}

TEST(TtsView, RefusesEmptyTextAndMissingKeyWithoutSending)
{
    FakeAiServer fake;
    fake.use_in_settings();
    Screen s;
    TTSView &v = s.view;
    v.key_entry()->setText(FakeAiServer::GEMINI_KEY);
    v.text_box()->setPlainText("  \n\n \t\n");
    v.generate_button()->click();
    EXPECT_EQ(v.status()->text(), "Digite o texto primeiro.");
    EXPECT_EQ(v.status()->colour(), "orange");

    v.text_box()->setPlainText("Olá");
    v.key_entry()->setText("   ");
    v.generate_button()->click();
    EXPECT_EQ(v.status()->text(), "Cole e salve sua API key primeiro.");
    EXPECT_EQ(v.status()->colour(), "orange");
    EXPECT_FALSE(v.busy());
    EXPECT_TRUE(fake.requests("gemini.generate").empty());
    EXPECT_EQ(config::get(settings::GEMINI_API_KEY), "");
}

TEST(TtsView, GeneratesWithAnUnsavedKeyAndOffersTheResult)
{
    FakeAiServer fake;
    fake.use_in_settings();
    Screen s;
    TTSView &v = s.view;
    const QString dir = QString::fromStdString((test_env::home() / "Narrações").string());
    s.next_folder = dir;
    v.change_folder();
    EXPECT_EQ(config::get(settings::TTS_OUTPUT_DIR), dir);
    EXPECT_EQ(v.folder_label()->text(), TTSView::short_path(dir));

    v.key_entry()->setText(QString("  ") + FakeAiServer::GEMINI_KEY + "  ");
    v.voice_combo()->setCurrentIndex(5); // Leda
    v.text_box()->setPlainText("  Diga calmamente: bom dia.  \n");
    v.generate_button()->click();
    EXPECT_TRUE(v.busy());
    EXPECT_FALSE(v.generate_button()->isEnabled());
    EXPECT_EQ(v.generate_button()->text(), "⏳  Gerando...");
    EXPECT_EQ(config::get(settings::GEMINI_API_KEY), FakeAiServer::GEMINI_KEY);
    EXPECT_EQ(config::get(settings::TTS_VOICE), "Leda");

    ASSERT_TRUE(test_env::wait_until([&] { return idle(v); }));
    EXPECT_EQ(v.status()->colour(), "green") << v.status()->text().toStdString();
    const QString path = v.last_result();
    EXPECT_EQ(v.status()->text(), "✓ Salvo: " + QFileInfo(path).fileName());
    EXPECT_TRUE(QRegularExpression("^tts_Leda_\\d{8}_\\d{6}\\.wav$").match(QFileInfo(path).fileName()).hasMatch());
    EXPECT_EQ(QFileInfo(path).absolutePath(), dir);
    EXPECT_TRUE(v.generate_button()->isEnabled());
    EXPECT_EQ(v.generate_button()->text(), "🔊  Gerar áudio");
    EXPECT_TRUE(v.play_button()->isVisibleTo(&v));
    EXPECT_TRUE(v.folder_button()->isVisibleTo(&v));

    const auto reqs = fake.requests("gemini.generate");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["body"]["contents"][0]["parts"][0]["text"], "Diga calmamente: bom dia.");

    ASSERT_FALSE(history::get_all().isEmpty());
    EXPECT_EQ(history::get_all().front().tool, "Texto → Voz");
    EXPECT_EQ(history::get_all().front().path, path);

    v.play_button()->click();
    v.folder_button()->click();
    ASSERT_EQ(s.opened.size(), 1);
    EXPECT_EQ(s.opened[0], QUrl::fromLocalFile(path));
    EXPECT_EQ(s.revealed, QStringList{path});

    // A file removed meanwhile makes both do nothing.
    fs::remove(path.toStdString());
    v.play_button()->click();
    v.folder_button()->click();
    EXPECT_EQ(s.opened.size(), 1);
    EXPECT_EQ(s.revealed.size(), 1);

    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(&v, "tts_" + mode);
    }
    theme::apply("dark");
}

TEST(TtsView, FailuresAreShownAndTheButtonComesBack)
{
    FakeAiServer fake;
    fake.use_in_settings();
    Screen s;
    TTSView &v = s.view;
    s.next_folder = QString::fromStdString((test_env::home() / "saida").string());
    v.change_folder();
    const struct {
        const char *key;
        nlohmann::json reply;
        QString expect;
    } cases[] = {
        {"AIzaChaveErrada-00000000000", nullptr, "Erro: API key inválida. Verifique em " + KEY_PAGE},
        {FakeAiServer::GEMINI_KEY, {{"preset", "gemini_unavailable"}}, "Erro: 503 UNAVAILABLE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        if (!c.reply.is_null())
            fake.enqueue("gemini.generate", c.reply);
        v.key_entry()->setText(c.key);
        v.generate();
        ASSERT_TRUE(test_env::wait_until([&] { return idle(v); }));
        EXPECT_TRUE(v.status()->text().startsWith(c.expect)) << v.status()->text().toStdString();
        EXPECT_EQ(v.status()->colour(), "red");
        EXPECT_TRUE(v.generate_button()->isEnabled());
        EXPECT_FALSE(v.play_button()->isVisibleTo(&v));
        EXPECT_TRUE(v.last_result().isEmpty());
    }
    EXPECT_FALSE(fs::exists(test_env::home() / "saida") && !fs::is_empty(test_env::home() / "saida"));
    EXPECT_TRUE(history::get_all().isEmpty());
}

TEST(TtsView, SavingTheKeyConfirmsBriefly)
{
    Screen s;
    TTSView &v = s.view;
    v.key_entry()->setText("  AIzaNova123  ");
    v.save_key();
    EXPECT_EQ(config::get(settings::GEMINI_API_KEY), "AIzaNova123");
    EXPECT_EQ(v.status()->text(), "✓ API key salva.");
    EXPECT_EQ(v.status()->colour(), "green");
    EXPECT_TRUE(test_env::wait_until([&] { return v.status()->text().isEmpty(); }, 5000));
}

// A data folder that cannot be written (read-only, full disk): each settings
// write of the screen says so in Portuguese and the screen goes on.
TEST(TtsView, ASettingsWriteThatFailsIsShownAndNothingIsSent)
{
    FakeAiServer fake;
    fake.use_in_settings();
    config::set_value(settings::GEMINI_API_KEY, "AIzaAntiga");
    Screen s;
    TTSView &v = s.view;
    test_env::LockedFolder data(paths::config_dir());
    if (!data.locked())
        GTEST_SKIP() << "chattr +i is not available here";
    auto expect_write_error = [&] {
        EXPECT_EQ(v.status()->colour(), "red");
        EXPECT_TRUE(v.status()->text().startsWith("Erro: Não foi possível gravar ")) << v.status()->text().toStdString();
        EXPECT_TRUE(v.status()->text().endsWith("sem permissão para gravar nessa pasta."))
            << v.status()->text().toStdString();
    };

    v.key_entry()->setText("AIzaNova");
    v.save_key();
    expect_write_error();

    v.key_entry()->setText(FakeAiServer::GEMINI_KEY);
    v.text_box()->setPlainText("Bom dia.");
    v.generate_button()->click();
    expect_write_error();
    EXPECT_FALSE(v.busy());
    EXPECT_TRUE(v.generate_button()->isEnabled());

    // A new folder serves this session even when it cannot be remembered.
    s.next_folder = QString::fromStdString((test_env::home() / "outra").string());
    v.change_folder();
    expect_write_error();
    EXPECT_EQ(v.output_dir(), s.next_folder);

    EXPECT_EQ(config::get(settings::GEMINI_API_KEY), "AIzaAntiga");
}

TEST(TtsView, HelpWindowOpensTheKeyPage)
{
    Screen s;
    s.view.show();
    QDialog *help = s.view.show_help();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->windowTitle(), "Como obter a API key do Gemini");
    EXPECT_EQ(help->size(), QSize(520, 440));
    QStringList texts;
    for (const QLabel *label : help->findChildren<QLabel *>())
        texts << label->text();
    EXPECT_TRUE(texts.contains("Como obter sua API key (grátis)"));
    EXPECT_TRUE(texts.contains("6."));
    EXPECT_TRUE(texts.contains("Cole no campo \"API key do Gemini\" e clique em Salvar"));
    QPushButton *open = nullptr;
    for (QPushButton *b : help->findChildren<QPushButton *>())
        if (b->text() == "🔗  Abrir Google AI Studio")
            open = b;
    ASSERT_NE(open, nullptr);
    open->click();
    ASSERT_EQ(s.opened.size(), 1);
    EXPECT_EQ(s.opened[0], QUrl(KEY_PAGE));
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(help, "tts_help_" + mode);
    }
    theme::apply("dark");
    help->close();
}
