#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <string_view>

// The settings store: one flat JSON object in config.json, read whole at every
// call and written whole on every change, so a value saved anywhere takes effect
// everywhere at once. Credentials are kept protected for the user account.
namespace config {

std::filesystem::path config_dir();  // CONFIG_DIR
std::filesystem::path config_file(); // CONFIG_FILE

// The whole map as JSON: tools/config_json.h, kept apart so that the JSON
// library is compiled only where a JSON value is really handled.

// The value of a text setting, unprotected for a credential; the default when
// the key is absent, not text, or a credential that cannot be unprotected. A
// credential whose key this session cannot reach is also said on the status
// bus and in the log.
QString get(std::string_view key, const QString &fallback = {});
bool get_bool(std::string_view key, bool fallback);

// Sets one key (protected for a credential) and writes the whole map back,
// keeping every other member. Throws KortavoError on a failed write. An empty
// value does not replace a credential whose key this session cannot reach.
void set_value(std::string_view key, const QString &value);
// Named apart from set_value: a string literal would otherwise pick a bool overload.
void set_bool(std::string_view key, bool value);

bool is_credential(std::string_view key);

// The names ("Gemini", "OpenAI"...) of saved credentials that this session
// cannot read because the keyring that protects them does not answer, and the
// Portuguese text that says so.
QStringList unreachable_credentials();
QString unreachable_message(const QStringList &names);

// Defaults of the folder settings, under the current home folder.
QString default_tts_output_dir();
QString default_youtube_output_dir();
QString default_screen_rec_dir();
QString default_transcript_backup_dir();

} // namespace config
