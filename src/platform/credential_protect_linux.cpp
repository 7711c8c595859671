#include "platform/credential_protect.h"

#include "platform/secret_service.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace credential_protect {

namespace {

constexpr std::string_view MARKER = "kortavo-protegido:v1:";
constexpr size_t KEY_LEN = 32;
constexpr size_t NONCE_LEN = 12;
constexpr size_t TAG_LEN = 16;
constexpr const char *KEY_FILE = "credentials.key";

using Bytes = std::vector<unsigned char>;

std::string b64_encode(const Bytes &data)
{
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<Bytes> b64_decode(std::string_view text)
{
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    Bytes out(3 * text.size() / 4);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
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
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    std::string text(buf, static_cast<size_t>(n));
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
    std::filesystem::create_directories(dir, ec);
    const auto file = dir / KEY_FILE;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return read_key_file(file);
        return std::nullopt;
    }
    const std::string text = b64_encode(key) + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(file.c_str());
        return std::nullopt;
    }
    return key;
}

std::mutex key_mutex;
std::map<std::filesystem::path, Bytes> key_cache;

// The user's key: the key file if there is one, else the Secret Service's, else
// a new one kept in the Secret Service or, failing that, in the key file.
// `create` is false for reads, which must not invent a key they cannot use.
std::optional<Bytes> user_key(const std::filesystem::path &dir, bool create)
{
    std::lock_guard lock(key_mutex);
    if (auto it = key_cache.find(dir); it != key_cache.end())
        return it->second;

    std::optional<Bytes> key = read_key_file(dir / KEY_FILE);
    if (!key) {
        if (auto stored = secret_service::lookup_key()) {
            auto decoded = b64_decode(*stored);
            if (decoded && decoded->size() == KEY_LEN)
                key = decoded;
        }
    }
    if (!key && create) {
        Bytes fresh(KEY_LEN);
        if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
            throw std::runtime_error("no random source for the settings key");
        if (secret_service::store_key(b64_encode(fresh)))
            key = fresh;
        else
            key = create_key_file(dir, fresh);
        if (!key)
            throw std::runtime_error("cannot keep the settings key in " + dir.string());
    }
    if (key)
        key_cache[dir] = *key;
    return key;
}

} // namespace

bool is_protected(std::string_view stored)
{
    return stored.substr(0, MARKER.size()) == MARKER;
}

std::string protect(std::string_view plain, const std::filesystem::path &key_dir)
{
    const Bytes key = *user_key(key_dir, true);
    Bytes nonce(NONCE_LEN);
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        throw std::runtime_error("no random source for the nonce");

    Bytes out(NONCE_LEN + plain.size() + TAG_LEN);
    std::memcpy(out.data(), nonce.data(), NONCE_LEN);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1
              && EVP_EncryptUpdate(ctx, out.data() + NONCE_LEN, &len, reinterpret_cast<const unsigned char *>(plain.data()),
                                   static_cast<int>(plain.size())) == 1
              && EVP_EncryptFinal_ex(ctx, out.data() + NONCE_LEN + len, &len) == 1
              && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, out.data() + NONCE_LEN + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("encryption failed");
    return std::string(MARKER) + b64_encode(out);
}

std::optional<std::string> unprotect(std::string_view stored, const std::filesystem::path &key_dir)
{
    if (!is_protected(stored))
        return std::nullopt;
    auto data = b64_decode(stored.substr(MARKER.size()));
    if (!data || data->size() < NONCE_LEN + TAG_LEN)
        return std::nullopt;
    std::optional<Bytes> key;
    try {
        key = user_key(key_dir, false);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (!key)
        return std::nullopt;

    const size_t text_len = data->size() - NONCE_LEN - TAG_LEN;
    std::string plain(text_len, '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    Bytes tag(data->end() - TAG_LEN, data->end());
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), data->data()) == 1
              && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &len, data->data() + NONCE_LEN,
                                   static_cast<int>(text_len)) == 1
              && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag.data()) == 1
              && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(plain.data()) + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    return plain;
}

void reset_cached_key()
{
    std::lock_guard lock(key_mutex);
    key_cache.clear();
}

} // namespace credential_protect
