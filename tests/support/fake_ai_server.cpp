/*
 * Runs a Python script as a child process and talks to it in lines of JSON, commands on its stdin
 * and answers on its stdout. The constructor waits for a first line that holds the port, so a
 * constructed server can already give its URL. The calls that queue replies, change values or read
 * back requests and files all go through command(), which sends one line and waits for one answer.
 * Failures there and at the start are thrown as std::runtime_error.
 */
#include "support/fake_ai_server.h"

#include "support/test_tls.h"

#include "tools/config.h"
#include "tools/http.h"
#include "tools/settings_keys.h"

#include <QFile>

#include <cstdlib>
#include <stdexcept>

FakeAiServer::FakeAiServer(Transport transport)
    : dir_(std::make_unique<QTemporaryDir>()), transport_(transport)
{
    QStringList args{QString(KORTAVO_SOURCE_DIR) + "/tests/support/fake_ai_server.py"};
    if (transport == Transport::Https) {
        // The certificate files live in dir_, which lasts as long as this object. The CA variable
        // set below is process-wide, so the destructor clears it.
        const TestTls tls = make_test_tls(dir_->path());
        args << "--cert" << tls.cert << "--key" << tls.key;
        ::setenv(http::EXTRA_CA_ENV, ca_file().c_str(), 1);
    }
    // Stdout carries the JSON lines, so stderr must not be mixed into it.
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start("/usr/bin/python3", args);
    if (!process_.waitForStarted(10000))
        throw std::runtime_error("fake AI server did not start");
    // A read may bring only part of a line, so this waits until a whole one is there. The limit
    // applies to each wait, not to the sum.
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
    // A TLS client checks the host against the certificate, so the HTTPS URL uses a host name
    // instead of the address.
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
    // One server plays all four services, so they get the same base URL.
    const QString url = QString::fromStdString(base_url());
    config::set_value(settings::GEMINI_BASE_URL, url);
    config::set_value(settings::OPENAI_BASE_URL, url);
    config::set_value(settings::ANTHROPIC_BASE_URL, url);
    config::set_value(settings::KLING_BASE_URL, url);
}

nlohmann::json FakeAiServer::command(const nlohmann::json &cmd)
{
    // dump() without an indent escapes line breaks inside strings, so the newline added here is
    // the only one and marks the end of the command.
    process_.write(QByteArray::fromStdString(cmd.dump() + "\n"));
    process_.waitForBytesWritten(5000);
    while (!process_.canReadLine())
        if (!process_.waitForReadyRead(15000))
            throw std::runtime_error("fake AI server did not answer " + cmd.dump());
    auto answer = nlohmann::json::parse(process_.readLine().toStdString());
    // An answer without "ok" counts as a refusal.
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
    // "cmd" is written after the copy, so a key of that name in values cannot change the command.
    nlohmann::json cmd = values;
    cmd["cmd"] = "set";
    command(cmd);
}

nlohmann::json FakeAiServer::requests(const std::string &route)
{
    const auto all = command({{"cmd", "requests"}}).at("requests");
    if (route.empty())
        return all;
    // Starting from an explicit array makes "no match" an empty array rather than null.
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
