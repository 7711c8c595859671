#pragma once

#include <string>

// Thin access to the desktop's Secret Service (GNOME Keyring, KWallet...) for
// the one secret the program keeps there: the key that protects stored API keys.
namespace secret_service {

// False when no session bus is reachable, so callers skip the service at once
// instead of waiting for a D-Bus time-out on a headless machine.
bool available();

struct Lookup {
    enum Status {
        Found,       // `value` holds the stored key
        Absent,      // the service answered: it keeps no key of ours
        Unreachable, // no bus, no service on it, or the service failed
    };
    Status status = Unreachable;
    std::string value;
};
Lookup lookup_key();

bool store_key(const std::string &key_b64);

} // namespace secret_service
