#pragma once

#include <QFrame>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVector>

#include <functional>

#include "tools/component_installer.h"

class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;
class StatusLine;

// Pieces of the settings screen, kept apart so the screen stays readable.
namespace settings_ui {

// A settings section: a rounded frame with its title in 14-pixel bold and an
// optional gray subtitle; `body` receives the layout for the section's rows.
QFrame *section(QWidget *parent, const QString &title, const QString &subtitle, QVBoxLayout **body);

// An underlined label in the link colour that calls `on_click` when pressed.
QLabel *link_label(const QString &text, int pixel_size, std::function<void()> on_click, QWidget *parent);

} // namespace settings_ui

// The "Componentes opcionais" section: one row per optional component with
// its install button and status line. Installed states are probed once, in
// the background, when the section is built; installs run in the background
// (one at a time in the program) and keep updating their rows while the
// screen is not shown.
class SettingsComponents : public QFrame {
    Q_OBJECT
public:
    explicit SettingsComponents(QWidget *parent = nullptr);
    ~SettingsComponents() override;

    struct Row {
        QString id;
        QPushButton *button = nullptr;
        StatusLine *status = nullptr;
        QTimer *dots = nullptr;
        int dots_phase = 0;
    };

    // The yes/no question before a download; a test may replace it.
    std::function<bool(const QString &title, const QString &text)> confirm;
    // Opens the welcome window as a separate window; a test may replace it.
    std::function<void()> open_components_window;

    const Row &row(const QString &id) const;
    QPushButton *open_button() const { return open_button_; }
    bool installing(const QString &id) const { return installing_.contains(id); }
    bool checked() const { return checked_; }

    // What "⬇ Baixar" of a row does.
    void _download(const QString &id);

private:
    Row &row_of(const QString &id);
    void apply_states(const QMap<QString, bool> &states);
    void show_download_button(Row &row);
    void show_installed_button(Row &row);
    void tick_dots(Row &row);
    void finish(const QString &id, bool ok, const QString &message);

    QVector<Row> rows_;
    QPushButton *open_button_ = nullptr;
    QSet<QString> installing_;
    QSet<QString> asking_;
    bool checked_ = false;
    ComponentInstaller installer_; // last: stops before the rows go
};
