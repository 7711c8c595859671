#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

// kortavo-host's HTTP side: the account API the desktop tool speaks
// (POST/GET /api/videos, DELETE /api/videos/{slug}, each with
// "Authorization: Bearer <token>"), a page and an embeddable page per video,
// and the video files themselves with range requests. In production nginx
// terminates TLS in front of it and may serve <data>/videos directly.
namespace host {

// The largest upload: 500 MB of 1,048,576 bytes.
inline constexpr std::uint64_t MAX_VIDEO_BYTES = 500ull * 1048576ull;

struct ServerOptions {
    std::filesystem::path data_dir;   // holds kortavo-host.sqlite3, videos/ and incoming/
    std::string public_url;           // the address users reach, without a trailing "/"
    std::string ffprobe = "ffprobe";
};

class Store;

class HostServer {
public:
    explicit HostServer(ServerOptions options);
    ~HostServer();
    HostServer(const HostServer &) = delete;
    HostServer &operator=(const HostServer &) = delete;

    // Binds the address; port 0 takes a free one. Returns the port, or -1.
    int bind(const std::string &address, int port);
    // Serves until stop(); returns false when it could not.
    bool run();
    void stop();

    static std::filesystem::path database_file(const std::filesystem::path &data_dir);

private:
    void install_routes();

    ServerOptions options_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<httplib::Server> http_;
};

// True for the identifiers this server hands out (lower-case letters and
// digits), the only ones any route accepts: nothing else can name a file.
bool valid_slug(const std::string &slug);

// Standard Base64 (with or without padding) to bytes; nothing for bad input.
bool decode_base64(const std::string &text, std::string &out);

} // namespace host
