#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

#include "tools/job_runner.h"

// Downloads one video (or only its audio) from a video site with yt-dlp, and
// reads a video's title, channel and length. yt-dlp is a Python package that
// lives in the component runtime's libs folder: installed there on first use
// and upgraded in place, and run as a child of that runtime, one run per
// attempt. When the site asks for a login or refuses the request, the
// cookies of the user's browsers are tried one browser after another.
namespace youtube_downloader {

// The downloader's name as the user reads it ("Atualizar yt-dlp").
inline constexpr const char *DOWNLOADER_NAME = "yt-dlp";

struct Format {
    QString label;     // what the drop-down shows
    QString mode;      // "video", "audio_m4a", "audio_webm"
    QString selector;  // yt-dlp's format selector
    QString merge;     // merged container, empty when nothing is merged
};
// In the drop-down's order.
const QVector<Format> &FORMATS();
// The format of a mode; throws KortavoError for an unknown one.
const Format &format_of(const QString &mode);

// Browsers whose cookies are tried, in order, after a try without cookies.
const QStringList &BROWSERS_FOR_COOKIES();

struct VideoInfo {
    QString title;
    QString uploader;
    double duration = 0; // seconds, 0 when unknown
    QString thumbnail;
};

// Whether the trimmed text is a link of the video site (scheme and a www, m
// or music label optional; domains from the youtube_domains setting).
bool is_youtube_url(const QString &text);

// The link made safe to hand to yt-dlp: trimmed, https:// added when it has
// no scheme; throws KortavoError when it is not an http(s) address.
QString checked_url(const QString &text);

// Whether a failure's text sends the attempts on to the next browser.
bool _is_retry_failure(const QString &error);
// The short Portuguese explanation of a failure's text.
QString _friendly_error(const QString &error);
// Whether a line of yt-dlp's output could carry cookies or tokens (request
// headers, traffic dumps, keys in addresses): such lines never reach youtube.log.
bool _is_sensitive_log_line(const QString &line);
// The status text of one of yt-dlp's download-progress reports ("Baixando...
// 50%" and the megabytes on a second line; "Download concluído,
// processando..." when a stream is finished); empty for other reports.
QString progress_text(const QJsonObject &report);
// The status text of a post-processing report ("Pós-processamento (Merger)...").
QString postprocess_text(const QJsonObject &report);

// Whether yt-dlp is in the libs folder (no runtime start).
bool is_installed();
// Installs yt-dlp when it is missing, each pip line going to `status`.
void ensure_installed(const std::function<void(const QString &)> &status);
// The version of the yt-dlp in use, empty when it cannot be read.
QString installed_version();
// Upgrades yt-dlp in place to its newest release (installs it when missing);
// throws KortavoError when pip fails or runs past 180 seconds.
void update(const std::function<void(const QString &)> &status = {});

// The folder yt-dlp is given to find FFmpeg in (a copy kept in the data
// folder's bin), empty when FFmpeg cannot be found or copied.
QString _get_ffmpeg_dir();

} // namespace youtube_downloader

class YouTubeDownloader {
public:
    using TextFn = std::function<void(const QString &)>;
    struct Callbacks {
        TextFn on_progress;                                              // may hold two lines
        std::function<void(const QString &title, double duration)> on_info;
        TextFn on_done;                                                  // the saved file's path
        TextFn on_error;                                                 // Portuguese message
    };

    YouTubeDownloader() = default;
    ~YouTubeDownloader();
    YouTubeDownloader(const YouTubeDownloader &) = delete;
    YouTubeDownloader &operator=(const YouTubeDownloader &) = delete;

    // Starts the download on a worker thread and returns at once; exactly one
    // of on_done / on_error ends it.
    void download(const QString &url, const QString &mode, const QString &output_dir, Callbacks callbacks);
    // Reads the video's information on a worker thread.
    void get_info(const QString &url, std::function<void(const youtube_downloader::VideoInfo &)> on_done,
                  TextFn on_error);
    // Stops the running download (yt-dlp and the FFmpeg it runs are killed);
    // it ends with on_error("Cancelado pelo usuário.").
    void cancel();
    void wait();
    bool busy() const;

private:
    JobRunner info_runner_;
    JobRunner download_runner_; // last: cancelled and joined first
};
