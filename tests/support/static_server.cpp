/*
 * Starts Python server scripts as child processes and learns the port from the first line each
 * prints, so a constructor returns only after its server has spoken. With TLS the certificates lie
 * in a temporary folder owned by the object, and http::EXTRA_CA_ENV is set for the process until
 * the destructor runs. The component helpers build a folder with another script, serve it and
 * write its address and digest into the settings, which nothing here resets.
 */
#include "support/static_server.h"

#include "support/test_tls.h"
#include "tools/config.h"
#include "tools/http.h"
#include "tools/settings_keys.h"

#include <QCryptographicHash>
#include <QFile>

#include <cstdlib>

#include <stdexcept>

namespace {

// Starts a server script and reads the port it prints first.
int start_server(QProcess &process, const QStringList &args)
{
    process.start("/usr/bin/python3", args);
    if (!process.waitForStarted(10000))
        throw std::runtime_error("test server did not start");
    // The 15 seconds apply to each wait, not to the whole loop; an exit of the script also ends
    // the wait and leads to the throw.
    while (!process.canReadLine())
        if (!process.waitForReadyRead(15000))
            throw std::runtime_error("test server gave no port: " + process.readAllStandardError().toStdString());
    // The port must stand alone on its line: toInt gives 0 for anything else.
    return process.readLine().trimmed().toInt();
}

} // namespace

StaticServer::StaticServer(const QString &script, const QStringList &args)
{
    port_ = start_server(process_, QStringList{QString(KORTAVO_SOURCE_DIR) + "/tests/support/" + script} + args);
}

StaticServer::StaticServer(const std::filesystem::path &dir, Mode mode, bool tls) : tls_(tls)
{
    QStringList args{QString(KORTAVO_SOURCE_DIR) + "/tests/support/static_server.py", QString::fromStdString(dir.string())};
    if (mode == Mode::NoLength)
        args << "--no-length";
    if (mode == Mode::Hang)
        args << "--hang";
    if (tls) {
        // A member, not a local: QTemporaryDir deletes its folder when destroyed, and the
        // certificate files have to last as long as the server.
        tls_dir_ = std::make_unique<QTemporaryDir>();
        const TestTls certs = make_test_tls(tls_dir_->path());
        args << "--cert" << certs.cert << "--key" << certs.key;
        ::setenv(http::EXTRA_CA_ENV, certs.ca.toLocal8Bit().constData(), 1);
    }
    port_ = start_server(process_, args);
}

StaticServer::~StaticServer()
{
    // Killed outright, so a server that hangs on purpose cannot delay the test; the script gets no
    // chance to clean up.
    process_.kill();
    process_.waitForFinished(3000);
    if (tls_)
        ::unsetenv(http::EXTRA_CA_ENV);
}

std::string StaticServer::url(const std::string &path) const
{
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/" + path;
}

std::filesystem::path component_fixture(const std::filesystem::path &dir, const QStringList &broken)
{
    QStringList args{QString(KORTAVO_SOURCE_DIR) + "/tests/support/component_fixture.py", QString::fromStdString(dir.string())};
    for (const QString &b : broken)
        args << "--broken" << b;
    QProcess p;
    p.start("/usr/bin/python3", args);
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        throw std::runtime_error("component fixture failed: " + p.readAllStandardError().toStdString());
    return dir;
}

std::unique_ptr<StaticServer> serve_components(const std::filesystem::path &fixture)
{
    // The server comes first because its port is part of the URLs below. The caller must keep the
    // returned pointer for as long as those settings are used.
    auto server = std::make_unique<StaticServer>(fixture);
    QFile archive(QString::fromStdString((fixture / "runtime.tar.gz").string()));
    archive.open(QIODevice::ReadOnly);
    config::set_value(settings::COMPONENT_RUNTIME_URL, QString::fromStdString(server->url("runtime.tar.gz")));
    // Computed from the same file that is served, so a rebuilt fixture needs no digest updated by
    // hand.
    config::set_value(settings::COMPONENT_RUNTIME_SHA256,
                      QCryptographicHash::hash(archive.readAll(), QCryptographicHash::Sha256).toHex());
    config::set_value(settings::COMPONENT_INDEX_URL, QString::fromStdString(server->url("simple")));
    return server;
}
