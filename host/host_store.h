#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

// The server's metadata: accounts (a name and the SHA-256 of its token; the
// token itself is shown once, when it is made, and never stored) and the
// videos each account hosts. One SQLite file, one connection guarded by a
// mutex; every statement is prepared with bound values.
namespace host {

struct Video {
    std::string slug;
    std::int64_t account = 0;
    std::string title;
    std::int64_t size = 0;
    std::string created_at; // "YYYY-MM-DD HH:MM:SS", UTC
    std::string file;       // file name inside the videos folder
};

class Store {
public:
    // Opens (creating when missing) the database file. Throws std::runtime_error.
    explicit Store(const std::filesystem::path &file);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Makes an account and returns its fresh token. Throws when the name is taken.
    std::string create_account(const std::string &name);
    // False when there was no such account. Its videos stay until deleted.
    bool revoke_account(const std::string &name);
    std::vector<std::string> account_names();

    // The account whose token this is, or nothing. Every stored hash is
    // compared in constant time, so the reply time does not tell how much of
    // a guess was right.
    std::optional<std::int64_t> account_for_token(const std::string &token);

    void add_video(const Video &video);
    // Newest first.
    std::vector<Video> videos(std::int64_t account);
    std::optional<Video> video(const std::string &slug);
    bool delete_video(std::int64_t account, const std::string &slug);

private:
    sqlite3 *db_ = nullptr;
    std::mutex mutex_;
};

// Hex SHA-256 of a text.
std::string sha256_hex(const std::string &text);
// `bytes` random bytes from the system's generator, as lower-case hex.
std::string random_hex(std::size_t bytes);

} // namespace host
