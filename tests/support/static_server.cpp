#include "support/static_server.h"

#include "support/test_tls.h"
#include "tools/http.h"

#include <cstdlib>

#include <stdexcept>

StaticServer::StaticServer(const std::filesystem::path &dir, Mode mode, bool tls) : tls_(tls)
{
    QStringList args{QString(KORTAVO_SOURCE_DIR) + "/tests/support/static_server.py", QString::fromStdString(dir.string())};
    if (mode == Mode::NoLength)
        args << "--no-length";
    if (mode == Mode::Hang)
        args << "--hang";
    if (tls) {
        tls_dir_ = std::make_unique<QTemporaryDir>();
        const TestTls certs = make_test_tls(tls_dir_->path());
        args << "--cert" << certs.cert << "--key" << certs.key;
        ::setenv(http::EXTRA_CA_ENV, certs.ca.toLocal8Bit().constData(), 1);
    }
    process_.start("/usr/bin/python3", args);
    if (!process_.waitForStarted(10000))
        throw std::runtime_error("static server did not start");
    while (!process_.canReadLine())
        if (!process_.waitForReadyRead(15000))
            throw std::runtime_error("static server gave no port: " + process_.readAllStandardError().toStdString());
    port_ = process_.readLine().trimmed().toInt();
}

StaticServer::~StaticServer()
{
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
