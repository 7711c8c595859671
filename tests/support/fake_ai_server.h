#pragma once

#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

// The loopback Gemini/OpenAI/Anthropic stand-in (fake_ai_server.py), run with
// the system Python on a free port, over plain HTTP or HTTPS with a test CA
// made by openssl. Scripted replies and the recorded requests go through its
// stdin/stdout control channel.
class FakeAiServer {
public:
    enum class Transport { Http, Https };
    explicit FakeAiServer(Transport transport = Transport::Http);
    ~FakeAiServer();
    FakeAiServer(const FakeAiServer &) = delete;
    FakeAiServer &operator=(const FakeAiServer &) = delete;

    // The keys the fake accepts by default.
    static constexpr const char *GEMINI_KEY = "AIzaTestKey-gemini-0123456789";
    static constexpr const char *OPENAI_KEY = "sk-test-openai-0123456789abcdef";
    static constexpr const char *ANTHROPIC_KEY = "sk-ant-test-0123456789abcdef";
    static constexpr const char *KLING_ACCESS_KEY = "ak-test-kling-0123456789";
    static constexpr const char *KLING_SECRET_KEY = "sk-test-kling-secret-0123456789abcdef";

    std::string base_url() const;
    // Points the base-address settings (Gemini, OpenAI, Anthropic, Kling) of
    // the current HOME at the fake.
    void use_in_settings() const;
    // The PEM file of the test CA (HTTPS only); trusted through
    // http::EXTRA_CA_ENV, which this sets for the test process.
    std::string ca_file() const;

    nlohmann::json command(const nlohmann::json &cmd);
    void enqueue(const std::string &route, const nlohmann::json &reply, const std::string &model = {});
    void set(const nlohmann::json &values);
    // Requests recorded so far, optionally only those of one route.
    nlohmann::json requests(const std::string &route = {});
    nlohmann::json files();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QProcess process_;
    int port_ = 0;
    Transport transport_;
};
