#pragma once

#include <QProcess>

#include <filesystem>
#include <string>

// The real kortavo-host, built beside the tests, serving a fresh data folder
// on a free loopback port, with one account made through its own
// "token create" command.
class VideoHost {
public:
    // `public_url`: the address its links name (a proxy in front); its own by default.
    explicit VideoHost(const std::filesystem::path &data_dir, const std::string &public_url = {});
    // Started with these arguments, which must serve `data_dir` on
    // 127.0.0.1 with "--port 0".
    VideoHost(const std::filesystem::path &data_dir, const QStringList &serve_args);
    ~VideoHost();
    VideoHost(const VideoHost &) = delete;
    VideoHost &operator=(const VideoHost &) = delete;

    // "http://127.0.0.1:PORT" + path.
    std::string url(const std::string &path = {}) const;
    int port() const { return port_; }
    const std::string &token() const { return token_; }
    const std::filesystem::path &data_dir() const { return data_dir_; }
    // Makes another account; returns its token.
    std::string create_token(const std::string &name) const;
    // What the server printed on stderr so far (its request log).
    QString log();

    // Stops it as systemd does (SIGTERM); true when it then ended cleanly.
    bool stop();

private:
    void start(const QStringList &args);

    std::filesystem::path data_dir_;
    QProcess process_;
    QString log_;
    int port_ = 0;
    std::string token_;
};

// The path of the built kortavo-host.
QString video_host_program();
