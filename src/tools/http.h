#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/error.h"
#include "tools/error_text.h"

// The program's one HTTP client. Every call blocks until the reply is complete
// (or failed), so it runs on a worker thread. HTTPS always verifies the peer;
// plain http:// is accepted only for loopback addresses (local gateways and
// the tests' fake services).
namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body: either in-memory data or the
// contents of a file, which is read while the body is sent (never held in
// memory whole) in pieces of UPLOAD_CHUNK bytes, as is `body_file`.
inline constexpr std::size_t UPLOAD_CHUNK = 262144;
struct FormPart {
    std::string name;
    std::string data;
    std::filesystem::path file; // used when not empty
    std::string filename;       // defaults to the file's name for file parts
    std::string content_type;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Streams the body from a file range instead of `body` (large uploads).
    std::filesystem::path body_file;
    std::uint64_t body_offset = 0;
    std::uint64_t body_length = 0;
    // multipart/form-data when not empty (the body and the content type with
    // a fresh boundary are made here, see encode_form).
    std::vector<FormPart> form;

    int connect_timeout_s = 20;
    // The whole exchange must end within this many seconds (0: no limit).
    int timeout_s = 120;
    // Fails when no byte moves for this many seconds (0: no limit).
    int stall_timeout_s = 0;
    bool follow_redirects = false;

    // A key or token sent with the call: masked (see redact) in every error
    // text the call throws.
    std::string secret;
    // Set from another thread to abandon the call; it then throws Cancelled.
    // Unset, the call watches the token of the job running on its thread.
    const std::atomic<bool> *cancel = nullptr;
    // Receives the body as it arrives instead of collecting it in the reply.
    std::function<void(const char *data, std::size_t size)> on_data;
    // Bytes received so far and the total (-1 when the server did not say).
    std::function<void(std::int64_t done, std::int64_t total)> on_download_progress;
    // Bytes of the body sent so far (everything before them included) and
    // its total; done equals total only once the last byte has gone out.
    std::function<void(std::int64_t done, std::int64_t total)> on_upload_progress;
};

struct Response {
    long status = 0;
    std::string reason; // the status word ("Too Many Requests"), standard text on HTTP/2
    Headers headers;
    std::string body;

    // First header of that name, compared without case; empty when absent.
    std::string header(const std::string &name) const;
    bool ok() const { return status >= 200 && status < 300; }
};

using Failure = error_text::NetFailure;

// A transfer that failed before a complete reply arrived (refused connection,
// DNS, TLS, time-out, reply cut short). what() is the Portuguese text of its
// kind; libcurl's technical account is detail(), for the log.
class TransportError : public KortavoError {
public:
    TransportError(Failure kind, std::string detail);
    Failure kind() const { return kind_; }
    const std::string &detail() const { return detail_; }

private:
    Failure kind_;
    std::string detail_;
};

// The kind of a failed transfer, or nothing when `error` is something else.
std::optional<Failure> failure_of(const std::exception &error);

// The call was abandoned through Request::cancel.
using Cancelled = JobCancelled;

// A reply with an error status. what() carries the code, the status word and
// the service's own message, e.g. "HTTP 429 Too Many Requests: You exceeded ...".
class StatusError : public KortavoError {
public:
    StatusError(const Response &response, const std::string &message);
    long status() const { return status_; }
    const std::string &body() const { return body_; }

private:
    long status_;
    std::string body_;
};

// Sends the request and returns the reply whatever its status. Throws
// TransportError, Cancelled, or KortavoError for an address that is refused
// (not http/https, or plain http to a remote host).
Response send(const Request &request);

// As send, but a non-2xx reply throws StatusError (see error_text).
Response send_checked(const Request &request);

// The multipart/form-data body of `form` between `boundary` delimiters: each
// part is "--boundary", its Content-Disposition (name, and filename for a file
// or a part that names one), its Content-Type when set (a file part without
// one is application/octet-stream), an empty line, the bytes and CR LF; the
// body ends with "--boundary--" CR LF. Names and file names are quoted with
// '"' written as %22 and CR/LF left out, so that no name (a file called
// 'a".png', say) can close its quotes early or start a header of its own.
// Throws KortavoError when a file cannot be read.
std::string encode_form(const std::vector<FormPart> &form, const std::string &boundary);
// A fresh boundary: the 32 lower-case hex digits of a random UUID.
std::string new_boundary();

// "HTTP <code> <word>" followed by the service's message when the body is one
// of the JSON error shapes the AI services use ({"error":{"message":...}}).
std::string error_text(const Response &response);

// Downloads url to dest, streaming in chunks of `chunk_size` bytes to a
// temporary file beside it that is renamed over dest only when complete (a
// failed or cancelled download leaves no partial dest, and whatever file was
// at dest before stays as it was). Redirects are followed, each hop checked
// like the first address. Sends User-Agent "Kortavo" unless `headers` names one.
struct DownloadOptions {
    int stall_timeout_s = 30;
    int connect_timeout_s = 30;
    // The whole download must end within this many seconds (0: no limit).
    int timeout_s = 0;
    std::size_t chunk_size = 65536;
    Headers headers;
    const std::atomic<bool> *cancel = nullptr;
    std::function<void(std::int64_t done, std::int64_t total)> on_progress;
};
void download_file(const std::string &url, const std::filesystem::path &dest, const DownloadOptions &options = {});

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const std::string &host);
// Throws KortavoError unless the address may be used (see above).
void check_url(const std::string &url);

// Masks a secret inside a text so that it can be logged or shown: every
// occurrence becomes its first four characters and "…".
std::string redact(std::string text, const std::string &secret);

// Extra CA certificates (PEM file) trusted in addition to the system's, and
// only for loopback hosts: how tests reach their HTTPS fakes. Read from the
// environment variable KORTAVO_EXTRA_CA_FILE. Never weakens verification.
inline constexpr const char *EXTRA_CA_ENV = "KORTAVO_EXTRA_CA_FILE";

} // namespace http
