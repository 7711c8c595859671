#pragma once

#include <QProcess>
#include <QString>

#include <filesystem>
#include <string>

// A folder served over plain HTTP on 127.0.0.1 by static_server.py (the
// system Python), for the tests of downloads and package installs.
class StaticServer {
public:
    explicit StaticServer(const std::filesystem::path &dir, bool no_length = false);
    ~StaticServer();
    StaticServer(const StaticServer &) = delete;
    StaticServer &operator=(const StaticServer &) = delete;

    std::string url(const std::string &path = {}) const; // "http://127.0.0.1:PORT/" + path

private:
    QProcess process_;
    int port_ = 0;
};

// The runtime archive and package index of the optional components, built
// offline by component_fixture.py (once per folder). `broken` modules are
// packaged so that importing them fails.
std::filesystem::path component_fixture(const std::filesystem::path &dir, const QStringList &broken = {});
