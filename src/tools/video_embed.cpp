/*
 * Talks to a video hosting server over HTTP and makes web-ready copies of videos with FFmpeg.
 * upload, list_videos and delete_video take the same path: account() reads the address and token
 * from the settings, request() builds the authorized request, reply_json() turns what came back
 * into an object, and require_ok() throws unless that object says ok. No state is kept between
 * calls, so a changed setting applies to the next one. optimize_for_web contacts no server; its
 * result is uploaded if the caller passes the returned path to upload.
 */
#include "tools/video_embed.h"

#include "tools/config.h"
#include "tools/converter.h"
#include "tools/error.h"
#include "tools/http.h"
#include "tools/process_runner.h"
#include "tools/settings_keys.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cstdio>
#include <filesystem>

namespace video_embed {

const QStringList VIDEO_EXTS = {".avi", ".m4v", ".mkv", ".mov", ".mp4", ".wmv", ".webm"};

namespace {

struct Account {
    std::string base;
    std::string token;
};

Account account()
{
    // Braces evaluate left to right, so with both settings empty the user hears about the address
    // first, from _base_url().
    Account a{_base_url(), config::get(settings::EMBED_TOKEN).trimmed().toStdString()};
    if (a.token.empty())
        throw KortavoError("Configure o token da conta do servidor de vídeos em Configurações.");
    return a;
}

http::Request request(const Account &a, const std::string &method, const std::string &path)
{
    http::Request r;
    r.method = method;
    // `path` has to begin with "/", because _base_url() has stripped the base's trailing slashes.
    r.url = a.base + path;
    r.headers = {{"User-Agent", USER_AGENT}, {"Authorization", "Bearer " + a.token}};
    r.secret = a.token;
    r.timeout_s = REQUEST_TIMEOUT_S;
    r.connect_timeout_s = REQUEST_TIMEOUT_S;
    return r;
}

// The reply as JSON. A body that is not JSON counts as not ok: with an error
// status it says so with the code, otherwise it has no message of its own.
nlohmann::json reply_json(const http::Response &r)
{
    // With exceptions off, a bad body comes back as "discarded" instead of throwing. An object is
    // returned whatever the status; an HTML page with status 502 becomes "Erro do servidor (502)",
    // and the same page with 200 leaves the message to require_ok's fallback.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_discarded() && body.is_object())
        return body;
    if (r.status >= 400)
        return {{"ok", false}, {"error", "Erro do servidor (" + std::to_string(r.status) + ")"}};
    return {{"ok", false}};
}

// Throws the reply's error (or `fallback`) unless it says ok.
void require_ok(const nlohmann::json &body, const char *fallback)
{
    const auto ok = body.find("ok");
    // The type is tested before get<bool>(), which would throw the JSON library's own exception on
    // a mismatch. An "ok" of 1 or "true" therefore counts as a refusal.
    if (ok != body.end() && ok->is_boolean() && ok->get<bool>())
        return;
    const auto error = body.find("error");
    if (error != body.end() && error->is_string() && !error->get<std::string>().empty())
        throw KortavoError(error->get<std::string>());
    throw KortavoError(fallback);
}

QString text_of(const nlohmann::json &object, const char *key)
{
    // A missing key or a value of another type gives an empty string, so one odd field does not
    // fail the whole listing.
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

} // namespace

std::string _base_url()
{
    std::string base = config::get(settings::EMBED_SERVER_URL).trimmed().toStdString();
    // Runs after trimming, so "host// " becomes "host". A setting made of slashes alone ends up
    // empty and is reported as not configured.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (base.empty())
        throw KortavoError("Configure o endereço do servidor de vídeos em Configurações.");
    return base;
}

QString _part_file_name(const QString &path)
{
    // The user's own file name is not sent: "Férias.MOV" goes out as "video.mov".
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix.isEmpty() ? QString("video") : "video." + suffix;
}

QString optimize_for_web(const QString &source, const std::function<void(const QString &)> &on_status)
{
    const QString ffmpeg = converter::require_ffmpeg();
    const QString output = converter::_work_dir() + "/" + converter::_uuid_hex() + "_web.mp4";
    if (on_status)
        on_status("Otimizando vídeo pra web (H.264)...");
    process_runner::Options options;
    options.program = ffmpeg;
    // yuv420p is the pixel format browsers widely decode, and faststart moves the MP4 index to the
    // front so that playback can begin before the download ends.
    options.args = {"-y", "-i", source, "-c:v", "libx264", "-preset", "veryfast", "-crf", "23",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", output};
    process_runner::Result result;
    try {
        result = process_runner::run(options);
    } catch (...) {
        QFile::remove(output);
        throw;
    }
    // Tested before the exit code, so that a cancelled run is not reported as a failed conversion.
    if (result.cancelled) {
        QFile::remove(output);
        throw JobCancelled();
    }
    // Exit code 0 is not enough: a missing or empty output also counts as a failure.
    if (result.exit_code != 0 || !QFileInfo(output).isFile() || QFileInfo(output).size() == 0) {
        QFile::remove(output);
        std::fprintf(stderr, "[video_embed] ffmpeg exit %d: %s\n", result.exit_code,
                     result.stderr_tail.toUtf8().constData());
        throw KortavoError("Falha ao converter o vídeo: " + result.stderr_tail.right(300));
    }
    return output;
}

nlohmann::json upload(const QString &path, const QString &title, const std::function<void(double)> &on_progress)
{
    const QFileInfo info(path);
    if (!info.isFile())
        throw KortavoError("Arquivo não encontrado: " + info.fileName());
    // The limit itself is allowed: 524288000 bytes pass, one more is refused.
    if (static_cast<std::uint64_t>(info.size()) > MAX_BYTES)
        throw KortavoError("Vídeo acima de " + QString::number(MAX_MB) +
                           " MB — use a otimização pra web ou corte o vídeo antes.");
    const Account a = account();
    http::Request r = request(a, "POST", "/api/videos");
    // Header values cannot reliably carry accents or line breaks; Base64 keeps the title plain
    // ASCII.
    r.headers.emplace_back("X-Video-Title", title.toUtf8().toBase64().toStdString());
    r.form = {{.name = "file",
               .data = {},
               .file = std::filesystem::path(path.toStdString()),
               .filename = _part_file_name(path).toStdString(),
               .content_type = "video/mp4"}};
    // A send may take long on a slow line; what fails it is a connection
    // where nothing moves for the time limit.
    r.timeout_s = 0;
    r.stall_timeout_s = UPLOAD_TIMEOUT_S;
    r.connect_timeout_s = UPLOAD_TIMEOUT_S;
    // Starts at -1 so that a first report of 0 bytes still gets through. The callback below holds
    // this variable by reference, so the send must end within this function.
    std::int64_t last = -1;
    if (on_progress)
        r.on_upload_progress = [&](std::int64_t done, std::int64_t total) {
            // Drops repeated counts, and totals not yet known, which would divide by zero.
            if (done == last || total <= 0)
                return;
            last = done;
            on_progress(std::min(1.0, static_cast<double>(done) / static_cast<double>(total)));
        };
    const nlohmann::json body = reply_json(http::send(r));
    require_ok(body, "Erro no upload");
    return body;
}

std::vector<HostedVideo> list_videos()
{
    const nlohmann::json body = reply_json(http::send(request(account(), "GET", "/api/videos")));
    require_ok(body, "Erro ao listar vídeos");
    std::vector<HostedVideo> videos;
    const auto list = body.find("videos");
    // An accepted reply without a "videos" array means an empty list, not an error.
    if (list == body.end() || !list->is_array())
        return videos;
    for (const auto &item : *list) {
        if (!item.is_object())
            continue;
        HostedVideo v;
        v.slug = text_of(item, "slug");
        v.title = text_of(item, "title");
        // `size` stays unset when the server gives none, which keeps "unknown" apart from 0.
        if (const auto size = item.find("size"); size != item.end() && size->is_number())
            v.size = size->get<std::int64_t>();
        v.created_at = text_of(item, "created_at");
        v.embed = text_of(item, "embed");
        v.page = text_of(item, "page");
        videos.push_back(v);
    }
    return videos;
}

void delete_video(const QString &slug)
{
    // Encoding keeps the slug a single path segment: "a/b" becomes "a%2Fb".
    const std::string encoded = QUrl::toPercentEncoding(slug).toStdString();
    const nlohmann::json body = reply_json(http::send(request(account(), "DELETE", "/api/videos/" + encoded)));
    // Success needs a JSON object with ok true; an empty body counts as a failure, even with a
    // success status.
    require_ok(body, "Erro ao excluir");
}

} // namespace video_embed
