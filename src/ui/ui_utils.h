#pragma once

#include <QSize>
#include <QString>
#include <QVector>

#include <functional>
#include <optional>

#include "tools/error_text.h"

class QWidget;

// What every tool screen needs when a job ends or fails: showing a result in
// the file manager, asking for a missing API key in place, acting on the
// action markers of engine errors, and readable Portuguese error texts.
namespace ui_utils {

struct ApiProvider {
    QString id;        // "gemini", "openai", "anthropic"
    QString label;     // "Gemini (Google)"
    const char *setting;
    QString link_text; // "Pegar API key grátis em aistudio.google.com/app/apikey"
    QString url;
};

const QVector<ApiProvider> &API_PROVIDERS();
// The provider of an id; gemini for an unknown one.
const ApiProvider &api_provider(const QString &id);

// Opens the file manager at a folder, or at a file's folder with the file
// selected. Does not check the path and never waits.
void reveal_in_explorer(const QString &path);

// The texts and rules of a key dialog: the shared one below, or a screen's
// own variant (the transcription selector's accepts an empty key, which
// clears it).
struct KeyDialogTexts {
    QString title;
    QString heading;
    QString subtitle;
    QString placeholder;
    QSize size;
    bool allow_empty = false;
    int close_delay_ms = 500;
    std::function<void(const QString &key)> on_saved; // after the key is stored
};
std::optional<QString> ask_key(QWidget *parent, const QString &provider, const KeyDialogTexts &texts);

// The modal key dialog. Returns the saved key, or nothing when cancelled.
// The rest of the program keeps running while it is open.
std::optional<QString> ask_api_key(QWidget *parent, const QString &provider = "gemini");

// Asks to download a component and installs it in a modal progress window.
// Returns at once; `on_success` runs later on the interface thread, only after
// a successful install. An unknown id throws KortavoError.
void install_component_modal(QWidget *parent, const QString &component_id, std::function<void()> on_success = {});

// If the text carries an action marker, offers its fix (the key dialog first,
// else the component download) and returns true; otherwise returns false and
// does nothing. `fix` typically restarts the failed job.
bool maybe_offer_fix(QWidget *parent, const QString &error, std::function<void()> fix = {});

// A folder or file path for a narrow label: whole up to `limit` characters,
// else ".../" + its parent folder's name + "/" + its own name.
QString short_path(const QString &path, int limit);

using error_text::clean_error;
using error_text::friendly_error;

} // namespace ui_utils
