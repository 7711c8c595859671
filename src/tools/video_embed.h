#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// "Vídeo → Embed": puts a video on the user's kortavo-host server and gets
// back the page, the file and the iframe snippet. The server's address and
// the account token are settings (the token kept protected like the API
// keys); every call sends the token as "Authorization: Bearer" and never
// shows it. All calls block: run them on a worker thread.
namespace video_embed {

inline constexpr int MAX_MB = 500;
inline constexpr std::uint64_t MAX_BYTES = 500ull * 1048576ull;
inline constexpr int UPLOAD_TIMEOUT_S = 600; // per network operation: a stalled send fails after it
inline constexpr int REQUEST_TIMEOUT_S = 15;
inline constexpr const char *USER_AGENT = "VelunorTools/1.0";

// The extensions accepted by drag and drop (lower case, with the dot).
extern const QStringList VIDEO_EXTS;

// A video of the listing.
struct HostedVideo {
    QString slug;
    QString title; // may be empty
    std::optional<std::int64_t> size;
    QString created_at;
    QString embed;
    QString page;
};

// The server's base address without a trailing "/", from the settings.
// Throws KortavoError telling where to set it when it is empty.
std::string _base_url();

// The part's file name: "video" and the file's extension in lower case.
QString _part_file_name(const QString &path);

// Makes the web-friendly copy (H.264/AAC MP4, fast start) of `source` in the
// temporary work folder under a random name, so that no file of the user's
// is ever overwritten, and returns its path; the caller deletes it.
// `on_status` hears "Otimizando vídeo pra web (H.264)...". Throws
// KortavoError "Falha ao converter o vídeo: " + the end of FFmpeg's report.
QString optimize_for_web(const QString &source, const std::function<void(const QString &)> &on_status = {});

// Sends the file as one multipart part, streamed from disk, with the title
// in "X-Video-Title" (Base64 of UTF-8, empty for none). `on_progress` gets
// the fraction of the body sent (1 only after its last byte). Returns the
// server's reply object (ok, page, file, embed). A file over MAX_BYTES fails
// before any connection; a refusal fails with the server's own text.
nlohmann::json upload(const QString &path, const QString &title = {},
                      const std::function<void(double fraction)> &on_progress = {});

// The hosted videos, in the server's order.
std::vector<HostedVideo> list_videos();

// Deletes one hosted video; the slug is percent-encoded into the address.
void delete_video(const QString &slug);

} // namespace video_embed
