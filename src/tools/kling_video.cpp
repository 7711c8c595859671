/*
 * Turns a still image into a video clip over HTTP: create a task, poll it, download the result.
 * kling_video drives the run; _kling_post and _kling_get fill in a request and pass it to
 * kling_send, which adds the base address, checks the status and parses the reply. Tokens are
 * signed locally from the two keys, once for the creation and again before each poll. The steps
 * run in sequence on the calling thread, and failures leave as exceptions.
 */
#include "tools/kling_video.h"

#include "tools/ai_chat.h"
#include "tools/error.h"
#include "tools/http.h"
#include "tools/job_runner.h"
#include "tools/settings_keys.h"
#include "tools/video_gen.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>

#include <chrono>
#include <cstdio>

namespace video_gen {

namespace {

using Json = nlohmann::json;

void report(const std::function<void(const QString &)> &progress, const QString &line)
{
    if (progress)
        progress(line);
}

// Gives an empty string for a non-object, a missing key or a non-string value, so callers need
// only test empty(). The contains check must come before operator[], which on a const object
// requires the key to exist.
std::string text_member(const Json &object, const char *name)
{
    if (!object.is_object() || !object.contains(name) || !object[name].is_string())
        return {};
    return object[name].get<std::string>();
}

Json kling_send(http::Request request)
{
    request.url = _kling_base() + request.url;
    request.timeout_s = KLING_REQUEST_TIMEOUT_S;
    const http::Response reply = http::send(request);
    if (!reply.ok()) {
        // Redaction comes before the cut to 300: cutting first could leave a piece of the token
        // that no longer matches the secret.
        const QString body = _first_chars(QString::fromStdString(http::redact(reply.body, request.secret)), 300);
        std::fprintf(stderr, "[kling] %s %s: HTTP %ld %s\n", request.method.c_str(), request.url.c_str(),
                     reply.status, body.toUtf8().constData());
        throw http::StatusError(reply, QString("Kling recusou (%1). %2").arg(reply.status).arg(body).toStdString());
    }
    Json json = Json::parse(reply.body, nullptr, false);
    // Requiring an object here lets callers use value(), which throws on other JSON types.
    if (json.is_discarded() || !json.is_object())
        throw KortavoError("Resposta inválida do Kling (não é JSON).");
    return json;
}

} // namespace

std::string _kling_base()
{
    return ai_chat::_base_url(settings::KLING_BASE_URL, settings::KLING_BASE_URL_DEFAULT);
}

std::string _b64url(const QByteArray &bytes)
{
    // This alphabet has - and _ in place of + and /. The bytes FB FF give "-_8", where plain
    // Base64 gives "+/8=".
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

std::string _kling_jwt(const QString &access_key, const QString &secret_key, std::optional<std::int64_t> now)
{
    const std::int64_t t = now.value_or(QDateTime::currentSecsSinceEpoch());
    json_file::Json header = json_file::Json::object();
    header["alg"] = "HS256";
    header["typ"] = "JWT";
    json_file::Json claims = json_file::Json::object();
    claims["iss"] = access_key.toStdString();
    // With t = 1000000, exp is 1001800 and nbf is 999995.
    claims["exp"] = t + KLING_TOKEN_LIFETIME_S;
    claims["nbf"] = t - KLING_TOKEN_LEEWAY_S;
    // The HMAC covers the encoded header and claims exactly as they are sent, dot included, so
    // this string must go into the token unchanged. The result has the shape
    // header.claims.signature.
    const std::string signing_input = _b64url(QByteArray::fromStdString(header.dump())) + "." +
                                      _b64url(QByteArray::fromStdString(claims.dump()));
    const QByteArray signature = QMessageAuthenticationCode::hash(
        QByteArray::fromStdString(signing_input), secret_key.toUtf8(), QCryptographicHash::Sha256);
    return signing_input + "." + _b64url(signature);
}

Json _kling_post(const std::string &path, const json_file::Json &payload, const std::string &token)
{
    http::Request request;
    request.method = "POST";
    request.url = path;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    request.body = payload.dump();
    // Lets kling_send mask the token if an error reply echoes it.
    request.secret = token;
    return kling_send(std::move(request));
}

Json _kling_get(const std::string &path, const std::string &token)
{
    http::Request request;
    request.url = path;
    request.headers = {{"Authorization", "Bearer " + token}};
    request.secret = token;
    return kling_send(std::move(request));
}

std::optional<std::string> _kling_result_url(const Json &task_data)
{
    if (!task_data.is_object() || !task_data.contains("task_result"))
        return std::nullopt;
    const Json &result = task_data["task_result"];
    // The array must be known to be non-empty before element 0 is taken below.
    if (!result.is_object() || !result.contains("videos") || !result["videos"].is_array() || result["videos"].empty())
        return std::nullopt;
    const std::string url = text_member(result["videos"][0], "url");
    if (url.empty())
        return std::nullopt;
    return url;
}

QString _download(const std::string &url, const QString &output)
{
    http::DownloadOptions options;
    options.headers = {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                                      "Gecko) Chrome/120 Safari/537.36"},
                       {"Accept", "*/*"}};
    options.timeout_s = KLING_DOWNLOAD_TIMEOUT_S;
    options.chunk_size = KLING_DOWNLOAD_CHUNK;
    // Only a status error is reworded; other exceptions from download_file reach the caller
    // unchanged.
    try {
        http::download_file(url, output.toStdString(), options);
    } catch (const http::StatusError &e) {
        std::fprintf(stderr, "[kling] download: %s\n", e.what());
        throw KortavoError(QString("Não foi possível baixar o vídeo do Kling (erro %1).").arg(e.status()));
    }
    return output;
}

QString kling_video(const QString &access_key, const QString &secret_key, const QString &image_path,
                    const QString &motion_prompt, const QString &output, const QString &duration,
                    const QString &model, const std::function<void(const QString &)> &progress,
                    const PollSleeper &sleeper)
{
    if (access_key.isEmpty() || secret_key.isEmpty())
        throw KortavoError("Configure as chaves do Kling (Access + Secret) nas Configurações.");
    // A caller's sleeper replaces the default wait entirely, including its reaction to a cancelled
    // job.
    const PollSleeper sleep = sleeper ? sleeper : PollSleeper([](int seconds) { job::sleep_or_throw(std::chrono::seconds(seconds)); });

    std::string token = _kling_jwt(access_key, secret_key);
    QFile image(image_path);
    if (!image.open(QIODevice::ReadOnly))
        throw KortavoError("Não foi possível ler a imagem " + QFileInfo(image_path).fileName() + ".");
    // Plain padded Base64 with no data: prefix, unlike the URL-safe form used for the token.
    const QByteArray image_b64 = image.readAll().toBase64();
    image.close();

    report(progress, "Enviando cena pro Kling...");
    json_file::Json payload = json_file::Json::object();
    payload["model_name"] = model.toStdString();
    payload["image"] = image_b64.toStdString();
    payload["prompt"] = _first_chars(motion_prompt, KLING_PROMPT_LIMIT).toStdString();
    payload["duration"] = duration.toStdString();
    payload["mode"] = "std";
    payload["cfg_scale"] = 0.5;
    const Json created = _kling_post("/v1/videos/image2video", payload, token);

    // A missing or null code counts as success, and so does the number 0. Anything else is an
    // error, even the string "0".
    const Json code = created.value("code", Json());
    if (!code.is_null() && !(code.is_number() && code.get<double>() == 0)) {
        const std::string message = text_member(created, "message");
        throw KortavoError(message.empty() ? std::string("Erro ao criar tarefa no Kling") : message);
    }
    // If data is null or not an object, the id comes back empty and is rejected just below.
    const std::string task_id = text_member(created.value("data", Json::object()), "task_id");
    if (task_id.empty())
        throw KortavoError("Erro ao criar tarefa no Kling");

    // The wait comes first, so the first status check happens one interval after creation. The
    // waits add up to at most 120 × 6 = 720 s, with request time on top.
    for (int poll = 0; poll < KLING_MAX_POLLS; ++poll) {
        sleep(KLING_POLL_INTERVAL_S);
        // Signed again for each poll: with up to 40 s per request besides the 6 s wait, 120 polls
        // could take 5520 s, well past one token's 1800 s.
        token = _kling_jwt(access_key, secret_key);
        const Json reply = _kling_get("/v1/videos/image2video/" + task_id, token);
        const Json data = reply.value("data", Json::object());
        const QString status = QString::fromStdString(text_member(data, "task_status")).toLower();
        // Nominal time, not measured: poll index 10 shows 60s.
        report(progress, QString("Kling renderizando... (%1s)").arg(poll * KLING_POLL_INTERVAL_S));
        // Statuses are compared in lower case. A value in neither group, or a reply without one,
        // simply leads to the next poll.
        if (status == "succeed" || status == "success" || status == "completed") {
            const auto url = _kling_result_url(data);
            if (!url)
                throw KortavoError("Kling concluiu mas não retornou o vídeo.");
            return _download(*url, output);
        }
        if (status == "failed" || status == "fail" || status == "error") {
            const std::string reason = text_member(data, "task_status_msg");
            throw KortavoError("Kling falhou: " + (reason.empty() ? std::string("erro") : reason));
        }
    }
    throw KortavoError("Kling demorou demais (timeout).");
}

} // namespace video_gen
