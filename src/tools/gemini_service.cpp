/*
 * Builds Gemini REST requests as JSON, sends them through the http layer and unpacks the replies
 * into plain structs. Contents and Settings become a request body, and the answer is read
 * leniently into candidates and parts, with missing fields left empty. Unsuccessful HTTP replies
 * go through Client::fail, which writes one searchable, key-masked text that callers classify.
 * Uploads run in a fixed order: open a session, send the chunks, then poll until the file is
 * usable, and only then may its handle be placed in a Part.
 */
#include "tools/gemini_service.h"

#include "tools/config.h"
#include "tools/http.h"
#include "tools/job_runner.h"
#include "tools/settings_keys.h"

#include <QByteArray>
#include <QMimeDatabase>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace gemini {

namespace {

using Json = nlohmann::json;

// The explicit length keeps zero bytes inside binary data, which a plain C string conversion would
// cut at.
std::string base64(const std::string &bytes)
{
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

std::string unbase64(const std::string &text)
{
    const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(text));
    return std::string(raw.constData(), static_cast<size_t>(raw.size()));
}

// Qt picks the type; a file it cannot recognise gets its default, application/octet-stream, so the
// result is not empty.
std::string mime_of(const std::filesystem::path &path)
{
    const QString file = QString::fromStdString(path.string());
    return QMimeDatabase().mimeTypeForFile(file).name().toStdString();
}

// The doubled braces matter: nlohmann::json reads a list of pairs whose first element is a string
// as an object, so the inline case gives {"inlineData": {"mimeType": ..., "data": ...}}. Dropping
// a level can silently turn an object into an array.
Json part_json(const Part &part)
{
    switch (part.kind) {
    case Part::Kind::Inline:
        return {{"inlineData", {{"mimeType", part.mime_type}, {"data", base64(part.data)}}}};
    case Part::Kind::File:
        return {{"fileData", {{"mimeType", part.mime_type}, {"fileUri", part.file_uri}}}};
    case Part::Kind::Text:
        // Text leaves the switch and is returned below, so the function has a result on every
        // path.
        break;
    }
    return {{"text", part.text}};
}

Json request_body(const Contents &contents, const Settings &settings)
{
    // Starts as an explicit array so that contents without turns serialise as [] and not as null.
    Json turns = Json::array();
    for (const Content &turn : contents.turns) {
        Json parts = Json::array();
        for (const Part &p : turn.parts)
            parts.push_back(part_json(p));
        turns.push_back({{"role", turn.role.empty() ? "user" : turn.role}, {"parts", parts}});
    }
    Json body = {{"contents", turns}};
    // Json::array forces a one-element list around the text object, giving "parts": [{"text":
    // ...}]; bare braces could be taken for an object.
    if (!settings.system_instruction.empty())
        body["systemInstruction"] = {{"parts", Json::array({{{"text", settings.system_instruction}}})}};
    Json generation = Json::object();
    if (!settings.response_modalities.empty())
        generation["responseModalities"] = settings.response_modalities;
    if (!settings.voice_name.empty())
        generation["speechConfig"] = {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", settings.voice_name}}}}}};
    // Added only when a modality or a voice was set, so a plain text request carries no
    // generationConfig at all.
    if (!generation.empty())
        body["generationConfig"] = generation;
    return body;
}

Json parse_reply(const std::string &body)
{
    // The false argument makes a syntax error yield a discarded value instead of a library
    // exception, so callers see a KortavoError for broken JSON and for valid JSON that is not an
    // object.
    Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        throw KortavoError("Resposta inválida do Gemini (não é JSON).");
    return json;
}

// Returns an empty string for a missing member, a member of another type, or a value that is not
// an object, so callers need only one test. The contains checks are required: operator[] on a
// const json with an absent key is undefined behaviour. The camel-case name wins when both
// spellings hold strings.
std::string string_member(const Json &object, const char *camel, const char *snake = nullptr)
{
    if (!object.is_object())
        return {};
    if (object.contains(camel) && object[camel].is_string())
        return object[camel].get<std::string>();
    if (snake && object.contains(snake) && object[snake].is_string())
        return object[snake].get<std::string>();
    return {};
}

// Does no validation. An empty name, uri or state means the reply lacked it, and upload_file
// decides what each gap means.
FileHandle file_from_json(const Json &file)
{
    FileHandle handle;
    handle.name = string_member(file, "name");
    handle.uri = string_member(file, "uri");
    handle.mime_type = string_member(file, "mimeType", "mime_type");
    handle.state = string_member(file, "state");
    return handle;
}

} // namespace

Part Part::from_text(std::string text)
{
    Part p;
    p.text = std::move(text);
    return p;
}

Part Part::from_bytes(std::string bytes, std::string mime_type)
{
    Part p;
    p.kind = Kind::Inline;
    p.data = std::move(bytes);
    p.mime_type = std::move(mime_type);
    return p;
}

// Copies only what a request refers to. The handle's name is left behind, so keep the handle
// itself if the file is to be deleted later.
Part Part::from_file(const FileHandle &file)
{
    Part p;
    p.kind = Kind::File;
    p.file_uri = file.uri;
    p.mime_type = file.mime_type;
    return p;
}

Part Part::from_image_file(const std::filesystem::path &path)
{
    // Binary mode prevents newline translation, which would corrupt image bytes on Windows.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw KortavoError("Não foi possível ler a imagem " + path.filename().string() + ".");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return from_bytes(bytes.str(), mime_of(path));
}

Contents::Contents(std::string prompt) : turns{{"user", {Part::from_text(std::move(prompt))}}} {}
// Lets a string literal be passed where Contents is expected: going through std::string first
// would take two user-defined conversions, and C++ applies only one implicitly.
Contents::Contents(const char *prompt) : Contents(std::string(prompt)) {}
Contents::Contents(std::vector<Part> parts) : turns{{"user", std::move(parts)}} {}

Contents Contents::conversation(std::vector<Content> turns)
{
    Contents c;
    c.turns = std::move(turns);
    return c;
}

// Parts that hold only inline data add an empty string, so mixed replies need no filtering.
// Further candidates are ignored.
std::string Response::text() const
{
    if (candidates.empty())
        return {};
    std::string text;
    for (const ReplyPart &p : candidates.front().parts)
        text += p.text;
    return text;
}

// The pointer refers into this Response, so it is valid only while the Response lives and its
// vectors stay unchanged.
const ReplyPart *Response::first_inline() const
{
    for (const Candidate &c : candidates)
        for (const ReplyPart &p : c.parts)
            if (!p.data.empty())
                return &p;
    return nullptr;
}

// The address is chosen in order: the argument, the setting, then the built-in default. Trimming
// makes a setting of blanks count as unset.
Client::Client(std::string api_key, std::string base_url) : key_(std::move(api_key)), base_url_(std::move(base_url))
{
    if (base_url_.empty())
        base_url_ = config::get(settings::GEMINI_BASE_URL, settings::GEMINI_BASE_URL_DEFAULT).trimmed().toStdString();
    if (base_url_.empty())
        base_url_ = settings::GEMINI_BASE_URL_DEFAULT;
    // Paths are appended with their own leading slash, so a trailing one would double it.
    // upload_file also compares against this base plus "/", which keeps a base ending in "host"
    // from matching an address on "host2".
    while (!base_url_.empty() && base_url_.back() == '/')
        base_url_.pop_back();
    // The default sleep can be interrupted by cancelling the current job, so an upload wait does
    // not hold a cancelled job for the full interval.
    sleeper_ = [](int ms) { job::sleep_or_throw(std::chrono::milliseconds(ms)); };
}

// Builds the text that the callers search. Status 429 with RESOURCE_EXHAUSTED, the message "Quota
// exceeded" and a retryDelay of 17s reads "429 RESOURCE_EXHAUSTED. Quota exceeded [retryDelay:
// 17s]"; the quota test finds "429" and the delay pattern finds 17. Changing this layout can break
// the retry logic without a compile error.
void Client::fail(long status, const std::string &reason, const std::string &body) const
{
    std::string text = std::to_string(status);
    const Json json = Json::parse(body, nullptr, false);
    const Json *error = (!json.is_discarded() && json.is_object() && json.contains("error") && json["error"].is_object())
                            ? &json["error"]
                            : nullptr;
    if (error) {
        const std::string word = string_member(*error, "status");
        text += " " + (word.empty() ? reason : word) + ". " + string_member(*error, "message");
        if (error->contains("details") && (*error)["details"].is_array()) {
            for (const Json &d : (*error)["details"]) {
                // Matched by substring because the type name comes inside a longer type
                // identifier.
                const std::string type = string_member(d, "@type");
                if (type.find("RetryInfo") != std::string::npos && !string_member(d, "retryDelay").empty())
                    text += " [retryDelay: " + string_member(d, "retryDelay") + "]";
                if (type.find("ErrorInfo") != std::string::npos && !string_member(d, "reason").empty())
                    text += " [reason: " + string_member(d, "reason") + "]";
            }
        }
    } else {
        // Masked before the cut, so a key across the cut leaves nothing behind.
        std::string snippet = http::redact(body, key_).substr(0, 200);
        text += " " + reason + (snippet.empty() ? std::string(".") : ". " + snippet);
    }
    // Masks the assembled text as well, since the service's message may repeat the key. It has to
    // come before both the log line and the throw.
    text = http::redact(text, key_);
    std::fprintf(stderr, "gemini: %s\n", text.c_str());
    throw ApiError(status, text);
}

Response Client::generate_content(const std::string &model, const Contents &contents, const Settings &settings) const
{
    http::Request request;
    request.method = "POST";
    request.url = base_url_ + "/v1beta/models/" + model + ":generateContent";
    request.headers = {{"x-goog-api-key", key_}, {"Content-Type", "application/json"}};
    // dump throws on invalid UTF-8, so prompts, roles and instructions must be valid UTF-8. Inline
    // bytes are exempt because they are already Base64.
    request.body = request_body(contents, settings).dump();
    request.timeout_s = timeout_s_;
    request.secret = key_;
    const http::Response reply = http::send(request);
    if (!reply.ok())
        fail(reply.status, reply.reason, reply.body);

    const Json json = parse_reply(reply.body);
    Response response;
    if (json.contains("promptFeedback"))
        response.block_reason = string_member(json["promptFeedback"], "blockReason");
    if (json.contains("candidates") && json["candidates"].is_array()) {
        for (const Json &c : json["candidates"]) {
            Candidate candidate;
            candidate.finish_reason = string_member(c, "finishReason");
            // A candidate without content is still recorded with its finish reason and no parts;
            // reply_text relies on that to explain an answer stopped before any text.
            const Json content = c.value("content", Json::object());
            if (content.is_object() && content.contains("parts") && content["parts"].is_array()) {
                for (const Json &p : content["parts"]) {
                    ReplyPart part;
                    if (p.value("thought", false))
                        continue; // the model's reasoning, not its answer
                    part.text = string_member(p, "text");
                    // Both spellings are accepted. When neither is present the value is null,
                    // which fails the object test, and the part stays text only.
                    const Json inline_data = p.contains("inlineData") ? p["inlineData"] : p.value("inline_data", Json());
                    if (inline_data.is_object()) {
                        part.mime_type = string_member(inline_data, "mimeType", "mime_type");
                        part.data = unbase64(string_member(inline_data, "data"));
                    }
                    candidate.parts.push_back(std::move(part));
                }
            }
            response.candidates.push_back(std::move(candidate));
        }
    }
    // A blocked prompt is logged but not thrown here, so the caller has to look at block_reason
    // before treating the reply as an empty answer.
    if (!response.block_reason.empty())
        std::fprintf(stderr, "gemini: prompt blocked (%s)\n", response.block_reason.c_str());
    return response;
}

void Client::delete_file(const FileHandle &file) const
{
    // rfind with position 0 is a prefix test. It stops an empty or foreign handle before a DELETE
    // is sent to an address that names no uploaded file.
    if (file.name.rfind("files/", 0) != 0)
        throw KortavoError("Nome de arquivo do Gemini inválido.");
    http::Request request;
    request.method = "DELETE";
    request.url = base_url_ + "/v1beta/" + file.name;
    request.headers = {{"x-goog-api-key", key_}};
    request.timeout_s = std::min(30, timeout_s_);
    request.secret = key_;
    const http::Response reply = http::send(request);
    if (!reply.ok())
        fail(reply.status, reply.reason, reply.body);
}

// The size is read once and governs both the announced length and the chunking, so the file must
// not change while it is being sent. A failed chunk ends the upload; nothing is resumed.
FileHandle Client::upload_file(const std::filesystem::path &path) const
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        throw KortavoError("Arquivo não encontrado: " + path.filename().string());
    const std::string mime = mime_of(path);

    // Takes the request by value to add the secret, so no step of the upload can forget it.
    auto guarded = [this](http::Request request) {
        request.secret = key_;
        return http::send(request);
    };

    // 1. Open a resumable session.
    http::Request start;
    start.method = "POST";
    start.url = base_url_ + "/upload/v1beta/files";
    start.headers = {{"x-goog-api-key", key_},
                     {"X-Goog-Upload-Protocol", "resumable"},
                     {"X-Goog-Upload-Command", "start"},
                     {"X-Goog-Upload-Header-Content-Length", std::to_string(size)},
                     {"X-Goog-Upload-Header-Content-Type", mime},
                     {"Content-Type", "application/json"}};
    start.body = Json{{"file", {{"display_name", path.filename().string()}}}}.dump();
    start.timeout_s = std::min(120, timeout_s_);
    const http::Response opened = guarded(start);
    if (!opened.ok())
        fail(opened.status, opened.reason, opened.body);
    const std::string upload_url = opened.header("X-Goog-Upload-URL");
    if (upload_url.empty())
        throw KortavoError("O Gemini não devolveu o endereço de envio do arquivo.");
    // This address comes from the reply rather than from base_url_, so it is checked before any
    // file bytes go to it.
    http::check_url(upload_url);
    // The session address authorises the upload by itself; the key goes along
    // only when it points at the same service.
    const bool same_service = upload_url.rfind(base_url_ + "/", 0) == 0;

    // 2. Send the bytes in chunks; the last one finalises.
    http::Response last;
    std::uint64_t offset = 0;
    // The body runs at least once, so an empty file still sends one zero-length request that
    // finalises the session. chunk_size_ must be above zero, as offset advances by length.
    do {
        const std::uint64_t length = std::min<std::uint64_t>(chunk_size_, size - offset);
        // With 8 MiB chunks, 20 MiB goes out as 8, 8 and 4, and the third is final because 16 + 4
        // reaches 20. Exactly 16 MiB ends with the second chunk, without an empty extra one.
        const bool final_chunk = offset + length >= size;
        http::Request chunk;
        chunk.method = "POST";
        chunk.url = upload_url;
        if (same_service)
            chunk.headers.emplace_back("x-goog-api-key", key_);
        chunk.headers.emplace_back("X-Goog-Upload-Offset", std::to_string(offset));
        chunk.headers.emplace_back("X-Goog-Upload-Command", final_chunk ? "upload, finalize" : "upload");
        chunk.headers.emplace_back("Content-Type", mime);
        // The chunk is described as a range of the file, so this function never loads the bytes
        // itself.
        chunk.body_file = path;
        chunk.body_offset = offset;
        chunk.body_length = length;
        chunk.timeout_s = 0;
        chunk.stall_timeout_s = std::min(120, timeout_s_);
        last = guarded(chunk);
        if (!last.ok())
            fail(last.status, last.reason, last.body);
        const std::string status = last.header("X-Goog-Upload-Status");
        // A successful HTTP status is not enough: the session must stay "active" between chunks
        // and turn "final" on the last one, otherwise the next offset would not match what the
        // service holds.
        if (status != (final_chunk ? "final" : "active"))
            throw KortavoError("O envio do arquivo ao Gemini foi interrompido (estado \"" + status + "\").");
        offset += length;
    } while (offset < size);

    // Only the finalising reply describes the file, and last still holds it after the loop.
    const Json uploaded = parse_reply(last.body);
    FileHandle file = file_from_json(uploaded.value("file", Json::object()));
    // Both are needed later: the name for polling and deletion, the uri for referring to the file
    // in a prompt.
    if (file.name.empty() || file.uri.empty())
        throw KortavoError("Resposta inválida do Gemini ao enviar o arquivo.");
    if (file.mime_type.empty())
        file.mime_type = mime;

    // 3. Wait until the service has processed it (video and long audio take a while).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(poll_limit_s_);
    // An upload reply without a state is treated as unfinished and polled at least once, while one
    // already ACTIVE skips the loop.
    while (file.state == "PROCESSING" || file.state.empty()) {
        job::current().throw_if_cancelled();
        // Tested before the sleep, so the total wait can exceed the limit by one pause and one
        // request.
        if (std::chrono::steady_clock::now() > deadline)
            throw KortavoError("O Gemini demorou demais para processar o arquivo enviado (timeout).");
        sleeper_(2000);
        http::Request poll;
        poll.url = base_url_ + "/v1beta/" + file.name;
        poll.headers = {{"x-goog-api-key", key_}};
        poll.timeout_s = std::min(60, timeout_s_);
        const http::Response reply = guarded(poll);
        if (!reply.ok())
            fail(reply.status, reply.reason, reply.body);
        const FileHandle polled = file_from_json(parse_reply(reply.body));
        // Here a missing state means ready, the opposite of the loop's first test; otherwise a
        // service that omits it would be polled until the timeout. Only the state is taken over,
        // so the name, uri and MIME type from the upload remain.
        file.state = polled.state.empty() ? "ACTIVE" : polled.state;
    }
    // Any state other than PROCESSING ends the loop, so failures reported by the service arrive
    // here and are named in the error.
    if (file.state != "ACTIVE")
        throw KortavoError("O Gemini não conseguiu processar o arquivo enviado (estado " + file.state + ").");
    return file;
}

} // namespace gemini
