#include "tools/config.h"

#include "platform/credential_protect.h"
#include "tools/error.h"
#include "tools/paths.h"
#include "tools/settings_keys.h"

#include <array>
#include <cstdio>
#include <mutex>

namespace config {

namespace {

// One lock for the store: a read-modify-write must not interleave with another
// thread's, or one of the two changes is lost.
std::recursive_mutex store_mutex;

constexpr std::array<std::string_view, 5> CREDENTIALS = {
    settings::GEMINI_API_KEY, settings::OPENAI_API_KEY, settings::ANTHROPIC_API_KEY,
    settings::KLING_ACCESS_KEY, settings::KLING_SECRET_KEY,
};

QString under(const std::filesystem::path &folder, const char *relative)
{
    return QString::fromStdString((folder / relative).string());
}

// Protects any credential still stored in clear, so that a plain key found in
// the file does not survive the next write.
void protect_credentials(json_file::Json &map)
{
    for (std::string_view key : CREDENTIALS) {
        auto it = map.find(std::string(key));
        if (it == map.end() || !it->is_string())
            continue;
        const std::string value = it->get<std::string>();
        if (value.empty() || credential_protect::is_protected(value))
            continue;
        try {
            *it = credential_protect::protect(value, config_dir());
        } catch (const std::exception &e) {
            throw KortavoError(std::string("Não foi possível proteger a chave salva: ") + e.what());
        }
    }
}

} // namespace

std::filesystem::path config_dir()
{
    return paths::config_dir();
}

std::filesystem::path config_file()
{
    return config_dir() / "config.json";
}

bool is_credential(std::string_view key)
{
    for (std::string_view c : CREDENTIALS)
        if (c == key)
            return true;
    return false;
}

json_file::Json load_config()
{
    std::lock_guard lock(store_mutex);
    auto value = json_file::read(config_file());
    if (!value || !value->is_object())
        return json_file::Json::object();
    return *value;
}

void save_config(const json_file::Json &map)
{
    std::lock_guard lock(store_mutex);
    json_file::Json copy = map;
    protect_credentials(copy);
    json_file::write_atomic(config_file(), copy, 2, /*ensure_ascii=*/true);
}

QString get(std::string_view key, const QString &fallback)
{
    const json_file::Json map = load_config();
    auto it = map.find(std::string(key));
    if (it == map.end() || !it->is_string())
        return fallback;
    const std::string value = it->get<std::string>();
    if (is_credential(key) && credential_protect::is_protected(value)) {
        auto plain = credential_protect::unprotect(value, config_dir());
        return plain ? QString::fromStdString(*plain) : fallback;
    }
    return QString::fromStdString(value);
}

bool get_bool(std::string_view key, bool fallback)
{
    const json_file::Json map = load_config();
    auto it = map.find(std::string(key));
    if (it == map.end() || !it->is_boolean())
        return fallback;
    return it->get<bool>();
}

void set_value(std::string_view key, const QString &value)
{
    std::lock_guard lock(store_mutex);
    json_file::Json map = load_config();
    map[std::string(key)] = value.toStdString();
    save_config(map);
}

void set_bool(std::string_view key, bool value)
{
    std::lock_guard lock(store_mutex);
    json_file::Json map = load_config();
    map[std::string(key)] = value;
    save_config(map);
}

QString default_tts_output_dir()
{
    return under(paths::documents_dir(), "Kortavo/Áudios TTS");
}

QString default_youtube_output_dir()
{
    return under(paths::downloads_dir(), "Kortavo");
}

QString default_screen_rec_dir()
{
    return under(paths::videos_dir(), "Kortavo");
}

QString default_transcript_backup_dir()
{
    return under(paths::downloads_dir(), "Kortavo Transcrições");
}

} // namespace config
