#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tools/error.h"

// Google's Gemini API over its public REST interface (v1beta): content
// generation and the Files API. Blocking; call it from a worker thread. The key
// travels in the x-goog-api-key header only and is masked in every error text.
namespace gemini {

// A file held by the service after upload_file; place it in contents with
// Part::from_file.
struct FileHandle {
    std::string name; // "files/<id>"
    std::string uri;
    std::string mime_type;
    std::string state; // "ACTIVE" once usable
};

// One part of a turn: text, inline bytes (sent as Base64) or an uploaded file.
struct Part {
    enum class Kind { Text, Inline, File };
    Kind kind = Kind::Text;
    std::string text;
    std::string mime_type;
    std::string data; // raw bytes of an inline part
    std::string file_uri;

    static Part from_text(std::string text);
    static Part from_bytes(std::string bytes, std::string mime_type);
    static Part from_file(const FileHandle &file);
    // Reads an image (reference picture) from disk; the MIME type follows the
    // file's contents. Throws KortavoError when it cannot be read.
    static Part from_image_file(const std::filesystem::path &path);
};

struct Content {
    std::string role; // "user" or "model"
    std::vector<Part> parts;
};

// What is sent: one user turn (a prompt, or a prompt mixed with files and
// inline bytes) or a conversation of turns.
struct Contents {
    std::vector<Content> turns;

    Contents() = default;
    Contents(std::string prompt);      // NOLINT: a plain prompt is the common case
    Contents(const char *prompt);      // NOLINT
    Contents(std::vector<Part> parts); // NOLINT: one user turn of several parts
    static Contents conversation(std::vector<Content> turns);
};

struct Settings {
    std::string system_instruction;
    std::vector<std::string> response_modalities; // e.g. {"AUDIO"}
    std::string voice_name;                       // prebuilt voice for speech
};

struct ReplyPart {
    std::string text;
    std::string mime_type;
    std::string data; // decoded inline bytes
};

struct Candidate {
    std::vector<ReplyPart> parts;
    std::string finish_reason;
};

struct Response {
    std::vector<Candidate> candidates;
    std::string block_reason; // set when the prompt itself was refused

    // The text parts of the first candidate joined; empty when there is none.
    std::string text() const;
    // The first part, over all candidates in order, with non-empty inline
    // data; nullptr when there is none.
    const ReplyPart *first_inline() const;
};

// A refusal by the service. what() reads "<code> <STATUS>. <message>" plus the
// retryDelay and error reason when the service gave them, so that the quota,
// credits and key classes are found by searching the text.
class ApiError : public KortavoError {
public:
    ApiError(long status, const std::string &message) : KortavoError(message), status_(status) {}
    long status() const { return status_; }

private:
    long status_;
};

class Client {
public:
    // The base address comes from the setting gemini_base_url unless given.
    explicit Client(std::string api_key, std::string base_url = {});

    Response generate_content(const std::string &model, const Contents &contents,
                              const Settings &settings = {}) const;

    // Uploads through the resumable protocol, then waits until the service
    // reports the file ACTIVE. Throws KortavoError on failure.
    FileHandle upload_file(const std::filesystem::path &path) const;

    // Removes an uploaded file from the service's store (it would otherwise
    // count against the user's storage for two days). Throws KortavoError.
    void delete_file(const FileHandle &file) const;

    // The longest one request may take (uploads and polls use the smaller of
    // this and their own limits).
    void set_timeout(int seconds) { timeout_s_ = seconds; }
    // How the wait for a processed upload sleeps (tests make it instant).
    void set_poll_sleeper(std::function<void(int ms)> sleeper) { sleeper_ = std::move(sleeper); }
    void set_poll_limit(int seconds) { poll_limit_s_ = seconds; }
    void set_upload_chunk_size(std::size_t bytes) { chunk_size_ = bytes; }

    const std::string &base_url() const { return base_url_; }

private:
    [[noreturn]] void fail(long status, const std::string &reason, const std::string &body) const;
    std::string key_;
    std::string base_url_;
    int timeout_s_ = 600;
    int poll_limit_s_ = 600;
    std::size_t chunk_size_ = 8 * 1024 * 1024;
    std::function<void(int ms)> sleeper_;
};

} // namespace gemini
