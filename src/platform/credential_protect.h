#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Per-user protection of stored secrets (API keys). A protected value is a text
// made of a marker, the name of the key that protected it and Base64 data, safe
// to keep in a settings file: it can be read back only with that key, which
// lives in the desktop's Secret Service when one answers, otherwise in a file
// readable by the user alone. A value names its key so that a session that
// reaches only one of the two never reads, or replaces, a value with the other.
namespace credential_protect {

// True when the stored text carries the protection marker (any format).
bool is_protected(std::string_view stored);

// Protects a plain value with the Secret Service's key when the service
// answers, else with the key file's. `key_dir` is the per-user folder that
// holds the key file. Throws std::runtime_error when no key can be made or kept.
std::string protect(std::string_view plain, const std::filesystem::path &key_dir);

struct Reading {
    enum Status {
        Plain,          // `plain` holds the value
        KeyUnreachable, // its key is kept in a Secret Service this session cannot reach
        Unreadable,     // not ours: another account or machine, a lost key, damaged data
    };
    Status status = Unreadable;
    std::string plain;
};
// Reads a protected value with the key it names (values written before keys
// were named are tried with both keys).
Reading unprotect(std::string_view stored, const std::filesystem::path &key_dir);

// Forgets the keys held in memory, so the next call loads them again (tests
// that switch HOME or session use it).
void reset_cached_key();

} // namespace credential_protect
