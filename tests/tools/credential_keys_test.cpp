// Saved API keys across sessions with and without the desktop's keyring: a
// private session bus with the stand-in Secret Service, and sessions where it
// cannot be reached.
#include "tools/config.h"
#include "tools/config_json.h"
#include "tools/settings_keys.h"
#include "tools/status_bus.h"

#include "platform/credential_protect.h"
#include "support/secret_service_bus.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

using nlohmann::json;

namespace {

// Runs `phase` in a child process: one session of the program, with the bus
// it is given or with none. A process keeps its bus connection for its whole
// life, so every session is a process of its own. The phase's findings come
// back as JSON.
json in_session(const std::optional<std::string> &bus, const std::function<json()> &phase)
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (bus)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        credential_protect::reset_cached_key();
        std::string out;
        try {
            out = phase().dump();
        } catch (const std::exception &e) {
            out = json{{"exception", e.what()}}.dump();
        }
        for (size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    json result = json::parse(text, nullptr, false);
    if (result.is_discarded())
        return json{{"exception", "the session ended without an answer: " + text}};
    return result;
}

std::string stored(const char *key)
{
    const json map = config::load_config();
    return map.contains(key) ? map[key].get<std::string>() : std::string();
}

std::string read(const char *key)
{
    return config::get(key, "padrão").toStdString();
}

const std::string FIRST = "AIzaSy-primeira-chave-0123456789";
const std::string SECOND = "sk-segunda-chave-abcdef012345";

struct Absence {
    const char *name;
    bool bus; // the bus is there, only the keyring service is not
};
const Absence ABSENCES[] = {{"sem barramento de sessão", false}, {"barramento sem o chaveiro", true}};

TEST(CredentialKeys, ASessionWithoutTheKeyringOrphansNothing)
{
    for (const Absence &absence : ABSENCES) {
        SCOPED_TRACE(absence.name);
        std::filesystem::remove_all(config::config_dir());
        SecretServiceBus bus;
        bus.start_service();

        // Saved while the keyring answers: the key that protects it is there.
        json a = in_session(bus.address(), [] {
            config::set_value(settings::GEMINI_API_KEY, QString::fromStdString(FIRST));
            return json{{"get", read(settings::GEMINI_API_KEY)}};
        });
        ASSERT_EQ(a["get"], FIRST) << a.dump();
        const std::string first_stored = stored(settings::GEMINI_API_KEY);
        EXPECT_EQ(first_stored.find(FIRST), std::string::npos);

        // A session that cannot reach it: the key reads as absent, and another
        // key can still be saved and read.
        const std::optional<std::string> session_bus =
            absence.bus ? std::optional<std::string>(bus.address()) : std::nullopt;
        auto without_keyring = [&](const std::function<json()> &phase) {
            if (absence.bus)
                bus.stop_service();
            json r = in_session(session_bus, phase);
            if (absence.bus)
                bus.start_service();
            return r;
        };
        json b = without_keyring([] {
            json r;
            auto said = std::make_shared<QStringList>();
            status_bus::subscribe([said](const QString &message, const QString &) { *said << message; });
            r["get_first"] = read(settings::GEMINI_API_KEY);
            r["status_bar"] = said->join("|").toStdString();
            r["unreachable"] = config::unreachable_credentials().join(",").toStdString();
            config::set_value(settings::OPENAI_API_KEY, QString::fromStdString(SECOND));
            r["get_second"] = read(settings::OPENAI_API_KEY);
            return r;
        });
        EXPECT_EQ(b["get_first"], "padrão") << b.dump();
        EXPECT_EQ(b["get_second"], SECOND) << b.dump();
        // ...and the reader is told why, in Portuguese.
        EXPECT_EQ(b["unreachable"], "Gemini");
        EXPECT_EQ(b["status_bar"], config::unreachable_message({"Gemini"}).toStdString());
        EXPECT_EQ(config::unreachable_message({"Gemini"}),
                  "A chave salva de Gemini não pode ser lida nesta sessão: ela está protegida pelo chaveiro do sistema "
                  "(Secret Service), que não responde agora. A chave não foi perdida — abra o Kortavo numa sessão com "
                  "o chaveiro disponível para usá-la.");
        EXPECT_EQ(stored(settings::GEMINI_API_KEY), first_stored);

        // Back with the keyring: both keys read.
        auto both = [] {
            return json{{"get_first", read(settings::GEMINI_API_KEY)}, {"get_second", read(settings::OPENAI_API_KEY)}};
        };
        json c = in_session(bus.address(), both);
        EXPECT_EQ(c["get_first"], FIRST) << c.dump();
        EXPECT_EQ(c["get_second"], SECOND) << c.dump();
        // Each value names the key that protects it.
        EXPECT_EQ(stored(settings::GEMINI_API_KEY).rfind("kortavo-protegido:v2:secret-service:", 0), 0u);
        EXPECT_EQ(stored(settings::OPENAI_API_KEY).rfind("kortavo-protegido:v2:key-file:", 0), 0u);

        // Saving the empty entry that the settings screen shows for a key it
        // cannot read does not forget that key.
        json d = without_keyring([] {
            config::set_value(settings::GEMINI_API_KEY, "");
            return json::object();
        });
        EXPECT_EQ(stored(settings::GEMINI_API_KEY), first_stored) << d.dump();
        c = in_session(bus.address(), both);
        EXPECT_EQ(c["get_first"], FIRST) << c.dump();
    }
}

TEST(CredentialKeys, ValuesOfTheEarlierFormatReadWithEitherKey)
{
    // The earlier format named no key; its values were protected with the key
    // file's key once that file existed, else with the Secret Service's. A file
    // made by one session without the keyring must not hide the others.
    SecretServiceBus bus;
    bus.start_service();
    in_session(bus.address(), [] {
        config::set_value(settings::GEMINI_API_KEY, QString::fromStdString(FIRST));
        return json::object();
    });
    in_session(std::nullopt, [] {
        config::set_value(settings::OPENAI_API_KEY, QString::fromStdString(SECOND));
        return json::object();
    });
    ASSERT_TRUE(std::filesystem::exists(config::config_dir() / "credentials.key"));
    json map = config::load_config();
    for (const char *key : {settings::GEMINI_API_KEY, settings::OPENAI_API_KEY}) {
        std::string value = map[key].get<std::string>();
        const size_t data = value.find(':', std::string("kortavo-protegido:v2:").size());
        ASSERT_NE(data, std::string::npos) << value;
        map[key] = "kortavo-protegido:v1:" + value.substr(data + 1);
    }
    config::save_config(map);

    json with = in_session(bus.address(), [] {
        return json{{"first", read(settings::GEMINI_API_KEY)}, {"second", read(settings::OPENAI_API_KEY)}};
    });
    EXPECT_EQ(with["first"], FIRST) << with.dump();
    EXPECT_EQ(with["second"], SECOND) << with.dump();

    json without = in_session(std::nullopt, [] {
        return json{{"first", read(settings::GEMINI_API_KEY)},
                    {"second", read(settings::OPENAI_API_KEY)},
                    {"unreachable", config::unreachable_credentials().join(",").toStdString()}};
    });
    EXPECT_EQ(without["first"], "padrão") << without.dump();
    EXPECT_EQ(without["second"], SECOND) << without.dump();
    EXPECT_EQ(without["unreachable"], "Gemini");
}

} // namespace
