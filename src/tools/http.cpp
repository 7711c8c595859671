/*
 * Sends HTTP requests through libcurl and turns the outcome into a Response or an exception. send
 * calls perform once per hop; perform checks the address, sets up a fresh easy handle and blocks
 * while the callbacks fill or drain one Transfer on its stack. A std::exception raised in a
 * callback is stored there and thrown again once libcurl has returned. send_checked adds the
 * status check, and download_file routes the body through on_data into a partial file. form_pieces
 * lays out multipart bodies for both perform and encode_form, so the two share one layout.
 */
#include "tools/http.h"

#include "tools/curl_library.h"
#include "tools/job_runner.h"

#include <QUuid>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace http {

namespace {

// libcurl is opened, and initialised, on the first transfer.
const curl_library::Functions &lib()
{
    return curl_library::get();
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string &s)
{
    const auto begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    const auto end = s.find_last_not_of(" \t\r\n");
    return s.substr(begin, end - begin + 1);
}

// Both fields are lower-cased by parse_url, so callers can compare them with plain ==. A part that
// libcurl cannot supply stays empty.
struct UrlParts {
    std::string scheme;
    std::string host;
};

UrlParts parse_url(const std::string &url)
{
    // decltype only borrows the function's type here; the deleter that runs is the pointer from
    // the loaded library.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(lib().url(), lib().url_cleanup);
    // The message stops at the first '?', so query parameters do not end up in the error text.
    if (!handle || lib().url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw KortavoError("Endereço inválido: " + url.substr(0, url.find('?')));
    UrlParts parts;
    char *value = nullptr;
    if (lib().url_get(handle.get(), CURLUPART_SCHEME, &value, 0) == CURLUE_OK) {
        parts.scheme = lower(value);
        // The string was allocated by libcurl, so it has to go back through libcurl's own free,
        // after lower has copied it.
        lib().free(value);
    }
    value = nullptr;
    if (lib().url_get(handle.get(), CURLUPART_HOST, &value, 0) == CURLUE_OK) {
        parts.host = lower(value);
        lib().free(value);
    }
    return parts;
}

// Resolves a Location header against the address that sent it.
std::string resolve_location(const std::string &base, const std::string &location)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(lib().url(), lib().url_cleanup);
    // Setting a second URL on a handle that already holds one resolves it relative to the first:
    // with a base path of /v1/files/a, a Location of "b" gives /v1/files/b, while an absolute
    // Location replaces the whole address.
    lib().url_set(handle.get(), CURLUPART_URL, base.c_str(), 0);
    if (lib().url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        throw KortavoError("Redirecionamento inválido do servidor.");
    char *value = nullptr;
    lib().url_get(handle.get(), CURLUPART_URL, &value, 0);
    std::string result = value ? value : "";
    lib().free(value);
    return result;
}

// Used by perform when the status line had no text after the code. An unlisted status gives an
// empty string, and error_text then shows the number alone.
const char *standard_reason(long status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 529: return "Overloaded";
    default: return "";
    }
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_whole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The system's CA bundle plus the extra one, as one PEM blob; empty when no
// extra file is configured (libcurl then uses its own default).
std::string extra_ca_bundle()
{
    const char *extra = std::getenv(EXTRA_CA_ENV);
    if (!extra || !*extra)
        return {};
    const curl_version_info_data *info = lib().version_info(CURLVERSION_NOW);
    // The blob set in perform takes the place of libcurl's default CA file, so the system
    // certificates must be read in as well or they would no longer count.
    const std::string system_file = info && info->cainfo ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt";
    std::string bundle = read_whole(system_file);
    // Keeps the last line of the first file and the first line of the second apart when the first
    // has no final line break; PEM markers need lines of their own.
    bundle += "\n";
    bundle += read_whole(extra);
    return bundle;
}

// One piece of a request body sent as it is read: bytes held here, or a
// range of an open file, so that a large file never sits in memory.
struct BodyPiece {
    // Used only while `file` is null; a piece with a file ignores it.
    std::string bytes;
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file{nullptr, std::fclose};
    // The number of bytes to send from the file's current position, which may be less than the
    // rest of the file.
    std::uint64_t file_length = 0;

    std::uint64_t size() const { return file ? file_length : bytes.size(); }
};

// Returns an open file positioned at `offset`, which the caller must close. A failed seek closes
// the file before throwing, since no owner has taken it yet.
std::FILE *open_at(const std::filesystem::path &path, std::uint64_t offset)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f || fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
        if (f)
            std::fclose(f);
        throw KortavoError("Não foi possível ler o arquivo " + path.filename().string() + ".");
    }
    return f;
}

// The multipart/form-data body of `form` as pieces: the text around each
// file, and the files themselves (see encode_form for the layout).
std::vector<BodyPiece> form_pieces(const std::vector<FormPart> &form, const std::string &boundary);

// State shared between perform and the libcurl callbacks, which get it as their `user` pointer. It
// must stay at the same address until easy_perform returns.
struct Transfer {
    const Request *request = nullptr;
    CURL *handle = nullptr;
    Response response;
    std::vector<BodyPiece> upload;
    // Read position in `upload`: the index of the current piece, with upload_piece_done counting
    // the bytes of that piece already handed to libcurl.
    std::size_t upload_piece = 0;
    std::uint64_t upload_piece_done = 0;
    // Set by on_progress so that perform can tell a cancelled call from other aborted ones;
    // libcurl reports the same code for both.
    bool cancelled = false;
    const std::atomic<bool> *cancel = nullptr;
    std::int64_t received = 0;
    // Text of an exception caught inside a callback. Exceptions must not unwind through libcurl's
    // C frames, so the callback stores the text and aborts, and perform throws it afterwards.
    std::string callback_error;
};

// libcurl may call this many times per reply, with pieces of varying size. Returning anything but
// the full byte count makes the transfer fail.
size_t on_write(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t bytes = size * count;
    long status = 0;
    lib().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // Only a successful reply streams to the caller; an error or redirect body
    // is kept for the error text.
    const bool success = status >= 200 && status < 300;
    try {
        t->received += static_cast<std::int64_t>(bytes);
        if (t->request->on_download_progress && success) {
            curl_off_t length = -1;
            lib().easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            t->request->on_download_progress(t->received, length >= 0 ? length : -1);
        }
        if (t->request->on_data && success)
            t->request->on_data(data, bytes);
        else
            t->response.body.append(data, bytes);
    } catch (const std::exception &e) {
        t->callback_error = e.what();
        return 0; // aborts the transfer
    }
    return bytes;
}

// Called once per header line, status lines and the closing empty line included. The empty line
// has no colon and adds nothing.
size_t on_header(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t bytes = size * count;
    const std::string line = trim(std::string(data, bytes));
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after a 100 Continue or a redirect): start over.
        t->response.headers.clear();
        t->response.body.clear();
        t->received = 0;
        // The reason is what follows the second space: "HTTP/1.1 429 Too Many Requests" gives "Too
        // Many Requests". "HTTP/2 200" has no second space once trimmed, so the reason stays empty
        // and perform fills it in.
        const auto first = line.find(' ');
        const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
        t->response.reason = second == std::string::npos ? std::string() : trim(line.substr(second + 1));
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon != std::string::npos)
        t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return bytes;
}

// Fills libcurl's buffer from as many pieces as fit, so one call may end a text piece, pass
// through a small file and begin the next text. Returning 0, once the pieces are used up, tells
// libcurl that the body has ended.
size_t on_read(char *buffer, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t room = size * count;
    size_t written = 0;
    while (written < room && t->upload_piece < t->upload.size()) {
        BodyPiece &piece = t->upload[t->upload_piece];
        // Bounded by the piece's declared size, so a file that grows after its length was taken
        // still sends exactly the announced number of bytes.
        const size_t take = std::min<std::uint64_t>(room - written, piece.size() - t->upload_piece_done);
        if (take > 0) {
            if (piece.file) {
                if (std::fread(buffer + written, 1, take, piece.file.get()) != take)
                    return CURL_READFUNC_ABORT; // the file shrank under us
            } else {
                std::memcpy(buffer + written, piece.bytes.data() + t->upload_piece_done, take);
            }
            written += take;
            t->upload_piece_done += take;
        }
        // Outside the `take > 0` test so that an empty piece, such as a zero-byte file, is stepped
        // over; otherwise the loop would never get past it.
        if (t->upload_piece_done == piece.size()) {
            ++t->upload_piece;
            t->upload_piece_done = 0;
        }
    }
    return written;
}

// libcurl calls this regularly, also while no data moves, which is what lets a cancel request
// interrupt a stalled transfer. A non-zero return aborts the transfer.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow)
{
    auto *t = static_cast<Transfer *>(user);
    if (t->cancel && t->cancel->load()) {
        t->cancelled = true;
        return 1;
    }
    try {
        // ulnow stays 0 until body bytes have gone out, so a request without a body makes no
        // upload reports.
        if (t->request->on_upload_progress && ulnow > 0)
            t->request->on_upload_progress(ulnow, ultotal > 0 ? ultotal : -1);
    } catch (const std::exception &e) {
        t->callback_error = e.what();
        return 1;
    }
    return 0;
}

// Groups libcurl's codes into the kinds that have a user-facing message; perform passes the exact
// detail along separately.
Failure failure_kind(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Failure::Dns;
    case CURLE_COULDNT_CONNECT: return Failure::Refused;
    case CURLE_OPERATION_TIMEDOUT: return Failure::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return Failure::Tls;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING: return Failure::Reset;
    default: return Failure::Other;
    }
}

// Runs a single exchange without following redirects, and returns the reply whatever its status.
// The order of the checks after easy_perform decides which exception the caller sees.
Response perform(const Request &request)
{
    check_url(request.url);
    const UrlParts parts = parse_url(request.url);
    const bool loopback = is_loopback_host(parts.host);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(lib().easy_init(), lib().easy_cleanup);
    if (!curl)
        throw TransportError(Failure::Other, "could not start a transfer");
    CURL *h = curl.get();
    Transfer t;
    t.request = &request;
    // Keeps the job's shared cancel state alive for the whole transfer.
    const CancelToken job_token = job::current();
    // An explicit flag from the request wins; the job's flag is only the fallback.
    t.cancel = request.cancel ? request.cancel : job_token.flag();
    t.handle = h;
    // Zeroed so that the errbuf[0] test below can tell whether libcurl wrote a message; if not,
    // easy_strerror supplies a general one.
    char errbuf[CURL_ERROR_SIZE] = {0};

    lib().easy_setopt(h, CURLOPT_URL, request.url.c_str());
    lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which is needed when transfers run on
    // several threads.
    lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    lib().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    lib().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Redirects are left to send, which brings each new address back through perform and so
    // through check_url.
    lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    lib().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    lib().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout_s));
    if (request.timeout_s > 0)
        lib().easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(request.timeout_s));
    if (request.stall_timeout_s > 0) {
        // The pair means: fail when the speed stays below 1 byte per second for stall_timeout_s
        // seconds.
        lib().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        lib().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout_s));
    }
    // Declared outside the block because CURL_BLOB_NOCOPY makes libcurl read this very memory
    // during the transfer. The small curl_blob struct itself may go out of scope.
    std::string ca_blob;
    if (loopback) {
        // A loopback address never goes through a proxy from the environment.
        lib().easy_setopt(h, CURLOPT_NOPROXY, "*");
        ca_blob = extra_ca_bundle();
        if (!ca_blob.empty()) {
            curl_blob blob{ca_blob.data(), ca_blob.size(), CURL_BLOB_NOCOPY};
            lib().easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        }
    }

    lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    lib().easy_setopt(h, CURLOPT_WRITEDATA, &t);
    lib().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    lib().easy_setopt(h, CURLOPT_HEADERDATA, &t);
    lib().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    lib().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib().easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    // A form body is encoded here, by hand, so that its boundary and the
    // quoting of its names are ours (see encode_form); its files are read
    // while it is sent.
    std::string boundary;
    // A form takes precedence over body_file, and both take precedence over `body`. Opening the
    // files here means an unreadable one throws before anything is sent.
    if (!request.form.empty()) {
        boundary = new_boundary();
        t.upload = form_pieces(request.form, boundary);
    } else if (!request.body_file.empty()) {
        BodyPiece piece;
        piece.file.reset(open_at(request.body_file, request.body_offset));
        piece.file_length = request.body_length;
        t.upload.push_back(std::move(piece));
    }
    struct curl_slist *headers = nullptr;
    if (!boundary.empty())
        headers = lib().slist_append(headers, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
    // "Name:" with nothing after it would make libcurl drop the header;
    // "Name;" is its way of sending one with an empty value.
    for (const auto &[name, value] : request.headers)
        headers = lib().slist_append(headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
    // Waiting for "100 Continue" only adds a second of delay with our servers.
    headers = lib().slist_append(headers, "Expect:");
    // libcurl does not copy the list, so it must live until easy_perform is done. The guard also
    // frees it when one of the throws below leaves the function.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, lib().slist_free_all);
    lib().easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    const std::string method = request.method.empty() ? "GET" : request.method;

    if (!request.form.empty() || !request.body_file.empty()) {
        // The total is announced up front, so it must equal what on_read delivers; both rely on
        // BodyPiece::size().
        std::uint64_t length = 0;
        for (const BodyPiece &piece : t.upload)
            length += piece.size();
        lib().easy_setopt(h, CURLOPT_POST, 1L);
        // No POSTFIELDS is set on this path, which is what makes libcurl ask the read callback for
        // the body.
        lib().easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        lib().easy_setopt(h, CURLOPT_READDATA, &t);
        lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
        // Files go out in 256 KiB reads: few calls, little memory.
        lib().easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(UPLOAD_CHUNK));
    } else if (method == "POST" || method == "PUT" || method == "PATCH" || !request.body.empty()) {
        // POST, PUT and PATCH come here even with an empty body, so that a body of length 0 is
        // announced.
        lib().easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl keeps the pointer without copying, which works because `request` outlives this
        // blocking call. The explicit size lets the body contain zero bytes.
        lib().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // Replaces only the verb in the request line; how the body is sent still follows from the
    // options above.
    if (method != "GET" && method != "POST")
        lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Without this libcurl would wait for the body that a HEAD reply announces but never carries.
    if (method == "HEAD")
        lib().easy_setopt(h, CURLOPT_NOBODY, 1L);

    const CURLcode code = lib().easy_perform(h);
    // Cancellation and callback errors also make easy_perform fail, so both are tested before
    // `code`; otherwise they would surface as a TransportError of kind Other.
    if (t.cancelled)
        throw Cancelled();
    if (!t.callback_error.empty())
        throw KortavoError(redact(t.callback_error, request.secret));
    if (code != CURLE_OK) {
        const std::string detail = redact(errbuf[0] ? errbuf : lib().easy_strerror(code), request.secret);
        // Logs only the scheme and host of the address, leaving out its path and query.
        std::fprintf(stderr, "http: %s %s://%s: %s\n", method.c_str(), parts.scheme.c_str(), parts.host.c_str(),
                     detail.c_str());
        throw TransportError(failure_kind(code), detail);
    }
    lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
    if (t.response.reason.empty())
        t.response.reason = standard_reason(t.response.status);
    // A member of a local variable is not moved implicitly on return, so without std::move the
    // whole body would be copied.
    return std::move(t.response);
}

// A name inside the quotes of a Content-Disposition parameter, escaped as
// browsers do for form data ('"' as %22), with line breaks left out.
std::string quoted_name(const std::string &name)
{
    std::string out;
    for (const char c : name) {
        if (c == '"')
            out += "%22";
        else if (c != '\r' && c != '\n')
            out += c;
    }
    return out;
}

} // namespace

std::string new_boundary()
{
    return QUuid::createUuid().toString(QUuid::Id128).toStdString();
}

namespace {

// The last piece is always a text piece, and new text goes to pieces.back(). Each file adds itself
// plus an empty text piece behind it: one plain field followed by one file gives three pieces,
// namely the field and the file's headers, the file, then the CR LF and the closing delimiter.
std::vector<BodyPiece> form_pieces(const std::vector<FormPart> &form, const std::string &boundary)
{
    std::vector<BodyPiece> pieces(1);
    for (const FormPart &p : form) {
        std::string filename = p.filename;
        if (!p.file.empty() && filename.empty())
            filename = p.file.filename().string();
        // This reference is valid only until the push_back below, which may move the vector's
        // elements; later text therefore goes through pieces.back() again.
        std::string &text = pieces.back().bytes;
        text += "--" + boundary + "\r\n";
        text += "Content-Disposition: form-data; name=\"" + quoted_name(p.name) + "\"";
        if (!filename.empty() || !p.file.empty())
            text += "; filename=\"" + quoted_name(filename) + "\"";
        text += "\r\n";
        std::string type = p.content_type;
        if (type.empty() && !p.file.empty())
            type = "application/octet-stream";
        if (!type.empty())
            text += "Content-Type: " + type + "\r\n";
        text += "\r\n";
        if (p.file.empty()) {
            text += p.data;
        } else {
            std::error_code ec;
            const std::uint64_t size = std::filesystem::file_size(p.file, ec);
            BodyPiece file;
            file.file.reset(open_at(p.file, 0));
            // Tested separately because an open can succeed where file_size fails, for example on
            // a directory under Linux, and `size` then holds no usable length.
            if (ec)
                throw KortavoError("Não foi possível ler o arquivo " + p.file.filename().string() + ".");
            file.file_length = size;
            pieces.push_back(std::move(file));
            pieces.emplace_back();
        }
        pieces.back().bytes += "\r\n";
    }
    pieces.back().bytes += "--" + boundary + "--\r\n";
    return pieces;
}

} // namespace

// Joins the pieces into one string, so here, unlike in a streamed upload, each file is held in
// memory in full.
std::string encode_form(const std::vector<FormPart> &form, const std::string &boundary)
{
    std::string body;
    for (const BodyPiece &piece : form_pieces(form, boundary)) {
        if (!piece.file) {
            body += piece.bytes;
            continue;
        }
        // Sized from the length taken in form_pieces, so a file that has become shorter since then
        // gives a short read and throws.
        std::string bytes(piece.file_length, '\0');
        if (std::fread(bytes.data(), 1, bytes.size(), piece.file.get()) != bytes.size())
            throw KortavoError("Não foi possível ler o arquivo.");
        body += bytes;
    }
    return body;
}

std::string Response::header(const std::string &name) const
{
    const std::string wanted = lower(name);
    for (const auto &[key, value] : headers)
        if (lower(key) == wanted)
            return value;
    return {};
}

TransportError::TransportError(Failure kind, std::string detail)
    : KortavoError(error_text::network_message(kind)), kind_(kind), detail_(std::move(detail))
{
}

// The pointer form of dynamic_cast gives null for other exception types instead of throwing.
std::optional<Failure> failure_of(const std::exception &error)
{
    if (const auto *transport = dynamic_cast<const TransportError *>(&error))
        return transport->kind();
    return std::nullopt;
}

StatusError::StatusError(const Response &response, const std::string &message)
    : KortavoError(message), status_(response.status), body_(response.body)
{
}

bool is_loopback_host(const std::string &raw)
{
    std::string host = lower(raw);
    // An IPv6 host comes out of a URL in brackets, so "[::1]" becomes "::1" before the comparison.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1")
        return true;
    // 127.0.0.0/8, written as four plain decimal numbers.
    int a, b, c, d;
    char tail;
    if (std::sscanf(host.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail) == 4)
        return a == 127 && b >= 0 && b < 256 && c >= 0 && c < 256 && d >= 0 && d < 256;
    return false;
}

// perform calls this for every hop, so a redirect from https to plain http on a remote host is
// refused too.
void check_url(const std::string &url)
{
    const UrlParts parts = parse_url(url);
    if (parts.scheme == "https")
        return;
    if (parts.scheme == "http" && is_loopback_host(parts.host))
        return;
    if (parts.scheme == "http")
        throw KortavoError("Conexão sem criptografia (http://) recusada para " + parts.host +
                           ". Use um endereço https://.");
    throw KortavoError("Endereço não suportado: use https://.");
}

std::string redact(std::string text, const std::string &secret)
{
    if (secret.empty())
        return text;
    // Four characters are shown only for secrets of at least 12 bytes; of a shorter one they would
    // reveal too much, so it becomes "…" alone.
    const std::string mask = secret.size() >= 12 ? secret.substr(0, 4) + "…" : std::string("…");
    // The search resumes after the inserted mask, so the mask is never searched itself and the
    // loop ends even if it contains the secret.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + mask.size()))
        text.replace(pos, secret.size(), mask);
    return text;
}

// For status 429 with {"error":{"status":"QUOTA","message":"Slow down"}} the result is "HTTP 429
// Too Many Requests QUOTA: Slow down".
std::string error_text(const Response &response)
{
    std::string text = "HTTP " + std::to_string(response.status);
    if (!response.reason.empty())
        text += " " + response.reason;
    // The last argument turns parse exceptions off, so an HTML or empty body gives a discarded
    // value and falls through to the plain-text case.
    const auto json = nlohmann::json::parse(response.body, nullptr, false);
    if (!json.is_discarded() && json.is_object() && json.contains("error")) {
        const auto &error = json["error"];
        if (error.is_object()) {
            std::string word;
            // A string `status` is preferred to `type`. The contains tests must come first,
            // because operator[] on a const object requires the key to exist.
            if (error.contains("status") && error["status"].is_string())
                word = error["status"].get<std::string>();
            else if (error.contains("type") && error["type"].is_string())
                word = error["type"].get<std::string>();
            if (!word.empty())
                text += " " + word;
            if (error.contains("message") && error["message"].is_string())
                text += ": " + error["message"].get<std::string>();
            return text;
        }
        if (error.is_string())
            return text + ": " + error.get<std::string>();
    }
    const std::string body = trim(response.body);
    // Any other body is quoted up to its first 300 bytes, which keeps a long error page out of the
    // message.
    if (!body.empty())
        text += ": " + body.substr(0, 300);
    return text;
}

Response send(const Request &request)
{
    if (!request.follow_redirects)
        return perform(request);
    Request hop = request;
    // Allows ten requests in total: if the tenth reply is still a redirect with a Location, the
    // loop ends and the call throws.
    for (int i = 0; i < 10; ++i) {
        Response response = perform(hop);
        const std::string location = response.header("Location");
        // A 3xx reply without a Location, such as 304, is returned as the final answer.
        if (response.status < 300 || response.status >= 400 || location.empty())
            return response;
        // Resolved against the current hop, not the first address, since a relative Location
        // refers to the page that sent it.
        hop.url = resolve_location(hop.url, location);
        if (response.status == 303) {
            hop.method = "GET";
            hop.body.clear();
        }
    }
    throw TransportError(Failure::Other, "too many redirects");
}

Response send_checked(const Request &request)
{
    Response response = send(request);
    // The server's message may echo the key that was sent, so the text is masked before it goes
    // into the exception.
    if (!response.ok())
        throw StatusError(response, redact(error_text(response), request.secret));
    return response;
}

void download_file(const std::string &url, const std::filesystem::path &dest, const DownloadOptions &options)
{
    namespace fs = std::filesystem;
    // Placed in the same directory as dest, so the final rename stays within one file system.
    const fs::path partial = dest.string() + ".part";
    if (dest.has_parent_path())
        fs::create_directories(dest.parent_path());
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out)
        throw KortavoError("Não foi possível criar o arquivo " + partial.filename().string() + ".");

    Request request;
    request.url = url;
    request.headers = options.headers;
    const bool named_agent = std::any_of(request.headers.begin(), request.headers.end(),
                                         [](const auto &h) { return lower(h.first) == "user-agent"; });
    if (!named_agent)
        request.headers.emplace_back("User-Agent", "Kortavo");
    request.connect_timeout_s = options.connect_timeout_s;
    request.timeout_s = options.timeout_s;
    request.stall_timeout_s = options.stall_timeout_s;
    request.follow_redirects = true;
    request.cancel = options.cancel;
    std::vector<char> chunk;
    chunk.reserve(options.chunk_size);
    std::int64_t done = 0;
    std::int64_t total = -1;
    // Collected into fixed-size chunks so that disk writes and progress reports
    // come at a steady size whatever the network hands us.
    auto flush = [&] {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out)
            throw KortavoError("Falha ao gravar " + dest.filename().string() + " (disco cheio?).");
        done += static_cast<std::int64_t>(chunk.size());
        chunk.clear();
        if (options.on_progress)
            options.on_progress(done, total);
    };
    // on_write reports progress before it passes on the data, so `total` is already up to date
    // when the first flush runs.
    request.on_download_progress = [&](std::int64_t, std::int64_t t) { total = t; };
    // With chunk_size 65536 and two deliveries of 40000 bytes, the second first adds 25536 to
    // complete and flush a chunk, then keeps the other 14464. chunk_size must be above 0, or
    // `take` would stay 0 and the loop would not end.
    request.on_data = [&](const char *data, std::size_t size) {
        while (size > 0) {
            const std::size_t take = std::min(size, options.chunk_size - chunk.size());
            chunk.insert(chunk.end(), data, data + take);
            data += take;
            size -= take;
            if (chunk.size() == options.chunk_size)
                flush();
        }
    };
    try {
        const Response response = send(request);
        // on_write does not stream error bodies to on_data, so nothing of them has been written to
        // the partial file.
        if (!response.ok())
            throw StatusError(response, error_text(response));
        if (!chunk.empty())
            flush();
        // Closing writes out what the stream still buffers, so a full disk may show only here; it
        // has to be checked before the rename.
        out.close();
        if (!out)
            throw KortavoError("Falha ao gravar " + dest.filename().string() + ".");
        fs::rename(partial, dest);
    } catch (...) {
        // Closes the file before removing it. The error_code overload keeps a failed removal from
        // replacing the exception that is being passed on.
        out.close();
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw;
    }
}

} // namespace http
