// GLib headers must come before any Qt header; this file includes none.
#include "platform/secret_service.h"

#include <cstdio>
#include <cstdlib>
#include <libsecret/secret.h>

#include "platform/shared_library.h"

#include <stdexcept>

namespace secret_service {

namespace {

// libsecret (and the GLib object system under it) is opened the first time a
// key is read or stored, not when the program starts.
struct Secret {
    decltype(&::secret_password_lookup_sync) lookup_sync = nullptr;
    decltype(&::secret_password_store_sync) store_sync = nullptr;
    decltype(&::secret_password_free) password_free = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
};

// Null when the library is missing, which callers treat as a keyring that
// cannot be reached.
const Secret *secret()
{
    static const Secret *functions = []() -> const Secret * {
        static SharedLibrary library({"libsecret-1.so.0"}, "libsecret");
        try {
            static Secret f;
            f.lookup_sync = library.function<decltype(f.lookup_sync)>("secret_password_lookup_sync");
            f.store_sync = library.function<decltype(f.store_sync)>("secret_password_store_sync");
            f.password_free = library.function<decltype(f.password_free)>("secret_password_free");
            // GLib comes with libsecret: looked up through its handle.
            f.error_free = library.function<decltype(f.error_free)>("g_error_free");
            return &f;
        } catch (const std::runtime_error &) {
            return nullptr;
        }
    }();
    return functions;
}

const SecretSchema *schema()
{
    static const SecretSchema s = [] {
        SecretSchema schema{};
        schema.name = "com.kortavo.CredentialKey";
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return schema;
    }();
    return &s;
}

} // namespace

bool available()
{
    const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && *bus;
}

Lookup lookup_key()
{
    const Secret *lib = available() ? secret() : nullptr;
    if (!lib)
        return {Lookup::Unreachable, {}};
    GError *error = nullptr;
    gchar *value = lib->lookup_sync(schema(), nullptr, &error, "purpose", "settings-key", nullptr);
    if (error) {
        std::fprintf(stderr, "secret service: %s\n", error->message);
        lib->error_free(error);
        return {Lookup::Unreachable, {}};
    }
    if (!value)
        return {Lookup::Absent, {}};
    Lookup found{Lookup::Found, value};
    lib->password_free(value);
    return found;
}

bool store_key(const std::string &key_b64)
{
    const Secret *lib = available() ? secret() : nullptr;
    if (!lib)
        return false;
    GError *error = nullptr;
    const gboolean ok = lib->store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Kortavo — chave das configurações",
                                                   key_b64.c_str(), nullptr, &error, "purpose", "settings-key", nullptr);
    if (error) {
        std::fprintf(stderr, "secret service: %s\n", error->message);
        lib->error_free(error);
        return false;
    }
    return ok;
}

} // namespace secret_service
