#include "ui/settings_view.h"

#include "tools/config.h"
#include "tools/http.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"
#include "ui/settings_components.h"
#include "ui/settings_downloader.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"
#include "ui/widgets/basic.h"
#include "ui/widgets/form.h"
#include "ui/widgets/status_line.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>

namespace {

struct ThemeChoice {
    const char *label;
    const char *value;
};
// Drop-down label → stored value of the theme setting, in menu order.
const ThemeChoice THEMES[] = {{"🌙 Escuro", "dark"}, {"☀️ Claro", "light"}, {"🖥️ Sistema", "system"}};

struct OtherKey {
    const char *label;
    const char *setting;
    const char *placeholder;
    const char *url;
};
const OtherKey OTHER_KEYS[] = {
    {"OpenAI (ChatGPT / DALL·E)", settings::OPENAI_API_KEY, "sk-...", "https://platform.openai.com/api-keys"},
    {"Anthropic (Claude)", settings::ANTHROPIC_API_KEY, "sk-ant-...", "https://console.anthropic.com/settings/keys"},
    {"Kling — Access Key (gerar vídeo)", settings::KLING_ACCESS_KEY, "Access Key", "https://app.klingai.com/global/"},
    {"Kling — Secret Key", settings::KLING_SECRET_KEY, "Secret Key", "https://app.klingai.com/global/"},
};

struct FolderSetting {
    const char *label;
    const char *setting;
    QString (*fallback)();
};
const FolderSetting FOLDERS[] = {
    {"Downloads do YouTube:", settings::YOUTUBE_OUTPUT_DIR, config::default_youtube_output_dir},
    {"Áudios TTS:", settings::TTS_OUTPUT_DIR, config::default_tts_output_dir},
    {"Backup de transcrições:", settings::TRANSCRIPT_BACKUP_DIR, config::default_transcript_backup_dir},
};

QString folder_value(const char *setting)
{
    for (const FolderSetting &f : FOLDERS)
        if (std::string_view(f.setting) == setting) {
            // An empty backup folder means the default one, which is what is shown.
            const QString value = config::get(setting);
            return value.trimmed().isEmpty() ? f.fallback() : value;
        }
    return config::get(setting);
}

QLineEdit *masked_entry(const QString &placeholder, int height, QWidget *parent)
{
    auto *entry = new QLineEdit(parent);
    entry->setEchoMode(QLineEdit::Password);
    entry->setPlaceholderText(placeholder);
    entry->setFixedHeight(height);
    return entry;
}

} // namespace

SettingsView::SettingsView(QWidget *parent) : View(parent)
{
    pick_folder = [this](const QString &title, const QString &start) {
        return QFileDialog::getExistingDirectory(this, title, start);
    };
    open_url = [](const QUrl &url) { QDesktopServices::openUrl(url); };

    key_status_clear_.setSingleShot(true);
    key_status_clear_.setInterval(3000);
    connect(&key_status_clear_, &QTimer::timeout, this, [this] { key_status->show_status(QString(), "gray"); });

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 12, 12);
    layout->setSpacing(4);
    layout->addWidget(widgets::emoji_label("⚙️ Configurações", 26, true, this));
    layout->addWidget(widgets::muted_label("Configurações globais do Kortavo", 13, this));
    layout->addSpacing(10);

    const auto area = widgets::vertical_scroll(this);
    QScrollArea *scroll = area.scroll;
    QWidget *body = area.body;
    QVBoxLayout *column = area.layout;
    column->setContentsMargins(0, 0, 12, 12);
    column->setSpacing(12);
    column->addWidget(build_gemini_section(body));
    column->addWidget(build_other_keys_section(body));
    column->addWidget(build_video_server_section(body));
    column->addWidget(build_theme_section(body));
    column->addWidget(build_folders_section(body));
    downloader = new SettingsDownloader(body);
    column->addWidget(downloader);
    components = new SettingsComponents(body);
    column->addWidget(components);
    column->addWidget(build_about_section(body));
    column->addStretch(1);
    layout->addWidget(scroll, 1);
}

QWidget *SettingsView::build_gemini_section(QWidget *parent)
{
    QVBoxLayout *body = nullptr;
    QFrame *frame = settings_ui::section(
        parent, "🔑 API key do Gemini",
        "Usada por todas as ferramentas com IA: transcrição, TTS, resumos, OCR e limpeza de texto.", &body);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    gemini_entry = masked_entry("AIza...", 36, frame);
    gemini_entry->setAccessibleName("API key do Gemini");
    gemini_entry->setObjectName("geminiKeyEntry");
    gemini_entry->setText(config::get(settings::GEMINI_API_KEY));
    row->addWidget(gemini_entry, 1);
    gemini_show = widgets::outlined_button("👁", frame);
    gemini_show->setFixedSize(40, 36);
    row->addWidget(gemini_show);
    gemini_save = new QPushButton("Salvar", frame);
    gemini_save->setFixedSize(90, 36);
    gemini_save->setCursor(Qt::PointingHandCursor);
    row->addWidget(gemini_save);
    body->addLayout(row);

    connect(gemini_show, &QPushButton::clicked, this, [this] {
        const bool masked = gemini_entry->echoMode() == QLineEdit::Password;
        gemini_entry->setEchoMode(masked ? QLineEdit::Normal : QLineEdit::Password);
        gemini_show->setText(masked ? "🙈" : "👁");
    });
    connect(gemini_save, &QPushButton::clicked, this, [this] {
        save_key(settings::GEMINI_API_KEY, gemini_entry, "✓ API key salva — vale para todas as ferramentas.");
    });
    connect(gemini_entry, &QLineEdit::returnPressed, gemini_save, &QPushButton::click);

    const ui_utils::ApiProvider &gemini = ui_utils::api_provider("gemini");
    const QString address = QUrl(gemini.url).toString(QUrl::RemoveScheme).mid(2); // without "//"
    body->addWidget(settings_ui::link_label("🔗  Pegar API key grátis (" + address + ")", 11,
                                            [this, url = gemini.url] { open_url(QUrl(url)); }, frame));

    key_status = new StatusLine(frame, 11);
    key_status->setObjectName("keyStatus");
    key_status->setTextFormat(Qt::PlainText); // error texts may quote paths
    body->addWidget(key_status);
    return frame;
}

QWidget *SettingsView::build_other_keys_section(QWidget *parent)
{
    QVBoxLayout *body = nullptr;
    QFrame *frame = settings_ui::section(parent, "🔑 Outras chaves de IA (opcional)",
                                         "Só pra quem quer usar ChatGPT, Claude ou gerar vídeo (Kling). Cada uma é paga "
                                         "no provedor. O Gemini acima já cobre a maioria.",
                                         &body);
    for (const OtherKey &k : OTHER_KEYS) {
        auto *title = new QLabel(k.label, frame);
        title->setFont(theme::font(12, true));
        body->addSpacing(4);
        body->addWidget(title);

        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        KeyRow key{k.label, k.setting};
        key.entry = masked_entry(k.placeholder, 34, frame);
        title->setBuddy(key.entry);
        key.entry->setText(config::get(k.setting));
        row->addWidget(key.entry, 1);
        key.save = new QPushButton("Salvar", frame);
        key.save->setFixedSize(80, 34);
        key.save->setCursor(Qt::PointingHandCursor);
        row->addWidget(key.save);
        body->addLayout(row);

        const QString host = QUrl(k.url).host();
        body->addWidget(settings_ui::link_label("🔗  Pegar chave (" + host + ")", 10,
                                                [this, url = QString(k.url)] { open_url(QUrl(url)); }, frame));

        QLineEdit *entry = key.entry;
        const QString done = "✓ Chave salva (" + key.label + ").";
        connect(key.save, &QPushButton::clicked, this, [this, setting = k.setting, entry, done] {
            save_key(setting, entry, done);
        });
        connect(entry, &QLineEdit::returnPressed, key.save, &QPushButton::click);
        key_rows.push_back(key);
    }
    return frame;
}

QWidget *SettingsView::build_theme_section(QWidget *parent)
{
    QVBoxLayout *body = nullptr;
    QFrame *frame = settings_ui::section(parent, "🎨 Aparência", "Tema do aplicativo.", &body);
    theme_combo = new widgets::ElidedComboBox(frame);
    theme_combo->setFixedWidth(200);
    theme_combo->setFixedHeight(30);
    for (const ThemeChoice &t : THEMES)
        theme_combo->addItem(t.label, QString(t.value));
    // An unknown stored value shows "Escuro" without touching the appearance
    // that start-up chose: the index is set before the signal is connected.
    const int stored = theme_combo->findData(config::get(settings::THEME, settings::THEME_DEFAULT));
    theme_combo->setCurrentIndex(stored < 0 ? 0 : stored);
    connect(theme_combo, &QComboBox::currentIndexChanged, this, [this](int index) {
        const QString value = theme_combo->itemData(index).toString();
        try {
            config::set_value(settings::THEME, value);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "settings: theme not saved: %s\n", e.what());
            status_bus::publish("Erro: " + QString::fromUtf8(e.what()), status_bus::RED);
        }
        theme::apply(value);
    });
    body->addWidget(theme_combo, 0, Qt::AlignLeft);
    return frame;
}

QWidget *SettingsView::build_folders_section(QWidget *parent)
{
    QVBoxLayout *body = nullptr;
    QFrame *frame = settings_ui::section(parent, "📂 Pastas padrão", "Onde os arquivos gerados são salvos.", &body);
    for (const FolderSetting &f : FOLDERS) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        auto *label = new QLabel(f.label, frame);
        label->setFont(theme::font(12));
        label->setFixedWidth(170);
        row->addWidget(label);
        FolderRow folder{f.label, f.setting};
        folder.path = widgets::muted_label(folder_value(f.setting), 11, frame);
        folder.path->setTextFormat(Qt::PlainText);
        folder.path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); // a long path must not widen the screen
        row->addWidget(folder.path, 1);
        folder.change = widgets::outlined_button("Mudar", frame);
        folder.change->setFixedSize(70, 28);
        row->addWidget(folder.change);
        body->addLayout(row);
        const int index = folder_rows.size();
        connect(folder.change, &QPushButton::clicked, this, [this, index] { choose_folder(folder_rows[index]); });
        folder_rows.push_back(folder);
    }
    auto *hint = widgets::muted_label("💾 Toda transcrição é salva automaticamente num .txt aqui, em tempo real — se o "
                                      "programa fechar, o texto não se perde.",
                                      10, frame);
    hint->setTextFormat(Qt::RichText);
    hint->setText(theme::rich_emoji(hint->text()));
    hint->setWordWrap(true);
    hint->setMaximumWidth(620);
    body->addSpacing(4);
    body->addWidget(hint);
    return frame;
}

QWidget *SettingsView::build_about_section(QWidget *parent)
{
    QVBoxLayout *body = nullptr;
    QFrame *frame = settings_ui::section(parent, "ℹ️ Sobre", QString(), &body);
    auto *about = widgets::muted_label("Kortavo v1.0 — Toolbox pessoal\nFeito com C++20, Qt " + QString(qVersion())
                                           + ", FFmpeg, libcurl e Python (componentes de IA locais)",
                                       11, frame);
    about->setTextFormat(Qt::PlainText);
    about->setWordWrap(true);
    body->addWidget(about);
    return frame;
}

QWidget *SettingsView::build_video_server_section(QWidget *parent)
{
    QVBoxLayout *body = nullptr;
    QFrame *frame = settings_ui::section(parent, "🌐 Servidor de vídeos (Vídeo → Embed)",
                                         "O seu kortavo-host: o endereço (https://...) e o token da conta, criado no "
                                         "servidor com kortavo-host token create.",
                                         &body);
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    video_server_entry = new QLineEdit(frame);
    video_server_entry->setPlaceholderText("https://videos.exemplo.com.br");
    video_server_entry->setFixedHeight(34);
    video_server_entry->setAccessibleName("Endereço do servidor de vídeos");
    video_server_entry->setText(config::get(settings::EMBED_SERVER_URL));
    row->addWidget(video_server_entry, 3);
    video_token_entry = masked_entry("Token da conta (kh_...)", 34, frame);
    video_token_entry->setAccessibleName("Token da conta no servidor de vídeos");
    video_token_entry->setText(config::get(settings::EMBED_TOKEN));
    row->addWidget(video_token_entry, 2);
    video_server_save = new QPushButton("Salvar", frame);
    video_server_save->setFixedSize(80, 34);
    video_server_save->setCursor(Qt::PointingHandCursor);
    row->addWidget(video_server_save);
    body->addLayout(row);
    video_server_status = new StatusLine(frame, 11);
    video_server_status->setTextFormat(Qt::PlainText);
    body->addWidget(video_server_status);

    connect(video_server_save, &QPushButton::clicked, this, [this] {
        const QString address = video_server_entry->text().trimmed();
        try {
            if (!address.isEmpty())
                http::check_url(address.toStdString());
            config::set_value(settings::EMBED_SERVER_URL, address);
            config::set_value(settings::EMBED_TOKEN, video_token_entry->text().trimmed());
        } catch (const std::exception &e) {
            std::fprintf(stderr, "settings: video server not saved: %s\n", e.what());
            video_server_status->show_status("Erro: " + QString::fromUtf8(e.what()), "red");
            return;
        }
        video_server_entry->setText(address);
        video_token_entry->setText(video_token_entry->text().trimmed());
        video_server_status->show_status("✓ Servidor de vídeos salvo.", "green");
    });
    return frame;
}

void SettingsView::save_key(const char *setting, QLineEdit *entry, const QString &success)
{
    // Saved only through the settings store, which protects credentials.
    try {
        config::set_value(setting, entry->text().trimmed());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "settings: key not saved: %s\n", e.what());
        key_status_clear_.stop();
        key_status->show_status("Erro: " + QString::fromUtf8(e.what()), "red");
        return;
    }
    entry->setText(entry->text().trimmed());
    entry->setModified(false);
    key_status->show_status(success, "green");
    key_status_clear_.start();
}

void SettingsView::choose_folder(FolderRow &row)
{
    const QString chosen = pick_folder ? pick_folder(row.label, row.path->text()) : QString();
    if (chosen.isEmpty())
        return;
    try {
        config::set_value(row.setting, chosen);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "settings: folder not saved: %s\n", e.what());
        status_bus::publish("Erro: " + QString::fromUtf8(e.what()), status_bus::RED);
        return;
    }
    row.path->setText(chosen);
}

void SettingsView::on_show()
{
    reload_values();
}

void SettingsView::reload_values()
{
    auto reload = [](QLineEdit *entry, const char *setting) {
        if (!entry->isModified())
            entry->setText(config::get(setting));
    };
    reload(gemini_entry, settings::GEMINI_API_KEY);
    for (const KeyRow &k : key_rows)
        reload(k.entry, k.setting);
    reload(video_server_entry, settings::EMBED_SERVER_URL);
    reload(video_token_entry, settings::EMBED_TOKEN);
    // An empty entry would otherwise pass for a key never saved.
    const QStringList unreachable = config::unreachable_credentials();
    if (!unreachable.isEmpty()) {
        key_status_clear_.stop();
        key_status->show_status(config::unreachable_message(unreachable), "red");
    }
    for (FolderRow &f : folder_rows)
        f.path->setText(folder_value(f.setting));
    const int stored = theme_combo->findData(config::get(settings::THEME, settings::THEME_DEFAULT));
    if (stored >= 0 && stored != theme_combo->currentIndex()) {
        const QSignalBlocker quiet(theme_combo); // showing the stored value is no change
        theme_combo->setCurrentIndex(stored);
    }
}
