/*
 * Sends a chat history to one of three AI services and returns the answer as text. complete()
 * picks the service by its id and hands over the matching key. The ChatGPT and Claude paths build
 * their own JSON and share _post_json, while the Gemini path goes through a client that can fall
 * back to other models. System messages travel differently in each path: inside the list, as a
 * separate field, or as a client setting. Failures leave as exceptions, and a missing key is
 * reported before any request, in a message that starts with an [APIKEY:...] mark.
 */
#include "tools/ai_chat.h"

#include "tools/config.h"
#include "tools/error.h"
#include "tools/gemini_client.h"
#include "tools/gemini_service.h"
#include "tools/http.h"
#include "tools/settings_keys.h"

#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace ai_chat {

namespace {

using Json = nlohmann::json;

// An empty Progress is allowed and simply drops the line.
void report(const Progress &progress, const QString &line)
{
    if (progress)
        progress(line);
}

// An absent entry gives an empty string, which the service functions then report as a missing key.
QString key_of(const Keys &keys, const char *name)
{
    const auto it = keys.find(QString::fromLatin1(name));
    return it == keys.end() ? QString() : it->second.trimmed();
}

// Joins all system messages in order, one per line, wherever they stand in the history. Without
// any, the result is empty.
QString system_text(const std::vector<Message> &messages)
{
    QStringList parts;
    for (const Message &m : messages)
        if (m.role == "system")
            parts << m.content;
    return parts.join("\n");
}

} // namespace

// Built on the first call and kept until the program ends, so the references that thinker()
// returns stay valid. The first entry doubles as the default there.
const std::vector<Thinker> &THINKERS()
{
    static const std::vector<Thinker> thinkers = {
        {"Gemini (grátis)", "gemini", settings::GEMINI_API_KEY},
        {"ChatGPT (OpenAI)", "openai", settings::OPENAI_API_KEY},
        {"Claude (Anthropic)", "claude", settings::ANTHROPIC_API_KEY},
    };
    return thinkers;
}

// The label must match exactly; an unknown one gives the first entry.
const Thinker &thinker(const QString &label)
{
    for (const Thinker &t : THINKERS())
        if (t.label == label)
            return t;
    return THINKERS().front();
}

// The Claude key is filed under "anthropic", although the provider id is "claude". complete()
// looks it up by that name, so both places must change together.
Keys keys_from_settings()
{
    return {
        {"gemini", config::get(settings::GEMINI_API_KEY).trimmed()},
        {"openai", config::get(settings::OPENAI_API_KEY).trimmed()},
        {"anthropic", config::get(settings::ANTHROPIC_API_KEY).trimmed()},
    };
}

QString complete(const QString &provider, const Keys &keys, const std::vector<Message> &messages,
                 const Progress &progress, int max_tokens)
{
    // Case and outer blanks do not matter: " Claude " becomes "claude". Every id other than
    // "openai" and "claude", an empty one included, ends at Gemini, where max_tokens has no
    // effect.
    const QString id = provider.trimmed().toLower();
    if (id == "openai")
        return _openai(key_of(keys, "openai"), messages, progress, max_tokens);
    if (id == "claude")
        return _claude(key_of(keys, "anthropic"), messages, progress, max_tokens);
    return _gemini(key_of(keys, "gemini"), messages, progress);
}

QString _gemini(const QString &key, const std::vector<Message> &messages, const Progress &progress)
{
    if (key.trimmed().isEmpty())
        throw KortavoError("[APIKEY:gemini] Configure a API key do Gemini.");
    std::vector<gemini::Content> turns;
    for (const Message &m : messages) {
        // Left out of the turns because system_text() passes them on as the system instruction
        // below.
        if (m.role == "system")
            continue;
        // Gemini calls the assistant's side "model"; any other role is sent as "user".
        turns.push_back({m.role == "assistant" ? "model" : "user", {gemini::Part::from_text(m.content.toStdString())}});
    }
    gemini::Settings settings;
    settings.system_instruction = system_text(messages).toStdString();
    const gemini::Contents contents = gemini::Contents::conversation(std::move(turns));
    const gemini::Client client(key.trimmed().toStdString());

    gemini_client::CallPolicy policy;
    policy.attempts_per_model = 1; // a chat moves on at a quota refusal instead of waiting
    policy.wait_on_quota = false;
    policy.attempt_text = [](const QString &display) { return "Pensando com " + display + "..."; };
    policy.nothing_tried = "Falha ao responder com Gemini.";
    // The model name comes in as an argument, so the same turns and settings can be sent again to
    // another model.
    const gemini::Response response = gemini_client::with_fallback(
        policy, [&](const std::string &model) { return client.generate_content(model, contents, settings); },
        progress);
    return gemini_client::reply_text(response);
}

QString _openai(const QString &key, const std::vector<Message> &messages, const Progress &progress, int max_tokens,
                int timeout_s)
{
    // Trimmed because a blank or newline pasted with the key would end up in the Authorization
    // header. The same string is later used to mask the key in logs.
    const std::string secret = key.trimmed().toStdString();
    if (secret.empty())
        throw KortavoError("[APIKEY:openai] Configure a chave da OpenAI (ChatGPT).");
    report(progress, "Pensando com ChatGPT...");
    Json list = Json::array();
    // This service takes system messages within the list, so every role is copied as it is.
    for (const Message &m : messages)
        list.push_back({{"role", m.role.toStdString()}, {"content", m.content.toStdString()}});
    const Json body = {{"model", OPENAI_MODEL}, {"messages", list}, {"temperature", 0.5}, {"max_tokens", max_tokens}};
    const Json reply = _post_json(_base_url(settings::OPENAI_BASE_URL, settings::OPENAI_BASE_URL_DEFAULT) +
                                      "/v1/chat/completions",
                                  {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + secret}}, body,
                                  timeout_s, secret, "ChatGPT",
                                  "ChatGPT recusou (%1). Verifique a chave/créditos da OpenAI.");
    return _openai_reply_text(reply);
}

QString _openai_reply_text(const Json &reply)
{
    const Json choices = reply.value("choices", Json());
    // The order matters: on a const Json, [0] and ["message"] may only be used once the element is
    // known to exist.
    if (!choices.is_array() || choices.empty() || !choices[0].is_object() || !choices[0].contains("message") ||
        !choices[0]["message"].is_object())
        throw KortavoError("Resposta inválida do ChatGPT (sem \"choices\").");
    const Json &message = choices[0]["message"];
    const Json content = message.value("content", Json());
    if (content.is_string())
        return QString::fromStdString(content.get<std::string>()).trimmed();
    // A refusal comes with a null content; it must not read as an empty answer.
    if (message.contains("refusal") && message["refusal"].is_string())
        throw KortavoError("ChatGPT se recusou a responder: " + message["refusal"].get<std::string>());
    throw KortavoError("Resposta inválida do ChatGPT (sem texto).");
}

QString _claude(const QString &key, const std::vector<Message> &messages, const Progress &progress, int max_tokens,
                int timeout_s)
{
    const std::string secret = key.trimmed().toStdString();
    if (secret.empty())
        throw KortavoError("[APIKEY:anthropic] Configure a chave da Anthropic (Claude).");
    report(progress, "Pensando com Claude...");
    Json conversation = Json::array();
    // The messages list of this service has no system role, so those texts go into the separate
    // "system" field, which is left out when there are none.
    for (const Message &m : messages)
        if (m.role == "user" || m.role == "assistant")
            conversation.push_back({{"role", m.role.toStdString()}, {"content", m.content.toStdString()}});
    Json body = {{"model", CLAUDE_MODEL}, {"max_tokens", max_tokens}, {"messages", conversation}};
    const QString system = system_text(messages);
    if (!system.isEmpty())
        body["system"] = system.toStdString();
    const Json reply = _post_json(_base_url(settings::ANTHROPIC_BASE_URL, settings::ANTHROPIC_BASE_URL_DEFAULT) +
                                      "/v1/messages",
                                  {{"Content-Type", "application/json"},
                                   {"x-api-key", secret},
                                   {"anthropic-version", ANTHROPIC_VERSION}},
                                  body, timeout_s, secret, "Claude",
                                  "Claude recusou (%1). Verifique a chave/créditos da Anthropic.");
    return _claude_reply_text(reply);
}

// Joins the text of all blocks and skips blocks without any: "Hello," and " world" give "Hello,
// world". A reply without text gives an empty string and no exception.
QString _claude_reply_text(const Json &reply)
{
    std::string text;
    const Json content = reply.value("content", Json());
    if (content.is_array())
        for (const Json &block : content)
            if (block.is_object() && block.contains("text") && block["text"].is_string())
                text += block["text"].get<std::string>();
    return QString::fromStdString(text).trimmed();
}

std::string _base_url(const char *key, const char *fallback)
{
    std::string url = config::get(key, fallback).trimmed().toStdString();
    if (url.empty())
        url = fallback;
    // Callers append a path that starts with a slash, so a base ending in one would produce
    // "//v1/messages".
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// Returns a JSON object or throws, so the reply readers can call value() on it without a check. %1
// in refused becomes the HTTP status, as in "ChatGPT recusou (401)". The key is passed on its own
// as well, so that it can be masked in log output.
Json _post_json(const std::string &url, const http::Headers &headers, const Json &body, int timeout_s,
                const std::string &secret, const char *service, const QString &refused)
{
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = headers;
    request.body = body.dump();
    request.timeout_s = timeout_s;
    request.secret = secret;
    http::Response reply;
    try {
        reply = http::send(request);
    } catch (const http::TransportError &e) {
        std::fprintf(stderr, "%s: %s\n", service, e.detail().c_str());
        // Rethrown unchanged, so callers still see the TransportError; the catch is only there to
        // log the detail.
        throw;
    }
    if (!reply.ok()) {
        std::fprintf(stderr, "%s: %s\n", service, http::redact(http::error_text(reply), secret).c_str());
        throw http::StatusError(reply, refused.arg(reply.status).toStdString());
    }
    // With exceptions turned off, bad input gives a discarded value, which is tested next. Valid
    // JSON that is not an object, such as a list, is refused too.
    Json json = Json::parse(reply.body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        // Masked before it is cut: a key across the cut would leave its start behind.
        std::fprintf(stderr, "%s: reply is not JSON: %s\n", service,
                     http::redact(reply.body, secret).substr(0, 200).c_str());
        throw KortavoError(std::string("Resposta inválida de ") + service + " (não é JSON).");
    }
    return json;
}

} // namespace ai_chat
