#pragma once

#include <QString>

#include <optional>

// Turning failures into what the user reads. Engines put action markers at
// the start of a message ("[APIKEY:gemini]", "[COMPONENTE:transcricao-local]");
// screens act on them and never show them.
namespace error_text {

// What went wrong with a network transfer, as the HTTP unit classifies it.
enum class NetFailure { Dns, Refused, Timeout, Tls, Reset, Other };

// The Portuguese text of a network failure: the one table every service and
// screen reads from.
QString network_message(NetFailure failure);

// "[APIKEY:" + provider + "]" / "[COMPONENTE:" + id + "]" as engines write them.
QString apikey_marker(const QString &provider);
QString component_marker(const QString &component_id);

// The provider of the first API-key marker, or the id of the first component
// marker, if the text has one.
std::optional<QString> apikey_provider(const QString &text);
std::optional<QString> component_id(const QString &text);

// The text with every marker (and the white space right after it) removed,
// then trimmed.
QString clean_error(const QString &text);

// A short Portuguese message for a raw technical error (network, FFmpeg,
// disk, permissions, memory, audio devices, missing modules, AI quota); the
// cleaned text itself when no rule matches.
QString friendly_error(const QString &text);

} // namespace error_text
