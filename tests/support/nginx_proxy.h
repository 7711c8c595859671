#pragma once

#include <QProcess>
#include <QString>

#include <filesystem>
#include <string>

// The real nginx (Debian's) in front of a kortavo-host, configured from the
// sample site configuration in the repository with its addresses, paths and
// certificate replaced by the test's: HTTPS on https://localhost:PORT with a
// test CA that http::EXTRA_CA_ENV makes trusted for this process. Under
// /down/ it proxies to a port where nothing listens, so nginx answers with
// its own 502 page.
class NginxProxy {
public:
    // Listens on `port` (see free_loopback_port), so that the server behind
    // can be told its public address before nginx starts.
    NginxProxy(const std::filesystem::path &work_dir, int port, int upstream_port,
               const std::filesystem::path &data_dir);
    ~NginxProxy();
    NginxProxy(const NginxProxy &) = delete;
    NginxProxy &operator=(const NginxProxy &) = delete;

    std::string url(const std::string &path = {}) const; // "https://localhost:PORT" + path

private:
    QProcess process_;
    std::filesystem::path dir_;
    int port_ = 0;
};

// A loopback port nothing listens on at the moment.
int free_loopback_port();

// True when the nginx program is installed.
bool nginx_available();
