#pragma once

#include <QString>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/http.h"

// A whole conversation sent to one of three chat providers (Gemini, OpenAI's
// ChatGPT, Anthropic's Claude); returns the reply text. Blocking; call it from a
// worker thread.
namespace ai_chat {

inline constexpr const char *OPENAI_MODEL = "gpt-4o";
inline constexpr const char *CLAUDE_MODEL = "claude-sonnet-4-6";
inline constexpr const char *ANTHROPIC_VERSION = "2023-06-01";
inline constexpr int DEFAULT_MAX_TOKENS = 2000;
inline constexpr int HTTP_TIMEOUT_S = 120;

struct Message {
    QString role; // "system", "user" or "assistant"
    QString content;
};

// API keys by provider key name: "gemini", "openai", "anthropic". A missing
// name counts as an empty key.
using Keys = std::map<QString, QString>;
using Progress = std::function<void(const QString &line)>;

// The three providers as the screens offer them ("IA que vai pensar"), in
// display order; the first is the default.
struct Thinker {
    QString label;       // "Gemini (grátis)"
    QString provider;    // for complete()
    const char *setting; // the setting that holds its key
};
const std::vector<Thinker> &THINKERS();
// The thinker of a label; the default one for an unknown label.
const Thinker &thinker(const QString &label);

// Every provider's key from the settings, read anew and trimmed.
Keys keys_from_settings();

// provider: "gemini", "openai" or "claude" in any case; empty or anything else
// means Gemini. max_tokens reaches OpenAI and Claude only. Throws KortavoError.
QString complete(const QString &provider, const Keys &keys, const std::vector<Message> &messages,
                 const Progress &progress = {}, int max_tokens = DEFAULT_MAX_TOKENS);

QString _gemini(const QString &key, const std::vector<Message> &messages, const Progress &progress = {});
QString _openai(const QString &key, const std::vector<Message> &messages, const Progress &progress = {},
                int max_tokens = DEFAULT_MAX_TOKENS, int timeout_s = HTTP_TIMEOUT_S);
QString _claude(const QString &key, const std::vector<Message> &messages, const Progress &progress = {},
                int max_tokens = DEFAULT_MAX_TOKENS, int timeout_s = HTTP_TIMEOUT_S);

// The pieces the calls above share with other callers of the same services
// (the storyboard of the AI video tool sends its own bodies).

// A service's base address from its setting (the default when unset), with no
// trailing "/".
std::string _base_url(const char *setting, const char *fallback);

// POSTs one JSON body and returns the parsed reply object. An error status
// throws http::StatusError whose text is `refused` with %1 the status code; a
// reply that is not a JSON object throws KortavoError; transfer failures keep
// their own text. The key (`secret`) is masked in whatever is logged.
nlohmann::json _post_json(const std::string &url, const http::Headers &headers, const nlohmann::json &body,
                          int timeout_s, const std::string &secret, const char *service, const QString &refused);

// choices[0].message.content of a chat completion, trimmed (a refusal or a
// reply without text throws KortavoError).
QString _openai_reply_text(const nlohmann::json &reply);
// The "text" of every block of a Claude reply's content, joined, trimmed.
QString _claude_reply_text(const nlohmann::json &reply);

} // namespace ai_chat
