#include "tools/config_json.h"

#include "platform/credential_protect.h"
#include "tools/error.h"
#include "tools/paths.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"

#include <array>
#include <cstdio>
#include <mutex>

namespace config {

namespace {

// One lock for the store: a read-modify-write must not interleave with another
// thread's, or one of the two changes is lost.
std::recursive_mutex store_mutex;

constexpr std::array<std::string_view, 6> CREDENTIALS = {
    settings::GEMINI_API_KEY, settings::OPENAI_API_KEY, settings::ANTHROPIC_API_KEY,
    settings::KLING_ACCESS_KEY, settings::KLING_SECRET_KEY, settings::EMBED_TOKEN,
};

// How the settings screen names each credential in a message.
QString credential_name(std::string_view key)
{
    if (key == settings::GEMINI_API_KEY)
        return "Gemini";
    if (key == settings::OPENAI_API_KEY)
        return "OpenAI";
    if (key == settings::ANTHROPIC_API_KEY)
        return "Anthropic";
    if (key == settings::KLING_ACCESS_KEY)
        return "Kling (Access Key)";
    if (key == settings::EMBED_TOKEN)
        return "Servidor de vídeos";
    return "Kling (Secret Key)";
}

// The stored credential's reading; Plain with the text itself for a value kept
// in clear, Unreadable for an absent one.
credential_protect::Reading read_credential(const json_file::Json &map, std::string_view key)
{
    auto it = map.find(std::string(key));
    if (it == map.end() || !it->is_string())
        return {};
    std::string value = it->get<std::string>();
    if (!credential_protect::is_protected(value))
        return {credential_protect::Reading::Plain, std::move(value)};
    return credential_protect::unprotect(value, config_dir());
}

// A key that is there but out of reach in this session is said, to the log and
// on the status bar of whatever screen wanted it, instead of passing for a key
// never saved.
void report_unreachable(std::string_view key)
{
    const QString message = unreachable_message({credential_name(key)});
    std::fprintf(stderr, "config: %s: %s\n", std::string(key).c_str(), message.toUtf8().constData());
    status_bus::publish(message, status_bus::RED);
}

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
    if (is_credential(key)) {
        const credential_protect::Reading reading = read_credential(map, key);
        if (reading.status == credential_protect::Reading::KeyUnreachable)
            report_unreachable(key);
        return reading.status == credential_protect::Reading::Plain ? QString::fromStdString(reading.plain) : fallback;
    }
    return QString::fromStdString(it->get<std::string>());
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
    // An empty entry where a saved key could not be shown (its keyring is out
    // of reach) is no wish to forget that key: keep it.
    if (value.isEmpty() && is_credential(key)
        && read_credential(map, key).status == credential_protect::Reading::KeyUnreachable) {
        report_unreachable(key);
        return;
    }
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

QStringList unreachable_credentials()
{
    const json_file::Json map = load_config();
    QStringList names;
    for (std::string_view key : CREDENTIALS)
        if (read_credential(map, key).status == credential_protect::Reading::KeyUnreachable)
            names << credential_name(key);
    return names;
}

QString unreachable_message(const QStringList &names)
{
    if (names.size() == 1)
        return "A chave salva de " + names.front()
               + " não pode ser lida nesta sessão: ela está protegida pelo chaveiro do sistema (Secret Service), que "
                 "não responde agora. A chave não foi perdida — abra o Kortavo numa sessão com o chaveiro disponível "
                 "para usá-la.";
    const QString list = names.mid(0, names.size() - 1).join(", ") + " e " + names.back();
    return "As chaves salvas de " + list
           + " não podem ser lidas nesta sessão: estão protegidas pelo chaveiro do sistema (Secret Service), que não "
             "responde agora. Elas não foram perdidas — abra o Kortavo numa sessão com o chaveiro disponível para "
             "usá-las.";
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
