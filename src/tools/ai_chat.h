#pragma once

#include <QString>

#include <functional>
#include <map>
#include <vector>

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

// provider: "gemini", "openai" or "claude" in any case; empty or anything else
// means Gemini. max_tokens reaches OpenAI and Claude only. Throws KortavoError.
QString complete(const QString &provider, const Keys &keys, const std::vector<Message> &messages,
                 const Progress &progress = {}, int max_tokens = DEFAULT_MAX_TOKENS);

QString _gemini(const QString &key, const std::vector<Message> &messages, const Progress &progress = {});
QString _openai(const QString &key, const std::vector<Message> &messages, const Progress &progress = {},
                int max_tokens = DEFAULT_MAX_TOKENS, int timeout_s = HTTP_TIMEOUT_S);
QString _claude(const QString &key, const std::vector<Message> &messages, const Progress &progress = {},
                int max_tokens = DEFAULT_MAX_TOKENS, int timeout_s = HTTP_TIMEOUT_S);

} // namespace ai_chat
