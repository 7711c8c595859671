/*
 * Serves the video host over HTTP: it receives uploads, lists and deletes an account's videos, and
 * delivers pages and file bytes to browsers. The constructor prepares the directories and the
 * store and registers the routes; bind() must then succeed before run() serves. An upload passes
 * from a temporary file through the ffprobe check to its final name and then to a database row,
 * and the other routes find videos through that row. Handlers run on httplib's worker threads and
 * share the store, the options and the directory paths, so the options must not change once
 * serving begins.
 */
#include "host_server.h"

#include "host_probe.h"
#include "host_store.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace host {

namespace {

// Twelve characters out of 36 give about 4.7e18 slugs. valid_slug() accepts up to 64 characters,
// so this may grow to that length without breaking the routes.
constexpr std::size_t SLUG_LENGTH = 12;
constexpr std::size_t MAX_TITLE_BYTES = 300;
// Bytes of form fields other than the file that a request may carry.
constexpr std::size_t MAX_OTHER_PART_BYTES = 64 * 1024;

void reply(httplib::Response &res, int status, const json &body)
{
    res.status = status;
    // A title is whatever bytes its Base64 gave; invalid UTF-8 is shown as
    // U+FFFD rather than failing every later listing of the account.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

// Gives refusals one JSON shape, ok false plus a message for the user. It only fills in the
// response; the handler must still return.
void refuse(httplib::Response &res, int status, const std::string &message)
{
    reply(res, status, json{{"ok", false}, {"error", message}});
}

// Both kinds of quote are escaped as well, so the result fits inside an attribute value and not
// just between tags. Escape a text once only: a second pass would turn "&amp;" into "&amp;amp;".
std::string html_escape(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The fields run from year to second with fixed widths, so sorting these strings sorts by time,
// which the store's listing relies on. gmtime_r fills a local struct, where plain gmtime would
// share one buffer between the worker threads.
std::string now_utc()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

// Takes two hex digits, one random byte, for each character. For example "ff" is 255, 255 % 36 is
// 3, and the character is 'd'. Uniqueness is not checked here; the upload handler asks the store.
std::string new_slug()
{
    static const char *alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    const std::string hex = random_hex(SLUG_LENGTH);
    std::string slug;
    for (std::size_t i = 0; i < SLUG_LENGTH; ++i)
        slug += alphabet[std::stoi(hex.substr(2 * i, 2), nullptr, 16) % 36];
    return slug;
}

// Cuts a UTF-8 text to at most `limit` bytes without splitting a character.
std::string clip_utf8(std::string text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    // text[end] is the first byte to be dropped. While it is a continuation byte (10xxxxxx), the
    // cut would fall inside a character, so it moves back. With a limit of 300 and a two-byte "é"
    // at bytes 299 and 300, end goes from 300 to 299 and the whole letter is left out.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

// The file being received, removed unless kept.
class IncomingFile {
public:
    // Only chooses the name; nothing exists on disk until open(). The random part keeps
    // simultaneous uploads apart, and the ".part" ending is what the server's start-up cleanup
    // looks for.
    explicit IncomingFile(const fs::path &dir) : path_(dir / (random_hex(16) + ".part")) {}
    // Closes before removing, and ignores a failed removal because the file may never have been
    // opened. This is what lets the upload handler return at any point without cleaning up itself.
    ~IncomingFile()
    {
        close();
        if (!kept_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    bool open()
    {
        // The "x" makes creation exclusive: if the name already exists, opening fails instead of
        // truncating that file.
        file_ = std::fopen(path_.c_str(), "wbx");
        return file_ != nullptr;
    }
    bool write(const char *data, std::size_t size) { return file_ && std::fwrite(data, 1, size, file_) == size; }
    bool close()
    {
        if (!file_)
            return true;
        // fclose writes out what stdio still holds, so a full disk may show up only here, after
        // every write() succeeded. Clearing file_ makes a second close, such as the destructor's,
        // do nothing.
        const bool ok = std::fclose(file_) == 0;
        file_ = nullptr;
        return ok;
    }
    // Call it after close(), so that the buffered bytes are in the file before it gets its public
    // name. If the rename fails, kept_ stays false and the destructor removes the temporary file.
    bool keep_as(const fs::path &dest)
    {
        std::error_code ec;
        fs::rename(path_, dest, ec);
        if (ec)
            return false;
        ::chmod(dest.c_str(), 0644); // nginx reads it as another user
        kept_ = true;
        return true;
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
    std::FILE *file_ = nullptr;
    bool kept_ = false;
};

std::string bearer_token(const httplib::Request &req)
{
    const std::string value = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // The scheme must match exactly, capital B and single space included. A bare "Bearer " also
    // gives an empty token, which the store turns down without a lookup.
    if (value.size() <= prefix.size() || value.compare(0, prefix.size(), prefix) != 0)
        return {};
    return value.substr(prefix.size());
}

} // namespace

// Without dots and slashes in the allowed set, an accepted slug cannot step out of a directory or
// carry an extension of its own.
bool valid_slug(const std::string &slug)
{
    if (slug.empty() || slug.size() > 64)
        return false;
    for (const char c : slug)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Each character adds six bits, and a byte is taken from the top as soon as eight are there. "TQ"
// gives 19 and 16, so the buffer holds 1232 in 12 bits; 1232 >> 4 is 77, the letter "M", with 4
// bits left over. Older bits shifted out of the buffer have already been used. Empty text succeeds
// with an empty result.
bool decode_base64(const std::string &text, std::string &out)
{
    out.clear();
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        else if (c == '=') { ++padding; continue; }
        else return false;
        if (padding > 0)
            return false; // data after the padding
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Six bits left over mean a lone final character, which cannot make a byte: "T" is refused
    // while "TQ" and "TQ==" pass.
    return padding <= 2 && bits < 6;
}

fs::path HostServer::database_file(const fs::path &data_dir) { return data_dir / "kortavo-host.sqlite3"; }

// The directories come before the store because SQLite creates a missing database file but not its
// directory. The cleanup deletes every ".part" file it finds, so two servers must not share a data
// directory: the second to start would remove the first one's running uploads. Routes are
// installed last, once the store they use exists.
HostServer::HostServer(ServerOptions options) : options_(std::move(options)), http_(std::make_unique<httplib::Server>())
{
    fs::create_directories(options_.data_dir / "videos");
    fs::create_directories(options_.data_dir / "incoming");
    ::chmod((options_.data_dir / "videos").c_str(), 0755);
    // Pieces left by a server that stopped in the middle of an upload.
    for (const auto &entry : fs::directory_iterator(options_.data_dir / "incoming"))
        if (entry.path().extension() == ".part")
            fs::remove(entry.path());
    store_ = std::make_unique<Store>(database_file(options_.data_dir));
    while (!options_.public_url.empty() && options_.public_url.back() == '/')
        options_.public_url.pop_back();
    install_routes();
}

// Members are destroyed in reverse order, so http_ and the handlers it holds go before the store
// they use. A run() on another thread must have returned before destruction continues past stop().
HostServer::~HostServer() { stop(); }

int HostServer::bind(const std::string &address, int port)
{
    // The two httplib calls report differently, one with the port and the other with a bool, so
    // the second is turned into the port or -1.
    const int bound = port == 0 ? http_->bind_to_any_port(address) : (http_->bind_to_port(address, port) ? port : -1);
    // The fallback needs the real port, which is known only after binding when port 0 was asked
    // for. It has to be set before run(), since handlers read public_url without a lock.
    if (bound > 0 && options_.public_url.empty())
        options_.public_url = "http://" + address + ":" + std::to_string(bound);
    return bound;
}

bool HostServer::run() { return http_->listen_after_bind(); }

void HostServer::stop()
{
    if (http_)
        http_->stop();
}

// The lambdas outlive this function, so they copy the local paths and helper lambdas they need and
// reach the members through this. Capturing those locals by reference would leave them dangling.
void HostServer::install_routes()
{
    httplib::Server &s = *http_;
    // A Content-Length above the limit is refused before a byte is read; a
    // body without one (chunked) is counted while it streams, below. The
    // margin is the multipart framing around the file.
    s.set_payload_max_length(MAX_VIDEO_BYTES + MAX_OTHER_PART_BYTES);
    s.set_read_timeout(600);
    s.set_write_timeout(600);

    // httplib calls this for error statuses, including those it produces itself, such as an
    // unknown route or too large a Content-Length. A response that already has a body came from a
    // handler and is left alone.
    s.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty())
            return;
        std::string message = "Erro do servidor.";
        if (res.status == 404)
            message = "Endereço não encontrado.";
        else if (res.status == 413)
            message = "Vídeo acima de 500 MB.";
        else if (res.status < 500)
            message = "Pedido inválido.";
        refuse(res, res.status, message);
    });
    // Never the headers: they hold the account's token.
    s.set_logger([](const httplib::Request &req, const httplib::Response &res) {
        std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });

    const fs::path videos_dir = options_.data_dir / "videos";
    const fs::path incoming_dir = options_.data_dir / "incoming";

    // Builds the JSON for one video, shared by the upload reply and the listing so both have the
    // same fields. Links are put together from public_url on each request and not stored, so a new
    // public address also applies to older videos.
    auto links = [this](const Video &v) {
        const std::string page = options_.public_url + "/v/" + v.slug;
        const std::string file = options_.public_url + "/files/" + v.file;
        const std::string embed = "<iframe src=\"" + options_.public_url + "/embed/" + v.slug +
                                  "\" width=\"640\" height=\"360\" frameborder=\"0\" allow=\"fullscreen\""
                                  " allowfullscreen></iframe>";
        return json{{"slug", v.slug},  {"title", v.title},   {"size", v.size}, {"created_at", v.created_at},
                    {"page", page},    {"file", file},       {"embed", embed}};
    };

    // An empty result means the 401 reply is already written, so the caller must return at once
    // without touching the response.
    auto authenticate = [this](const httplib::Request &req, httplib::Response &res) -> std::optional<std::int64_t> {
        auto account = store_->account_for_token(bearer_token(req));
        if (!account) {
            res.set_header("WWW-Authenticate", "Bearer");
            refuse(res, 401, "Token de acesso inválido ou ausente.");
        }
        return account;
    };

    // Taking a ContentReader lets the handler check the token, the content type and the title
    // before it reads any of the body. Keep those checks above the reader call, or strangers could
    // make the server store whole files.
    s.Post("/api/videos", [=, this](const httplib::Request &req, httplib::Response &res,
                                    const httplib::ContentReader &reader) {
        // Any refusal may leave the rest of the body unread on the socket.
        res.set_header("Connection", "close");
        const auto account = authenticate(req, res);
        if (!account)
            return;
        if (!req.is_multipart_form_data())
            return refuse(res, 400, "Envie o vídeo como multipart/form-data, no campo file.");
        std::string title;
        // A missing header reads as empty text, which decodes successfully, so a video without a
        // title is allowed; its page then shows the slug.
        if (!decode_base64(req.get_header_value("X-Video-Title"), title))
            return refuse(res, 400, "Título inválido: X-Video-Title deve ser Base64.");
        title = clip_utf8(title, MAX_TITLE_BYTES);

        IncomingFile incoming(incoming_dir);
        bool in_file = false, has_file = false, too_big = false, write_failed = false;
        std::uint64_t size = 0;
        std::size_t other = 0;
        // The first callback runs at the start of each part, the second for every piece of its
        // data. Returning false from either stops the reading and makes complete false, so the
        // flags record why.
        const bool complete = reader(
            [&](const httplib::MultipartFormData &part) {
                // Only the first part named "file" is stored. A later one with the same name
                // counts as other data, under the small limit.
                in_file = part.name == "file" && !has_file;
                if (in_file) {
                    has_file = true;
                    if (!incoming.open()) {
                        write_failed = true;
                        return false;
                    }
                }
                return true;
            },
            [&](const char *data, std::size_t length) {
                if (!in_file) {
                    other += length;
                    return other <= MAX_OTHER_PART_BYTES;
                }
                // The size is checked before writing, so the temporary file never exceeds the
                // limit. Exactly 524,288,000 bytes pass; one more sets too_big.
                size += length;
                if (size > MAX_VIDEO_BYTES) {
                    too_big = true;
                    return false;
                }
                if (!incoming.write(data, length)) {
                    write_failed = true;
                    return false;
                }
                return true;
            });
        // Must happen before the probe: ffprobe opens the file by its path and would miss bytes
        // still held in the stdio buffer.
        if (!incoming.close())
            write_failed = true;
        // The specific causes are tested before complete, because an upload stopped for size or a
        // failed write is incomplete too and would otherwise be answered with a plain 400.
        if (too_big)
            return refuse(res, 413, "Vídeo acima de 500 MB.");
        if (write_failed) {
            std::fprintf(stderr, "upload: could not write %s\n", incoming.path().c_str());
            return refuse(res, 507, "O servidor não conseguiu gravar o vídeo.");
        }
        if (!complete)
            return refuse(res, 400, "Envio incompleto ou malformado.");
        if (!has_file || size == 0)
            return refuse(res, 400, "Nenhum vídeo no campo file.");

        // Runs on the request's own thread, so the client waits for the answer and this worker is
        // busy for as long as ffprobe takes, up to the probe's default limit of 30 seconds.
        const ProbeResult probe = probe_video(options_.ffprobe, incoming.path());
        if (!probe.video) {
            std::fprintf(stderr, "upload refused: %s\n", probe.problem.c_str());
            return refuse(res, 415, "O arquivo enviado não é um vídeo.");
        }
        if (probe.extension.empty()) {
            std::fprintf(stderr, "upload refused: %s\n", probe.problem.c_str());
            return refuse(res, 415, "Formato que os navegadores não tocam: envie MP4 (use a otimização pra web) ou WebM.");
        }
        Video video;
        video.account = *account;
        video.title = title;
        video.size = static_cast<std::int64_t>(size);
        video.created_at = now_utc();
        // Stops at the first slug the store does not know. If all five tries are taken, the slug
        // stays empty, and the test below refuses the upload before keep_as() can run.
        for (int attempt = 0; attempt < 5 && video.slug.empty(); ++attempt) {
            const std::string slug = new_slug();
            if (!store_->video(slug))
                video.slug = slug;
        }
        video.file = video.slug + probe.extension;
        if (video.slug.empty() || !incoming.keep_as(videos_dir / video.file))
            return refuse(res, 507, "O servidor não conseguiu gravar o vídeo.");
        try {
            // The file gets its final name before the row is added, so a row never points to a
            // file that is not there yet. If the insert throws, the file is already marked as kept
            // and has to be removed by hand.
            store_->add_video(video);
        } catch (const std::exception &e) {
            std::error_code ec;
            fs::remove(videos_dir / video.file, ec);
            std::fprintf(stderr, "upload: %s\n", e.what());
            return refuse(res, 500, "Erro do servidor ao registrar o vídeo.");
        }
        json body = links(video);
        body["ok"] = true;
        // By now the whole body has been read, so the connection can be used for another request.
        res.headers.erase("Connection");
        reply(res, 200, body);
    });

    s.Get("/api/videos", [=, this](const httplib::Request &req, httplib::Response &res) {
        const auto account = authenticate(req, res);
        if (!account)
            return;
        json list = json::array();
        for (const Video &v : store_->videos(*account))
            list.push_back(links(v));
        reply(res, 200, json{{"ok", true}, {"videos", list}});
    });

    // The pattern takes any text so that a malformed identifier reaches the handler and gets a 400
    // instead of the general unknown-address reply.
    s.Delete(R"(/api/videos/(.*))", [=, this](const httplib::Request &req, httplib::Response &res) {
        const auto account = authenticate(req, res);
        if (!account)
            return;
        const std::string slug = req.matches[1];
        if (!valid_slug(slug))
            return refuse(res, 400, "Identificador de vídeo inválido.");
        const auto video = store_->video(slug);
        // Another account's video gets the same 404 as a missing one, so the reply does not reveal
        // that the slug exists. delete_video() returning false covers two simultaneous deletes:
        // only one of them reports success.
        if (!video || video->account != *account || !store_->delete_video(*account, slug))
            return refuse(res, 404, "Vídeo não encontrado.");
        std::error_code ec;
        fs::remove(videos_dir / video->file, ec);
        reply(res, 200, json{{"ok", true}});
    });

    // Everything a browser reaches names a video by slug only; the file name
    // comes from the database, never from the request.
    auto page = [this](const httplib::Request &req, httplib::Response &res, bool embed) {
        const std::string slug = req.matches[1];
        // A malformed slug skips the database and ends in the same 404 page as an unknown one.
        const auto video = valid_slug(slug) ? store_->video(slug) : std::nullopt;
        if (!video) {
            res.status = 404;
            res.set_content("<!doctype html><meta charset=\"utf-8\"><title>Vídeo não encontrado</title>"
                            "<p>Vídeo não encontrado.</p>",
                            "text/html; charset=utf-8");
            return;
        }
        const std::string file = options_.public_url + "/files/" + video->file;
        // Escaped once here, then used in both the title element and the heading.
        const std::string title = html_escape(video->title.empty() ? video->slug : video->title);
        const std::string type = video->file.ends_with(".webm") ? "video/webm" : "video/mp4";
        std::string html = "<!doctype html>\n<html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
                           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                           "<title>" + title + "</title><style>";
        if (embed)
            html += "html,body{margin:0;height:100%;overflow:hidden;background:#000}video{display:block;width:100%;height:100%}";
        else
            html += "body{margin:0;background:#111;color:#eee;font-family:sans-serif}"
                    "main{max-width:960px;margin:24px auto;padding:0 16px}video{width:100%;background:#000}"
                    "a{color:#8cf}";
        html += "</style></head><body>";
        const std::string player = "<video id=\"player\" controls playsinline preload=\"metadata\"><source src=\"" +
                                   html_escape(file) + "\" type=\"" + type + "\"></video>";
        if (embed)
            html += player;
        else
            html += "<main><h1>" + title + "</h1>" + player + "<p><a href=\"" + html_escape(file) +
                    "\">Baixar o arquivo</a></p></main>";
        html += "</body></html>\n";
        // Everything is blocked except media from the page's own origin and the inline style
        // block. public_url must therefore match the origin the page is opened from, or the
        // browser will not load the video. A script or an image added to the page would need its
        // own entry.
        res.set_header("Content-Security-Policy", "default-src 'none'; media-src 'self'; style-src 'unsafe-inline'");
        res.set_content(html, "text/html; charset=utf-8");
    };
    s.Get(R"(/v/([^/]+))", [=](const httplib::Request &req, httplib::Response &res) { page(req, res, false); });
    s.Get(R"(/embed/([^/]+))", [=](const httplib::Request &req, httplib::Response &res) { page(req, res, true); });

    s.Get(R"(/files/([^/.]+)\.(mp4|webm))", [=, this](const httplib::Request &req, httplib::Response &res) {
        const std::string slug = req.matches[1];
        const std::string name = slug + "." + std::string(req.matches[2]);
        const auto video = valid_slug(slug) ? store_->video(slug) : std::nullopt;
        // The requested name must equal the stored one, so asking for the ".webm" of a video kept
        // as ".mp4" is a 404.
        if (!video || video->file != name)
            return refuse(res, 404, "Vídeo não encontrado.");
        const fs::path path = videos_dir / video->file;
        // The size is read from the open descriptor, not the path, so it belongs to the file being
        // sent. A delete in the meantime only removes the name; the open file can still be read to
        // its end.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st{};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0)
                ::close(fd);
            return refuse(res, 404, "Vídeo não encontrado.");
        }
        // httplib 0.11 announces the length of a range running past the end
        // of the file as asked, then sends fewer bytes and the client sees a
        // broken reply; ranges are clamped to the file here (the request
        // object is httplib's own, not const, so it may be changed), and one
        // starting beyond the end is refused as HTTP requires.
        const auto size = static_cast<ssize_t>(st.st_size);
        auto &ranges = const_cast<httplib::Ranges &>(req.ranges);
        // httplib gives "-N" as first -1 and last N, and an open end as last -1. For a 1000-byte
        // file, "-200" becomes 800 to 999, "900-" becomes 900 to 999 and "500-5000" becomes 500 to
        // 999. "-0" gives first 1000 and is refused.
        for (auto &[first, last] : ranges) {
            if (first == -1 && last >= 0) { // "-N": the last N bytes
                first = std::max<ssize_t>(0, size - last);
                last = size - 1;
            }
            if (first >= size) {
                ::close(fd);
                // Cleared so that httplib does not apply the requested range to the JSON error
                // body.
                ranges.clear();
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return refuse(res, 416, "Intervalo fora do arquivo.");
            }
            if (last == -1 || last >= size)
                last = size - 1;
        }
        // From here on the response owns the descriptor: the release callback below closes it when
        // httplib has finished, whether or not the transfer succeeded. No return may be added
        // between the open and this point without closing it.
        auto shared_fd = std::make_shared<int>(fd);
        res.set_header("Accept-Ranges", "bytes");
        res.set_header("X-Content-Type-Options", "nosniff");
        // httplib answers a Range header from this provider with 206 and the
        // asked-for bytes; the file is read piece by piece, never whole.
        res.set_content_provider(
            static_cast<std::size_t>(st.st_size), name.ends_with(".webm") ? "video/webm" : "video/mp4",
            [shared_fd](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                // httplib calls this again with a higher offset until the announced length is
                // sent, so one call may deliver less than asked. pread takes the position as an
                // argument and needs no seek. Returning false on an error or an early end of file
                // aborts the transfer.
                char buffer[65536];
                const std::size_t want = std::min(length, sizeof buffer);
                const ssize_t got = ::pread(*shared_fd, buffer, want, static_cast<off_t>(offset));
                if (got <= 0)
                    return false;
                return sink.write(buffer, static_cast<std::size_t>(got));
            },
            [shared_fd](bool) { ::close(*shared_fd); });
    });
}

} // namespace host
