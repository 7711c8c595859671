#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace json_file {

using Json = nlohmann::ordered_json;

// Reads and parses a whole file; nothing when it is missing, unreadable or not
// valid JSON.
std::optional<Json> read(const std::filesystem::path &file);

// Replaces the file with the serialised value: written to a temporary file in
// the same folder, flushed to disk, then renamed over the target, so a reader
// (or a crash) never sees half a file. Creates missing folders. Throws
// KortavoError on failure, leaving the previous file as it was.
void write_atomic(const std::filesystem::path &file, const Json &value, int indent, bool ensure_ascii);

} // namespace json_file
