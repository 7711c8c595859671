#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/json_file.h"

// Kling's image-to-video API: one still becomes a short MP4 clip. Every
// request is signed with a JSON Web Token (HS256) made from the user's access
// key (the issuer) and secret key (the HMAC key); the secret itself never
// travels. Blocking: run it on a worker thread.
namespace video_gen {

inline constexpr const char *KLING_DEFAULT_MODEL = "kling-v1-6";
inline constexpr const char *KLING_DEFAULT_DURATION = "5";
inline constexpr int KLING_TOKEN_LIFETIME_S = 1800;
// The token is valid from a little before now: the service's clock may lag ours.
inline constexpr int KLING_TOKEN_LEEWAY_S = 5;
inline constexpr int KLING_POLL_INTERVAL_S = 6;
inline constexpr int KLING_MAX_POLLS = 120;
inline constexpr int KLING_REQUEST_TIMEOUT_S = 40;
inline constexpr int KLING_DOWNLOAD_TIMEOUT_S = 120;
inline constexpr std::size_t KLING_DOWNLOAD_CHUNK = 262144;
// Kling accepts up to 2,500 characters; a margin is kept.
inline constexpr int KLING_PROMPT_LIMIT = 2400;

// Sleeps between polls; the default waits on the running job's token (a
// cancel ends the wait with JobCancelled). Tests pass one that records.
using PollSleeper = std::function<void(int seconds)>;

// The API root, from the setting kling_base_url, without a trailing "/".
std::string _kling_base();

// URL-safe Base64 without the trailing "=".
std::string _b64url(const QByteArray &bytes);

// A token valid from `now` − 5 s to `now` + 1800 s (now: the current Unix time
// unless given), its header and claims serialised compactly in the order
// alg, typ / iss, exp, nbf.
std::string _kling_jwt(const QString &access_key, const QString &secret_key, std::optional<std::int64_t> now = {});

// One request to the API, returning the parsed reply. An error status throws
// KortavoError "Kling recusou (<status>). <first 300 characters of the body>".
nlohmann::json _kling_post(const std::string &path, const json_file::Json &payload, const std::string &token);
nlohmann::json _kling_get(const std::string &path, const std::string &token);

// task_result.videos[0].url of a task, or nothing.
std::optional<std::string> _kling_result_url(const nlohmann::json &task_data);

// Fetches `url` into `output` in 256 KiB pieces through a temporary file that
// replaces `output` only when complete (https only, plain http on loopback).
QString _download(const std::string &url, const QString &output);

// Animates the image with the motion prompt and downloads the clip to
// `output`; returns `output`. Progress: "Enviando cena pro Kling..." and then
// "Kling renderizando... (<s>s)" at each poll (every 6 s, at most 120).
QString kling_video(const QString &access_key, const QString &secret_key, const QString &image_path,
                    const QString &motion_prompt, const QString &output,
                    const QString &duration = KLING_DEFAULT_DURATION, const QString &model = KLING_DEFAULT_MODEL,
                    const std::function<void(const QString &line)> &progress = {},
                    const PollSleeper &sleeper = {});

} // namespace video_gen
