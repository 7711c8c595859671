// GLib headers must come before any Qt header; this file includes none.
#include "platform/secret_service.h"

#include <cstdio>
#include <cstdlib>
#include <libsecret/secret.h>

namespace secret_service {

namespace {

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
    if (!available())
        return {Lookup::Unreachable, {}};
    GError *error = nullptr;
    gchar *value = secret_password_lookup_sync(schema(), nullptr, &error, "purpose", "settings-key", nullptr);
    if (error) {
        std::fprintf(stderr, "secret service: %s\n", error->message);
        g_error_free(error);
        return {Lookup::Unreachable, {}};
    }
    if (!value)
        return {Lookup::Absent, {}};
    Lookup found{Lookup::Found, value};
    secret_password_free(value);
    return found;
}

bool store_key(const std::string &key_b64)
{
    if (!available())
        return false;
    GError *error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Kortavo — chave das configurações",
                                                   key_b64.c_str(), nullptr, &error, "purpose", "settings-key", nullptr);
    if (error) {
        std::fprintf(stderr, "secret service: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    return ok;
}

} // namespace secret_service
