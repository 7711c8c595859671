#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <QString>

#include <filesystem>
#include <memory>
#include <string>

// A folder served over plain HTTP on 127.0.0.1 by static_server.py (the
// system Python), for the tests of downloads and package installs.
class StaticServer {
public:
    enum class Mode { Normal, NoLength, Hang };
    // With `tls`, serves HTTPS on https://localhost:PORT with a test CA that
    // http::EXTRA_CA_ENV makes trusted for this process.
    explicit StaticServer(const std::filesystem::path &dir, Mode mode = Mode::Normal, bool tls = false);
    ~StaticServer();
    StaticServer(const StaticServer &) = delete;
    StaticServer &operator=(const StaticServer &) = delete;

    std::string url(const std::string &path = {}) const; // "http://127.0.0.1:PORT/" + path (https://localhost with TLS)

protected:
    // Runs another server script of tests/support (one that prints its port
    // on stdout first) under the system Python.
    StaticServer(const QString &script, const QStringList &args);

private:
    QProcess process_;
    int port_ = 0;
    bool tls_ = false;
    std::unique_ptr<QTemporaryDir> tls_dir_;
};

// The runtime archive and package index of the optional components, built
// offline by component_fixture.py (once per folder). `broken` modules are
// packaged so that importing them fails.
std::filesystem::path component_fixture(const std::filesystem::path &dir, const QStringList &broken = {});

// Serves such a folder and points the component settings (runtime address
// and digest, package index) of the current HOME at it.
std::unique_ptr<StaticServer> serve_components(const std::filesystem::path &fixture);
