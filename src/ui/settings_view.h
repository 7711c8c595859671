#pragma once

#include "ui/view.h"

#include <QString>
#include <QTimer>
#include <QVector>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QUrl;
class SettingsComponents;
class SettingsDownloader;
class StatusLine;

// The one screen for global settings: the AI keys, the theme, the default
// output folders, the optional components. Every change is written to the
// settings store at once, so it takes effect in every tool without a restart.
class SettingsView : public View {
    Q_OBJECT
public:
    explicit SettingsView(QWidget *parent = nullptr);

    // Reloads keys and folders that may have been changed on other screens,
    // leaving alone an entry the user has typed into and not saved.
    void on_show() override;

    struct KeyRow {
        QString label;
        const char *setting;
        QLineEdit *entry = nullptr;
        QPushButton *save = nullptr;
    };
    struct FolderRow {
        QString label;
        const char *setting;
        QLabel *path = nullptr;
        QPushButton *change = nullptr;
    };

    // Hooks a test may replace: the folder dialog (returns empty when
    // cancelled) and the web browser.
    std::function<QString(const QString &title, const QString &start)> pick_folder;
    std::function<void(const QUrl &url)> open_url;

    QLineEdit *gemini_entry = nullptr;
    QPushButton *gemini_show = nullptr;
    QPushButton *gemini_save = nullptr;
    StatusLine *key_status = nullptr;
    QVector<KeyRow> key_rows;
    QComboBox *theme_combo = nullptr;
    QVector<FolderRow> folder_rows;
    SettingsDownloader *downloader = nullptr;
    SettingsComponents *components = nullptr;
    // The video server of "Vídeo → Embed": its address and the account token.
    QLineEdit *video_server_entry = nullptr;
    QLineEdit *video_token_entry = nullptr;
    QPushButton *video_server_save = nullptr;
    StatusLine *video_server_status = nullptr;

private:
    QWidget *build_gemini_section(QWidget *parent);
    QWidget *build_other_keys_section(QWidget *parent);
    QWidget *build_video_server_section(QWidget *parent);
    QWidget *build_theme_section(QWidget *parent);
    QWidget *build_folders_section(QWidget *parent);
    QWidget *build_about_section(QWidget *parent);

    void save_key(const char *setting, QLineEdit *entry, const QString &success);
    void choose_folder(FolderRow &row);
    void reload_values();

    QTimer key_status_clear_;
};
