#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Per-user protection of stored secrets (API keys). A protected value is a text
// made of a marker and Base64 data, safe to keep in a settings file: it can be
// read back only with the user's own key, which lives in the desktop's Secret
// Service when one answers, otherwise in a file readable by the user alone.
namespace credential_protect {

// True when the stored text carries the protection marker.
bool is_protected(std::string_view stored);

// Protects a plain value. `key_dir` is the per-user folder that holds the key
// file when there is no Secret Service. Throws std::runtime_error when no key
// can be made or kept.
std::string protect(std::string_view plain, const std::filesystem::path &key_dir);

// The plain value, or nothing when the text is not protected by this user's key
// (another account, another machine, a damaged value).
std::optional<std::string> unprotect(std::string_view stored, const std::filesystem::path &key_dir);

// Forgets the key held in memory, so the next call loads it again (tests that
// switch HOME use it).
void reset_cached_key();

} // namespace credential_protect
