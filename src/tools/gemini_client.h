#pragma once

#include <QString>

#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/gemini_service.h"

// One-shot Gemini generation for the tools: the model fallback chain, the quota
// wait-and-retry rule, file upload, and short Portuguese texts for raw Gemini
// errors. Blocking; call it from a worker thread.
namespace gemini_client {

inline constexpr std::array<const char *, 4> MODELS_FALLBACK = {
    "gemini-2.5-flash",
    "gemini-2.0-flash",
    "gemini-2.5-flash-lite",
    "gemini-2.0-flash-lite",
};

// The longest a single quota wait lasts, whatever the service suggests.
inline constexpr int MAX_QUOTA_WAIT_S = 30;
// The wait when the service suggests none (or zero).
inline constexpr int DEFAULT_QUOTA_WAIT_S = 8;

using Progress = std::function<void(const QString &line)>;

// How a call walks the model fallback chain. Every Gemini caller (one-shot
// generation, chat, transcription) goes through with_fallback and differs
// only in these values: a credits failure always stops at once, a quota
// failure moves on (after an optional capped wait and retry), and anything
// else fails at once.
struct CallPolicy {
    int attempts_per_model = 2;
    // A quota failure on a model's first attempt waits before the retry.
    bool wait_on_quota = true;
    // The line reported before each attempt, given the model's display name.
    std::function<QString(const QString &display)> attempt_text;
    // The line reported before a quota wait, given the suggested delay.
    std::function<QString(int delay_s)> wait_text;
    // The suggested delay of a quota failure, before the cap.
    std::function<int(const QString &error_text)> retry_delay;
    // The failure when no attempt was made at all, or when no model gave an
    // accepted reply and none failed.
    QString nothing_tried;
    // The models to walk, in order; empty means MODELS_FALLBACK.
    std::vector<std::string> models;
    // A failure that is neither quota nor credits moves on to the next model
    // (and is remembered as the last error) instead of failing at once.
    bool other_errors_move_on = false;
    // A reply this rejects (an image call answered without an image) moves on
    // to the next model without counting as an error.
    std::function<bool(const gemini::Response &response)> accept;
};

// The policy of generate.
CallPolicy generate_policy();

// Sleeps for the given seconds; the real one blocks the calling thread, tests
// pass one that records the wait.
using Sleeper = std::function<void(int seconds)>;

// Runs `attempt` with each model of MODELS_FALLBACK under `policy` and returns
// its first result. Waits go through `sleeper`, or else are interruptible
// waits on the running job's token (a cancel ends them with JobCancelled).
gemini::Response with_fallback(const CallPolicy &policy,
                               const std::function<gemini::Response(const std::string &model)> &attempt,
                               const std::function<void(const QString &line)> &progress = {},
                               const Sleeper &sleeper = {});

// "gemini-2.5-flash" -> "Gemini 2.5-flash", as shown in progress texts.
QString display_name(const QString &model);

// Generates with each model of MODELS_FALLBACK in turn and returns the reply
// text trimmed (empty when the model gave none). Throws KortavoError.
QString generate(const QString &api_key, const gemini::Contents &contents, const Progress &progress = {},
                 const Sleeper &sleeper = {});

// The reply's text, trimmed. A refused prompt (promptFeedback.blockReason),
// or an answer cut off for a safety, recitation or similar reason before any
// text, is a KortavoError naming the reason: it must never pass for an empty
// answer. An answer that simply ended empty returns "".
QString reply_text(const gemini::Response &response);

// Uploads a file to the Gemini file store and waits until it is usable. No
// retry; failures propagate.
gemini::FileHandle upload_file(const QString &api_key, const std::filesystem::path &path);

// A short Portuguese message for a raw Gemini error (its own text when no rule
// matches).
QString friendly_error(const QString &error_text);
QString friendly_error(const std::exception &error);

// Quota or credits exhausted: callers fall back to local work on these.
bool is_quota_error(const QString &error_text);
bool is_quota_error(const std::exception &error);

// Credits of a prepaid account used up: never worth a retry.
bool is_credits_error(const QString &error_text);

// The retry delay, in whole seconds, that the service suggested in the text.
std::optional<int> _extract_retry_delay(const QString &error_text);

} // namespace gemini_client
