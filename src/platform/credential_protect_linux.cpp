/*
 * Encrypts settings values with AES-256-GCM and stores them as a marker, the name of the key used
 * and Base64 data. protect prefers the Secret Service's key, falls back to the key file's, and
 * writes that choice into the value; unprotect follows the name back to the same key. Both hold
 * key_mutex while they find or create keys, and keys that were found stay cached in memory. The
 * OpenSSL calls go through a table of functions that crypto() fills on first use.
 */
#include "platform/credential_protect.h"

#include "platform/secret_service.h"
#include "platform/shared_library.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace credential_protect {

namespace {

// The first format named no key: such a value was protected with the key file's
// key when that file existed, else with the Secret Service's. Values are now
// written in the second, which names the key, and both are read.
constexpr std::string_view MARKER_V1 = "kortavo-protegido:v1:";
constexpr std::string_view MARKER_V2 = "kortavo-protegido:v2:";
// These two names are written into stored values, so changing one makes the values that carry it
// unreadable.
constexpr std::string_view STORE_SECRET_SERVICE = "secret-service";
constexpr std::string_view STORE_KEY_FILE = "key-file";
constexpr size_t KEY_LEN = 32;
// The data is laid out as nonce, encrypted text, tag. A value of 20 bytes becomes 12 + 20 + 16 =
// 48 bytes, or 64 Base64 characters.
constexpr size_t NONCE_LEN = 12;
constexpr size_t TAG_LEN = 16;
constexpr const char *KEY_FILE = "credentials.key";

using Bytes = std::vector<unsigned char>;

// libcrypto is opened the first time a value is protected or read, not when
// the program starts: most starts never touch a stored key.
struct Crypto {
    // decltype takes each signature from the OpenSSL headers without evaluating the name, so the
    // pointers match the declarations and no link to libcrypto is needed.
    decltype(&::EVP_EncodeBlock) encode_block = nullptr;
    decltype(&::EVP_DecodeBlock) decode_block = nullptr;
    decltype(&::RAND_bytes) rand_bytes = nullptr;
    decltype(&::EVP_CIPHER_CTX_new) ctx_new = nullptr;
    decltype(&::EVP_CIPHER_CTX_free) ctx_free = nullptr;
    decltype(&::EVP_CIPHER_CTX_ctrl) ctx_ctrl = nullptr;
    decltype(&::EVP_aes_256_gcm) aes_256_gcm = nullptr;
    decltype(&::EVP_EncryptInit_ex) encrypt_init = nullptr;
    decltype(&::EVP_EncryptUpdate) encrypt_update = nullptr;
    decltype(&::EVP_EncryptFinal_ex) encrypt_final = nullptr;
    decltype(&::EVP_DecryptInit_ex) decrypt_init = nullptr;
    decltype(&::EVP_DecryptUpdate) decrypt_update = nullptr;
    decltype(&::EVP_DecryptFinal_ex) decrypt_final = nullptr;
};

// Throws std::runtime_error (Portuguese) when libcrypto is missing.
const Crypto &crypto()
{
    // The language runs this initialiser once even when threads race; if it throws, the next call
    // tries again. The library is static as well because the pointers hold only while it stays
    // loaded.
    static const Crypto functions = [] {
        static SharedLibrary library({"libcrypto.so.3"}, "libcrypto (OpenSSL)");
        Crypto f;
        f.encode_block = library.function<decltype(f.encode_block)>("EVP_EncodeBlock");
        f.decode_block = library.function<decltype(f.decode_block)>("EVP_DecodeBlock");
        f.rand_bytes = library.function<decltype(f.rand_bytes)>("RAND_bytes");
        f.ctx_new = library.function<decltype(f.ctx_new)>("EVP_CIPHER_CTX_new");
        f.ctx_free = library.function<decltype(f.ctx_free)>("EVP_CIPHER_CTX_free");
        f.ctx_ctrl = library.function<decltype(f.ctx_ctrl)>("EVP_CIPHER_CTX_ctrl");
        f.aes_256_gcm = library.function<decltype(f.aes_256_gcm)>("EVP_aes_256_gcm");
        f.encrypt_init = library.function<decltype(f.encrypt_init)>("EVP_EncryptInit_ex");
        f.encrypt_update = library.function<decltype(f.encrypt_update)>("EVP_EncryptUpdate");
        f.encrypt_final = library.function<decltype(f.encrypt_final)>("EVP_EncryptFinal_ex");
        f.decrypt_init = library.function<decltype(f.decrypt_init)>("EVP_DecryptInit_ex");
        f.decrypt_update = library.function<decltype(f.decrypt_update)>("EVP_DecryptUpdate");
        f.decrypt_final = library.function<decltype(f.decrypt_final)>("EVP_DecryptFinal_ex");
        return f;
    }();
    return functions;
}

std::string b64_encode(const Bytes &data)
{
    // Four characters for each started group of three bytes: a key of 32 bytes gives 44.
    // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n = crypto().encode_block(reinterpret_cast<unsigned char *>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<Bytes> b64_decode(std::string_view text)
{
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    Bytes out(3 * text.size() / 4);
    const int n = crypto().decode_block(out.data(), reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // For a key of 32 bytes the 44 characters decode to 33, and the single '=' brings the length
    // back to 32.
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes.
    if (text.size() >= 1 && text[text.size() - 1] == '=')
        --len;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --len;
    out.resize(len);
    return out;
}

std::optional<Bytes> read_key_file(const std::filesystem::path &file)
{
    // O_NOFOLLOW makes the open fail when the key file is itself a symbolic link.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    std::string text(buf, static_cast<size_t>(n));
    // create_key_file ends the text with a line break; left in place, it would make 45 characters
    // and fail b64_decode's multiple-of-four check.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    auto key = b64_decode(text);
    if (!key || key->size() != KEY_LEN)
        return std::nullopt;
    return key;
}

// Creates the key file with O_EXCL so two processes starting together agree on
// one key: the loser reads the winner's file.
std::optional<Bytes> create_key_file(const std::filesystem::path &dir, const Bytes &key)
{
    std::error_code ec;
    // The error is dropped here because the open below fails too if the folder is not usable.
    std::filesystem::create_directories(dir, ec);
    const auto file = dir / KEY_FILE;
    // The mode is given at creation, so there is no moment at which other users could open the
    // file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // An existing file is kept even if it cannot be read as a key. The caller then gets
        // nothing, and a key that may protect earlier values is not overwritten.
        if (errno == EEXIST)
            return read_key_file(file);
        return std::nullopt;
    }
    const std::string text = b64_encode(key) + "\n";
    // The key must reach the disk before a value is protected with it, or a crash could leave that
    // value without its key.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // A partly written file has to go: O_EXCL would make later attempts read it and find no valid
    // key.
    if (!ok) {
        ::unlink(file.c_str());
        return std::nullopt;
    }
    return key;
}

// Guards both caches, and keeps two threads from each making a key of their own.
std::mutex key_mutex;
std::optional<Bytes> service_key_cache;
// Kept by folder, since callers pass the folder and each one can hold a different key.
std::map<std::filesystem::path, Bytes> file_key_cache;

// The key is empty unless the status is Found.
struct ServiceKey {
    secret_service::Lookup::Status status;
    Bytes key;
};

// The Secret Service's key, as far as this session can tell. Call with
// key_mutex held.
ServiceKey service_key()
{
    // Only a key that was found is cached, so a service that was unreachable or empty is asked
    // again on the next call.
    if (service_key_cache)
        return {secret_service::Lookup::Found, *service_key_cache};
    const secret_service::Lookup found = secret_service::lookup_key();
    if (found.status != secret_service::Lookup::Found)
        return {found.status, {}};
    auto decoded = b64_decode(found.value);
    if (!decoded || decoded->size() != KEY_LEN)
        return {secret_service::Lookup::Absent, {}}; // nothing can have been protected with it
    service_key_cache = *decoded;
    return {secret_service::Lookup::Found, *decoded};
}

// The key file's key, if there is one. Call with key_mutex held.
std::optional<Bytes> file_key(const std::filesystem::path &dir)
{
    if (auto it = file_key_cache.find(dir); it != file_key_cache.end())
        return it->second;
    auto key = read_key_file(dir / KEY_FILE);
    if (key)
        file_key_cache[dir] = *key;
    return key;
}

Bytes fresh_key()
{
    Bytes fresh(KEY_LEN);
    if (crypto().rand_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
        throw std::runtime_error("no random source for the settings key");
    return fresh;
}

std::string encrypt(std::string_view plain, const Bytes &key)
{
    // GCM loses its protection if a nonce repeats under the same key, so each value gets a new
    // random one, stored in front of the text for decrypt.
    Bytes nonce(NONCE_LEN);
    if (crypto().rand_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        throw std::runtime_error("no random source for the nonce");

    Bytes out(NONCE_LEN + plain.size() + TAG_LEN);
    std::memcpy(out.data(), nonce.data(), NONCE_LEN);
    EVP_CIPHER_CTX *ctx = crypto().ctx_new();
    int len = 0;
    // The encrypted text is as long as the plain text, so the tag goes right behind it. It can be
    // fetched only after the final step; && stops the chain at the first failure, and ctx_free
    // accepts null.
    bool ok = ctx && crypto().encrypt_init(ctx, crypto().aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1
              && crypto().encrypt_update(ctx, out.data() + NONCE_LEN, &len, reinterpret_cast<const unsigned char *>(plain.data()),
                                   static_cast<int>(plain.size())) == 1
              && crypto().encrypt_final(ctx, out.data() + NONCE_LEN + len, &len) == 1
              && crypto().ctx_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, out.data() + NONCE_LEN + plain.size()) == 1;
    crypto().ctx_free(ctx);
    if (!ok)
        throw std::runtime_error("encryption failed");
    return b64_encode(out);
}

// The plain text, or nothing when the key is not the one (the tag does not
// match) or the data is damaged.
std::optional<std::string> decrypt(const Bytes &data, const Bytes &key)
{
    // The caller must have checked that data holds at least 28 bytes; with fewer, this unsigned
    // subtraction would wrap to a huge length.
    const size_t text_len = data.size() - NONCE_LEN - TAG_LEN;
    std::string plain(text_len, '\0');
    EVP_CIPHER_CTX *ctx = crypto().ctx_new();
    int len = 0;
    Bytes tag(data.end() - TAG_LEN, data.end());
    // The final step compares the tag, so it must be set before. Until then plain holds unverified
    // bytes, which is why they are returned only if the whole chain succeeded.
    bool ok = ctx && crypto().decrypt_init(ctx, crypto().aes_256_gcm(), nullptr, key.data(), data.data()) == 1
              && crypto().decrypt_update(ctx, reinterpret_cast<unsigned char *>(plain.data()), &len, data.data() + NONCE_LEN,
                                   static_cast<int>(text_len)) == 1
              && crypto().ctx_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag.data()) == 1
              && crypto().decrypt_final(ctx, reinterpret_cast<unsigned char *>(plain.data()) + len, &len) == 1;
    crypto().ctx_free(ctx);
    if (!ok)
        return std::nullopt;
    return plain;
}

Reading with_key(const Bytes &data, const Bytes &key)
{
    auto plain = decrypt(data, key);
    return plain ? Reading{Reading::Plain, std::move(*plain)} : Reading{Reading::Unreadable, {}};
}

} // namespace

bool is_protected(std::string_view stored)
{
    // Only the marker is compared, so true does not promise that the value can be read. substr
    // stops at the end of a shorter text, which then compares unequal.
    return stored.substr(0, MARKER_V1.size()) == MARKER_V1 || stored.substr(0, MARKER_V2.size()) == MARKER_V2;
}

std::string protect(std::string_view plain, const std::filesystem::path &key_dir)
{
    std::lock_guard lock(key_mutex);
    // The Secret Service's key when the service answers (made there on first
    // use), else the key file's. A value protected before with the other key
    // keeps naming it, so nothing saved earlier is lost by this choice.
    ServiceKey service = service_key();
    // A key is made only when the service answered that it has none; an unreachable one may hold a
    // key already. If storing fails, the status stays Absent and the key file is used below.
    if (service.status == secret_service::Lookup::Absent) {
        Bytes fresh = fresh_key();
        if (secret_service::store_key(b64_encode(fresh))) {
            service_key_cache = fresh;
            service = {secret_service::Lookup::Found, fresh};
        }
    }
    if (service.status == secret_service::Lookup::Found)
        return std::string(MARKER_V2) + std::string(STORE_SECRET_SERVICE) + ":" + encrypt(plain, service.key);

    std::optional<Bytes> key = file_key(key_dir);
    if (!key) {
        // This may return a key another process has just written instead of the fresh one, so the
        // returned key is the one to cache and encrypt with.
        key = create_key_file(key_dir, fresh_key());
        if (!key)
            throw std::runtime_error("cannot keep the settings key in " + key_dir.string());
        file_key_cache[key_dir] = *key;
    }
    return std::string(MARKER_V2) + std::string(STORE_KEY_FILE) + ":" + encrypt(plain, *key);
}

Reading unprotect(std::string_view stored, const std::filesystem::path &key_dir)
{
    // Stays empty for a first-format value, which names no key; the tests on store below then let
    // both keys be tried. An empty Reading returned here means Unreadable.
    std::string_view store;
    std::string_view payload;
    if (stored.substr(0, MARKER_V2.size()) == MARKER_V2) {
        const std::string_view rest = stored.substr(MARKER_V2.size());
        const size_t colon = rest.find(':');
        if (colon == std::string_view::npos)
            return {};
        store = rest.substr(0, colon);
        payload = rest.substr(colon + 1);
        if (store != STORE_SECRET_SERVICE && store != STORE_KEY_FILE)
            return {};
    } else if (stored.substr(0, MARKER_V1.size()) == MARKER_V1) {
        payload = stored.substr(MARKER_V1.size());
    } else {
        return {};
    }
    auto data = b64_decode(payload);
    // 28 bytes is a nonce and a tag around an empty value, the shortest data that encrypt
    // produces.
    if (!data || data->size() < NONCE_LEN + TAG_LEN)
        return {};

    std::lock_guard lock(key_mutex);
    try {
        if (store != STORE_SECRET_SERVICE) {
            // A first-format value may be the key file's: that was tried first.
            if (auto key = file_key(key_dir)) {
                Reading r = with_key(*data, *key);
                // A value that names the key file ends here whatever the result. A first-format
                // one that failed goes on to the Secret Service's key, as the tag has shown that
                // this key does not fit.
                if (r.status == Reading::Plain || store == STORE_KEY_FILE)
                    return r;
            } else if (store == STORE_KEY_FILE) {
                return {};
            }
        }
        const ServiceKey service = service_key();
        // Told apart from Unreadable because the value may still be readable in a session that
        // reaches the service.
        if (service.status == secret_service::Lookup::Unreachable)
            return {Reading::KeyUnreachable, {}};
        if (service.status == secret_service::Lookup::Absent)
            return {};
        return with_key(*data, service.key);
    } catch (const std::exception &) {
        // A failure while loading a key or decrypting, such as an error thrown by a library call,
        // is reported as Unreadable.
        return {};
    }
}

void reset_cached_key()
{
    // Only the copies in memory go; the key file and the service keep theirs, so values protected
    // earlier can still be read.
    std::lock_guard lock(key_mutex);
    service_key_cache.reset();
    file_key_cache.clear();
}

} // namespace credential_protect
