#include "support/fake_ai_server.h"

#include "tools/config.h"
#include "tools/http.h"
#include "tools/settings_keys.h"

#include <QFile>

#include <cstdlib>
#include <stdexcept>

namespace {

void run_openssl(const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start("openssl", args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + p.readAllStandardError().toStdString());
}

} // namespace

FakeAiServer::FakeAiServer(Transport transport)
    : dir_(std::make_unique<QTemporaryDir>()), transport_(transport)
{
    QStringList args{QString(KORTAVO_SOURCE_DIR) + "/tests/support/fake_ai_server.py"};
    if (transport == Transport::Https) {
        const QString d = dir_->path();
        {
            QFile ext(d + "/ext.cnf");
            ext.open(QIODevice::WriteOnly);
            ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        }
        const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        run_openssl(QStringList{"req", "-x509"} + ec +
                        QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Kortavo Test CA"},
                    d);
        run_openssl(QStringList{"req"} + ec +
                        QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"},
                    d);
        run_openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                     "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"},
                    d);
        args << "--cert" << d + "/server.pem" << "--key" << d + "/server.key";
        ::setenv(http::EXTRA_CA_ENV, ca_file().c_str(), 1);
    }
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start("/usr/bin/python3", args);
    if (!process_.waitForStarted(10000))
        throw std::runtime_error("fake AI server did not start");
    while (!process_.canReadLine())
        if (!process_.waitForReadyRead(15000))
            throw std::runtime_error("fake AI server gave no port: " + process_.readAllStandardError().toStdString());
    const auto hello = nlohmann::json::parse(process_.readLine().toStdString());
    port_ = hello.at("port").get<int>();
}

FakeAiServer::~FakeAiServer()
{
    process_.closeWriteChannel(); // EOF ends the fake
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(2000);
    }
    if (transport_ == Transport::Https)
        ::unsetenv(http::EXTRA_CA_ENV);
}

std::string FakeAiServer::base_url() const
{
    if (transport_ == Transport::Https)
        return "https://localhost:" + std::to_string(port_);
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeAiServer::ca_file() const
{
    return (dir_->path() + "/ca.pem").toStdString();
}

void FakeAiServer::use_in_settings() const
{
    const QString url = QString::fromStdString(base_url());
    config::set_value(settings::GEMINI_BASE_URL, url);
    config::set_value(settings::OPENAI_BASE_URL, url);
    config::set_value(settings::ANTHROPIC_BASE_URL, url);
}

nlohmann::json FakeAiServer::command(const nlohmann::json &cmd)
{
    process_.write(QByteArray::fromStdString(cmd.dump() + "\n"));
    process_.waitForBytesWritten(5000);
    while (!process_.canReadLine())
        if (!process_.waitForReadyRead(15000))
            throw std::runtime_error("fake AI server did not answer " + cmd.dump());
    auto answer = nlohmann::json::parse(process_.readLine().toStdString());
    if (!answer.value("ok", false))
        throw std::runtime_error("fake AI server refused " + cmd.dump() + ": " + answer.dump());
    return answer;
}

void FakeAiServer::enqueue(const std::string &route, const nlohmann::json &reply, const std::string &model)
{
    nlohmann::json cmd = {{"cmd", "enqueue"}, {"route", route}, {"reply", reply}};
    if (!model.empty())
        cmd["model"] = model;
    command(cmd);
}

void FakeAiServer::set(const nlohmann::json &values)
{
    nlohmann::json cmd = values;
    cmd["cmd"] = "set";
    command(cmd);
}

nlohmann::json FakeAiServer::requests(const std::string &route)
{
    const auto all = command({{"cmd", "requests"}}).at("requests");
    if (route.empty())
        return all;
    nlohmann::json picked = nlohmann::json::array();
    for (const auto &r : all)
        if (r.at("route") == route)
            picked.push_back(r);
    return picked;
}

nlohmann::json FakeAiServer::files()
{
    return command({{"cmd", "files"}}).at("files");
}
