#pragma once

#include "support/static_server.h"

#include <QStringList>

#include <filesystem>

// The loopback video site of video_site.py: pages that yt-dlp's generic
// extractor reads (title, channel, duration), a plain MP4, a DASH manifest
// with separate video and m4a audio made by FFmpeg, a page behind a cookie
// (403 without it) and a slow file. The media are made by FFmpeg in `dir`.
class VideoSite : public StaticServer {
public:
    explicit VideoSite(const std::filesystem::path &dir);

    // "http://127.0.0.1:PORT/v/" + name
    QString page(const QString &name) const;
    // Every request so far, as "PATH<TAB>Cookie header".
    QStringList requests() const;
    // The domain the download screen must accept for these pages.
    QString domain() const;

private:
    std::filesystem::path dir_;
};

// Makes the running test's HOME one where the component runtime, the
// Whisper stand-in and the real yt-dlp are installed, as a first download
// would have left it: installed once (under a lock) into a cache in the build
// tree from the loopback package index, then linked (runtime) and copied
// (libs, so a test may upgrade it) into the HOME.
void install_downloader();

// The cached package index holding yt-dlp and the component stand-ins (with
// its runtime archive), for tests that install from it themselves.
std::filesystem::path downloader_index();

// A copy of that index in `dir` that also serves a newer yt-dlp release
// (the same code, announcing `version`).
std::filesystem::path newer_downloader_index(const std::filesystem::path &dir, const QString &version);

// The chromium-style cookie store of a browser under HOME (e.g.
// ~/.config/microsoft-edge/Default/Cookies for "edge") holding the cookie
// the protected page wants.
void write_browser_cookie(const QString &config_folder);
