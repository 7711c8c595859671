/*
 * Keeps accounts and videos in one SQLite database and supplies the hashing and random-text
 * helpers that tokens, slugs and temporary file names are built on. Each query method of the store
 * takes the mutex, prepares a statement, binds its values, steps through it and lets the
 * destructor finalise it. SQLite errors while preparing or stepping become exceptions, so callers
 * must expect a throw from any store method. Tokens are stored only as SHA-256 hashes, and a
 * lookup hashes the presented token before comparing.
 */
#include "host_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <stdexcept>

namespace host {

namespace {

// A prepared statement that finalises itself.
class Statement {
public:
    // A throw here skips the destructor, but nothing leaks: SQLite leaves the statement pointer
    // null when preparing fails.
    Statement(sqlite3 *db, const char *sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Parameters are numbered from 1, while the columns read below start at 0. SQLITE_TRANSIENT
    // makes SQLite copy the text at once, so a temporary such as the result of sha256_hex() may be
    // bound. Returning the statement allows chained calls.
    Statement &bind(int index, const std::string &text)
    {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &bind(int index, std::int64_t value)
    {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    // True while there is a row; throws on an error.
    bool step()
    {
        // An INSERT or DELETE does its work in a single step and returns false, so for those the
        // return value says nothing; failure comes as the exception.
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(sqlite3_db_handle(stmt_)));
    }
    std::string text(int column)
    {
        const auto *p = sqlite3_column_text(stmt_, column);
        // A NULL column becomes an empty string. The byte count is asked for after the text, so it
        // describes the UTF-8 form, and it keeps any zero byte inside a title.
        return p ? std::string(reinterpret_cast<const char *>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
    }
    std::int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }

private:
    sqlite3_stmt *stmt_ = nullptr;
};

void exec(sqlite3 *db, const char *sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message belongs to SQLite, so it is copied before being freed and the copy goes into
        // the exception.
        const std::string text = message ? message : "?";
        sqlite3_free(message);
        throw std::runtime_error("SQLite: " + text);
    }
}

// Reads by position: the SELECT lists in videos() and video() must keep this column order.
Video read_video(Statement &s)
{
    Video v;
    v.slug = s.text(0);
    v.account = s.integer(1);
    v.title = s.text(2);
    v.size = s.integer(3);
    v.created_at = s.text(4);
    v.file = s.text(5);
    return v;
}

} // namespace

// Gives 64 lower-case hex digits. This is the format held in token_sha256, so changing the case or
// the digest would stop every existing token from matching.
std::string sha256_hex(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Returns two digits per byte, so 12 bytes make 24 characters. If the generator fails it throws,
// and no predictable token or name is handed out.
std::string random_hex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("no random bytes");
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

Store::Store(const std::filesystem::path &file)
{
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually provides a handle even when opening fails. It carries the message and
        // must be closed here, since the destructor does not run for a constructor that throws.
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("SQLite: " + message);
    }
    // Waits up to five seconds for a lock held by another connection before reporting the database
    // as busy.
    sqlite3_busy_timeout(db_, 5000);
    // Runs on every start, so each statement must be harmless on an existing database. IF NOT
    // EXISTS does not alter a table that is already there: a new column needs its own migration
    // step.
    exec(db_, "PRAGMA journal_mode=WAL;"
              "PRAGMA foreign_keys=ON;"
              "CREATE TABLE IF NOT EXISTS accounts ("
              " id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, token_sha256 TEXT NOT NULL,"
              " created_at TEXT NOT NULL DEFAULT (datetime('now')));"
              "CREATE TABLE IF NOT EXISTS videos ("
              " slug TEXT PRIMARY KEY, account INTEGER NOT NULL, title TEXT NOT NULL, size INTEGER NOT NULL,"
              " created_at TEXT NOT NULL, file TEXT NOT NULL);"
              "CREATE INDEX IF NOT EXISTS videos_by_account ON videos(account, created_at);");
}

Store::~Store() { sqlite3_close(db_); }

// The returned token is the only readable copy and cannot be recovered later. One lock covers the
// check and the insert, so two threads cannot both find the name free.
std::string Store::create_account(const std::string &name)
{
    const std::string token = "kh_" + random_hex(24);
    std::lock_guard lock(mutex_);
    {
        // The inner block finalises this SELECT before the INSERT is prepared.
        Statement s(db_, "SELECT 1 FROM accounts WHERE name = ?");
        s.bind(1, name);
        if (s.step())
            throw std::runtime_error("já existe uma conta chamada " + name);
    }
    Statement s(db_, "INSERT INTO accounts(name, token_sha256) VALUES(?, ?)");
    s.bind(1, name).bind(2, sha256_hex(token));
    s.step();
    return token;
}

// Takes effect with the next request, because every authentication reads the table afresh. Returns
// false when no account has that name.
bool Store::revoke_account(const std::string &name)
{
    std::lock_guard lock(mutex_);
    Statement s(db_, "DELETE FROM accounts WHERE name = ?");
    s.bind(1, name);
    s.step();
    // sqlite3_changes reports the connection's latest change, so it has to be read while the lock
    // is still held.
    return sqlite3_changes(db_) > 0;
}

std::vector<std::string> Store::account_names()
{
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT name FROM accounts ORDER BY name");
    std::vector<std::string> names;
    while (s.step())
        names.push_back(s.text(0));
    return names;
}

std::optional<std::int64_t> Store::account_for_token(const std::string &token)
{
    if (token.empty())
        return std::nullopt;
    const std::string wanted = sha256_hex(token);
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT id, token_sha256 FROM accounts");
    std::optional<std::int64_t> found;
    while (s.step()) {
        // CRYPTO_memcmp takes the same time wherever the hashes differ, and it needs equal
        // lengths, hence the size test before it.
        const std::string stored = s.text(1);
        // Every row is compared, a match or not.
        if (stored.size() == wanted.size() && CRYPTO_memcmp(stored.data(), wanted.data(), wanted.size()) == 0)
            found = s.integer(0);
    }
    return found;
}

// The slug is the primary key, so a duplicate makes step() throw and leaves the existing row as it
// was.
void Store::add_video(const Video &video)
{
    std::lock_guard lock(mutex_);
    Statement s(db_, "INSERT INTO videos(slug, account, title, size, created_at, file) VALUES(?, ?, ?, ?, ?, ?)");
    s.bind(1, video.slug).bind(2, video.account).bind(3, video.title).bind(4, video.size);
    s.bind(5, video.created_at).bind(6, video.file);
    s.step();
}

std::vector<Video> Store::videos(std::int64_t account)
{
    std::lock_guard lock(mutex_);
    // created_at has whole seconds only; for two videos from the same second, rowid puts the later
    // insert first.
    Statement s(db_, "SELECT slug, account, title, size, created_at, file FROM videos WHERE account = ?"
                     " ORDER BY created_at DESC, rowid DESC");
    s.bind(1, account);
    std::vector<Video> out;
    while (s.step())
        out.push_back(read_video(s));
    return out;
}

// Looks in all accounts, as public pages need. A caller acting for one account must compare the
// owner itself.
std::optional<Video> Store::video(const std::string &slug)
{
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT slug, account, title, size, created_at, file FROM videos WHERE slug = ?");
    s.bind(1, slug);
    if (!s.step())
        return std::nullopt;
    return read_video(s);
}

bool Store::delete_video(std::int64_t account, const std::string &slug)
{
    std::lock_guard lock(mutex_);
    // The account is part of the condition, so a wrong owner deletes nothing and gets false, the
    // same as for an unknown slug.
    Statement s(db_, "DELETE FROM videos WHERE slug = ? AND account = ?");
    s.bind(1, slug).bind(2, account);
    s.step();
    return sqlite3_changes(db_) > 0;
}

} // namespace host
