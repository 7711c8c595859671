// The scene stills of the AI video pipeline: Gemini image models or OpenAI's
// image generation and edits.
#include "tools/video_gen.h"

#include "tools/ai_chat.h"
#include "tools/error.h"
#include "tools/gemini_client.h"
#include "tools/http.h"
#include "tools/settings_keys.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>

namespace video_gen {

namespace {

using Json = nlohmann::json;

const char *const GEMINI_REFERENCE_SENTENCE =
    "Include the character(s)/subject(s) from the reference image(s) in this scene, keeping their appearance "
    "consistent.";
// Begins with a space because _openai_image appends it straight to the prompt; the Gemini sentence
// gets its blank line from _gemini_image instead.
const char *const OPENAI_REFERENCE_SENTENCE =
    " Include the character(s) from the reference image(s), keeping their appearance consistent.";
// %1 is the HTTP status: _openai_multipart fills it in itself, while the plain generation request
// hands the template over unfilled.
const char *const OPENAI_REFUSED = "ChatGPT/DALL·E recusou (%1). Verifique a chave/créditos da OpenAI.";

void report(const Progress &progress, const QString &line)
{
    if (progress)
        progress(line);
}

// A provider with no entry gives the same empty string as a blank key, so the image functions have
// a single case to refuse.
QString key_of(const Keys &keys, const char *name)
{
    const auto it = keys.find(QString::fromLatin1(name));
    return it == keys.end() ? QString() : it->second.trimmed();
}

void make_parent(const QString &output)
{
    const QString dir = QFileInfo(output).absolutePath();
    // mkpath also succeeds when the folder already exists, so calling this twice for one output
    // does no harm.
    if (!QDir().mkpath(dir))
        throw KortavoError("Não foi possível criar a pasta " + dir + ".");
}

// The image goes to a temporary file beside `output` that replaces it only
// once complete, so a failed write never costs the still that was there.
void write_image(const QString &output, const std::string &bytes)
{
    make_parent(output);
    QSaveFile file(output);
    // The chain stops at the first step that fails. After a short write commit is never reached,
    // and the QSaveFile discards its temporary file when it is destroyed.
    if (!file.open(QIODevice::WriteOnly)
        || file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())
        || !file.commit())
        throw KortavoError("Não foi possível salvar a imagem em " + output + ".");
}

std::string openai_base()
{
    return ai_chat::_base_url(settings::OPENAI_BASE_URL, settings::OPENAI_BASE_URL_DEFAULT);
}

// Step 5 of both OpenAI requests: the first image of the reply, as Base64
// bytes or as an address to fetch.
void save_openai_reply(const Json &reply, const QString &output)
{
    const Json data = reply.value("data", Json());
    // An empty object stands in when there is no first image, because value() throws on anything
    // that is not an object. With {"data":[{"url":null}]} both strings below stay empty and the
    // function ends in the "não retornou" error rather than a JSON exception.
    const Json first = data.is_array() && !data.empty() && data[0].is_object() ? data[0] : Json::object();
    const std::string b64 = first.value("b64_json", Json()).is_string() ? first["b64_json"].get<std::string>() : "";
    const std::string url = first.value("url", Json()).is_string() ? first["url"].get<std::string>() : "";
    // Base64 wins when the reply holds both forms, which saves the second request.
    if (!b64.empty()) {
        // Without the abort option Qt skips invalid characters, and a damaged image would be saved
        // as if it were whole.
        const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(b64),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            throw KortavoError("A imagem enviada pela OpenAI veio corrompida.");
        write_image(output, decoded.decoded.toStdString());
        return;
    }
    if (url.empty())
        throw KortavoError("OpenAI não retornou a imagem.");
    // download_file accepts https only (plain http on loopback alone) and
    // writes to a temporary name first.
    http::DownloadOptions options;
    options.timeout_s = IMAGE_TIMEOUT_S;
    try {
        http::download_file(url, output.toStdString(), options);
    } catch (const http::StatusError &e) {
        // The log gets the full error, the user only the status number. Other kinds of failure
        // pass through unchanged.
        std::fprintf(stderr, "[video_gen] image download: %s\n", e.what());
        throw KortavoError(QString("Não foi possível baixar a imagem da OpenAI (erro %1).").arg(e.status()));
    }
}

} // namespace

// Only "openai", in any letter case and with surrounding spaces ignored, selects OpenAI; every
// other provider text, the empty one included, goes to Gemini.
QString generate_image(const QString &prompt, const QString &output, const QString &provider, const Keys &keys,
                       const QStringList &reference_images, const Progress &progress)
{
    // Entries that are not existing files are dropped here, before OpenAI's limit on references is
    // applied, so a missing file does not take one of the places. If none is left, both providers
    // make the image from the prompt alone.
    QStringList references;
    for (const QString &path : reference_images)
        if (!path.isEmpty() && QFileInfo(path).isFile())
            references << path;
    if (provider.trimmed().toLower() == "openai")
        return _openai_image(key_of(keys, "openai"), prompt, output, references, progress);
    return _gemini_image(key_of(keys, "gemini"), prompt, output, references, progress);
}

// Serves both as the test for an acceptable reply and as the final extraction in _gemini_image.
// The bytes are copied, so the result does not depend on the response staying alive.
std::optional<std::string> _first_image_bytes(const gemini::Response &response)
{
    if (const gemini::ReplyPart *part = response.first_inline())
        return part->data;
    return std::nullopt;
}

QString _gemini_image(const QString &key, const QString &prompt, const QString &output,
                      const QStringList &references, const Progress &progress)
{
    if (key.trimmed().isEmpty())
        throw KortavoError("[APIKEY:gemini] Configure a chave Gemini.");
    gemini::Client client(key.trimmed().toStdString());
    client.set_timeout(IMAGE_TIMEOUT_S);
    gemini::Contents contents(prompt.toStdString());
    if (!references.isEmpty()) {
        // With references the text becomes the first part and each image a part after it, in the
        // caller's order; this list replaces the text-only contents.
        std::vector<gemini::Part> parts{
            gemini::Part::from_text(prompt.toStdString() + "\n\n" + GEMINI_REFERENCE_SENTENCE)};
        for (const QString &ref : references)
            parts.push_back(gemini::Part::from_image_file(ref.toStdString()));
        contents = gemini::Contents(std::move(parts));
    }

    // One attempt per image model: a model that answers without an image, or
    // fails for any reason but used-up credits, hands over to the next one.
    gemini_client::CallPolicy policy;
    policy.models.assign(IMAGE_MODELS.begin(), IMAGE_MODELS.end());
    policy.attempts_per_model = 1;
    policy.wait_on_quota = false;
    policy.other_errors_move_on = true;
    // The reply is dereferenced without a check after the fallback, so this test must keep using
    // the same function as that line.
    policy.accept = [](const gemini::Response &r) { return _first_image_bytes(r).has_value(); };
    policy.nothing_tried = "O modelo não retornou imagem.";
    // Set only when a model call itself threw. It tells such failures apart from an exception the
    // fallback raises on its own, which needs no prefix.
    bool failed = false;
    gemini::Response response;
    try {
        response = gemini_client::with_fallback(
            policy,
            [&](const std::string &model) {
                report(progress, QString("Gerando imagem (%1)...").arg(QString::fromStdString(model)));
                try {
                    return client.generate_content(model, contents);
                } catch (const JobCancelled &) {
                    throw;
                } catch (...) {
                    failed = true;
                    throw;
                }
            },
            progress);
    } catch (const JobCancelled &) {
        // Must stay ahead of the std::exception handler, or a cancel could be reported as a failed
        // image.
        throw;
    } catch (const std::exception &e) {
        // Used-up credits get their own explanation, without the general "Falha ao gerar imagem"
        // prefix.
        if (gemini_client::is_credits_error(QString::fromUtf8(e.what())))
            throw KortavoError(gemini_client::friendly_error(e));
        // No model call threw, so the error did not come from one and goes on as it is.
        if (!failed)
            throw;
        throw KortavoError("Falha ao gerar imagem: " + gemini_client::friendly_error(e));
    }
    write_image(output, *_first_image_bytes(response));
    return output;
}

// References decide the request: with them a multipart edit, without them a JSON generation. Both
// give a reply of the same shape to save_openai_reply.
QString _openai_image(const QString &key, const QString &prompt, const QString &output,
                      const QStringList &references, const Progress &progress)
{
    const std::string secret = key.trimmed().toStdString();
    if (secret.empty())
        throw KortavoError("Configure a chave da OpenAI (ChatGPT) nas Configurações.");
    report(progress, "Gerando imagem (ChatGPT / DALL·E)...");
    // Done before the request, so a folder that cannot be created ends the work before an image is
    // asked for. The download path in save_openai_reply also counts on it, since only write_image
    // calls make_parent again.
    make_parent(output);
    Json reply;
    if (!references.isEmpty()) {
        reply = _openai_multipart(key, prompt + OPENAI_REFERENCE_SENTENCE, references);
    } else {
        const Json body = {{"model", OPENAI_IMAGE_MODEL},
                           {"prompt", _first_chars(prompt, OPENAI_PROMPT_LIMIT).toStdString()},
                           {"size", OPENAI_IMAGE_SIZE}};
        reply = ai_chat::_post_json(openai_base() + "/v1/images/generations",
                                    {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + secret}},
                                    body, IMAGE_TIMEOUT_S, secret, "OpenAI Images", OPENAI_REFUSED);
    }
    save_openai_reply(reply, output);
    return output;
}

Json _openai_multipart(const QString &key, const QString &prompt, const QStringList &references)
{
    const std::string secret = key.trimmed().toStdString();
    http::Request request;
    request.method = "POST";
    request.url = openai_base() + "/v1/images/edits";
    request.headers = {{"Authorization", "Bearer " + secret}};
    request.timeout_s = IMAGE_EDIT_TIMEOUT_S;
    request.secret = secret;
    // Text fields leave the three file members empty. The references added below do the reverse:
    // no value, but a path, a file name and a content type.
    request.form = {{"model", OPENAI_IMAGE_MODEL, {}, {}, {}},
                    {"prompt", _first_chars(prompt, OPENAI_PROMPT_LIMIT).toStdString(), {}, {}, {}},
                    {"size", OPENAI_IMAGE_SIZE, {}, {}, {}}};
    // Sent as PNG whatever the file really holds: the service reads the bytes.
    for (const QString &ref : references.mid(0, OPENAI_MAX_REFERENCES))
        request.form.push_back({"image[]", {}, ref.toStdString(), QFileInfo(ref).fileName().toStdString(), "image/png"});

    const http::Response reply = http::send(request);
    if (!reply.ok()) {
        // An error text can repeat parts of the request, so the key is blanked out before the text
        // reaches the log.
        std::fprintf(stderr, "OpenAI Images: %s\n", http::redact(http::error_text(reply), secret).c_str());
        // A status of 401 gives "ChatGPT/DALL·E recusou (401)." followed by the hint about key and
        // credits.
        throw http::StatusError(reply, QString(OPENAI_REFUSED).arg(reply.status).toStdString());
    }
    // Parsing with exceptions off yields a discarded value for broken JSON. The object check
    // matters as well, because save_openai_reply calls value() on the result.
    Json json = Json::parse(reply.body, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        throw KortavoError("Resposta inválida da OpenAI (não é JSON).");
    return json;
}

} // namespace video_gen
