/*
 * Drives the HTTP layer against FakeAiServer, a local server whose replies are queued per route
 * and whose received requests can be read back. A typical test queues a reply, sends a request and
 * then checks the response or the kind of exception raised. A queued reply has to be in place
 * before the request it answers. Other tests need no server: the URL rules, masking and form
 * encoding are checked directly. The TLS test also changes an environment variable of the process
 * and restores it at its end.
 */
#include "tools/http.h"

#include "support/fake_ai_server.h"
#include "support/test_env.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The pattern the downloaded file is compared with: byte i holds i % 251, so byte 250 is 250 and
// byte 251 is 0 again. Since 65,536 % 251 is 25, the pattern does not line up with the download's
// chunks, and a lost, repeated or swapped chunk changes the bytes.
std::string expected_bytes(std::size_t size)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i % 251);
    return data;
}

// A complete chat request carrying the key the fake accepts. Callers adjust the copy they get,
// setting a shorter timeout, a cancel flag or a secret to mask, without affecting other tests.
http::Request openai_request(const FakeAiServer &fake)
{
    http::Request r;
    r.method = "POST";
    r.url = fake.base_url() + "/v1/chat/completions";
    r.headers = {{"Content-Type", "application/json"},
                 {"Authorization", std::string("Bearer ") + FakeAiServer::OPENAI_KEY}};
    r.body = json{{"model", "gpt-4o"}, {"messages", {{{"role", "user"}, {"content", "oi"}}}}}.dump();
    r.timeout_s = 20;
    return r;
}

} // namespace

TEST(HttpUrlRules, PlainHttpOnlyForLoopback)
{
    struct Case {
        const char *url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://api.openai.com/v1/chat/completions", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.4.5.6/x", true},
        {"http://localhost:9/x", true},
        {"http://[::1]:9/x", true},
        {"http://api.openai.com/v1/chat/completions", false},
        {"http://127.0.0.1.example.com/x", false},
        {"http://10.0.0.1/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        if (c.allowed)
            EXPECT_NO_THROW(http::check_url(c.url));
        else
            EXPECT_THROW(http::check_url(c.url), KortavoError);
    }
    // A refused address is refused before any connection is tried.
    http::Request r;
    r.url = "http://api.openai.com/v1/models";
    try {
        http::send(r);
        FAIL() << "plain http to a remote host was sent";
    } catch (const http::TransportError &) {
        FAIL() << "a connection was attempted";
    } catch (const KortavoError &e) {
        EXPECT_NE(std::string(e.what()).find("https://"), std::string::npos);
    }
}

TEST(HttpRedact, MasksEveryOccurrence)
{
    // A long key keeps its first four characters, so it can still be recognised in a message. The
    // four-character key is replaced entirely, because keeping four would reveal all of it. An
    // empty key must leave the text alone, although an empty string matches at every position.
    const std::string key = "AIzaSyD-secret-key-123456";
    const std::string text = http::redact("key " + key + " and again " + key + ".", key);
    EXPECT_EQ(text.find(key), std::string::npos);
    EXPECT_EQ(text, "key AIza… and again AIza….");
    EXPECT_EQ(http::redact("short sk-1 here", "sk-1"), "short … here");
    EXPECT_EQ(http::redact("nothing", ""), "nothing");
}

TEST(HttpSend, JsonRoundTripAndRecordedHeaders)
{
    FakeAiServer fake;
    fake.set({{"reply_text", "olá, mundo"}});
    const http::Response reply = http::send_checked(openai_request(fake));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.reason, "OK");
    EXPECT_NE(reply.header("content-type").find("application/json"), std::string::npos);
    const json body = json::parse(reply.body);
    EXPECT_EQ(body["choices"][0]["message"]["content"], "olá, mundo");
    // The fake keeps the requests it received by route. A single entry also shows that the call
    // was not repeated.
    const json seen = fake.requests("openai.chat");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["headers"]["authorization"], std::string("Bearer ") + FakeAiServer::OPENAI_KEY);
    EXPECT_EQ(seen[0]["body"]["model"], "gpt-4o");
}

TEST(HttpSend, ErrorStatusCarriesCodeWordAndServiceMessage)
{
    FakeAiServer fake;
    struct Case {
        std::string route;
        json reply;
        http::Request request;
        long status;
        std::vector<std::string> pieces;
    };
    http::Request gemini;
    gemini.method = "POST";
    gemini.url = fake.base_url() + "/v1beta/models/gemini-2.5-flash:generateContent";
    gemini.headers = {{"x-goog-api-key", FakeAiServer::GEMINI_KEY}, {"Content-Type", "application/json"}};
    gemini.body = R"({"contents":[{"role":"user","parts":[{"text":"oi"}]}]})";
    http::Request claude;
    claude.method = "POST";
    claude.url = fake.base_url() + "/v1/messages";
    claude.headers = {{"Content-Type", "application/json"}, {"x-api-key", "wrong"}, {"anthropic-version", "2023-06-01"}};
    claude.body = R"({"model":"claude-sonnet-4-6","max_tokens":5,"messages":[{"role":"user","content":"oi"}]})";

    // The first, second and fourth cases queue a reply for their route. The third leaves the route
    // empty: its wrong x-api-key makes the fake answer 401 by itself. The last reply is HTML and
    // not JSON, so the error is expected to quote the body itself where the others quote the
    // service's code and message.
    const std::vector<Case> cases = {
        {"gemini.generate", {{"preset", "gemini_quota"}, {"retry_delay", "26s"}}, gemini, 429,
         {"HTTP 429 Too Many Requests", "RESOURCE_EXHAUSTED", "You exceeded your current quota"}},
        {"openai.chat", {{"preset", "openai_server_error"}}, openai_request(fake), 500,
         {"HTTP 500 Internal Server Error", "server_error", "The server had an error"}},
        {"", json(), claude, 401, {"HTTP 401 Unauthorized", "authentication_error", "invalid x-api-key"}},
        {"openai.chat", {{"behaviour", "html"}, {"status", 502}}, openai_request(fake), 502,
         {"HTTP 502 Bad Gateway", "502 Bad Gateway</h1>"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request.url);
        if (!c.route.empty())
            fake.enqueue(c.route, c.reply);
        try {
            http::send_checked(c.request);
            ADD_FAILURE() << "no error";
        } catch (const http::StatusError &e) {
            // The status is checked as a number and the message by fragments, so the wording
            // around the fragments can change without breaking the test.
            EXPECT_EQ(e.status(), c.status);
            for (const std::string &piece : c.pieces)
                EXPECT_NE(std::string(e.what()).find(piece), std::string::npos) << e.what();
        }
    }
}

TEST(HttpSend, BrokenServersEndWithClearErrors)
{
    // Each failed transfer says what kind it was, and reads in Portuguese.
    FakeAiServer fake;
    struct Case {
        json reply;
        http::Failure kind;
    };
    // The server hangs for 30 seconds while the loop below allows only 1, so the first case ends
    // as a timeout. In the second the server closes the connection partway, which must be reported
    // as a reset and not as a short but successful reply.
    const Case cases[] = {
        {{{"behaviour", "hang"}, {"seconds", 30}}, http::Failure::Timeout},
        {{{"behaviour", "close_mid"}}, http::Failure::Reset},
    };
    // Sends a request that must fail and checks that the exception's own kind, failure_of and the
    // user's message all agree. The technical detail is kept apart from that message and must not
    // be empty.
    auto expect_failure = [](const http::Request &r, http::Failure kind) {
        try {
            http::send(r);
            ADD_FAILURE() << "no error";
        } catch (const http::TransportError &e) {
            EXPECT_EQ(e.kind(), kind) << e.detail();
            EXPECT_EQ(http::failure_of(e), kind);
            EXPECT_EQ(e.text(), error_text::network_message(kind));
            EXPECT_FALSE(e.detail().empty());
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        fake.enqueue("openai.chat", c.reply);
        http::Request r = openai_request(fake);
        r.timeout_s = 1;
        expect_failure(r, c.kind);
    }
    // Nobody listening: refused at once.
    http::Request closed;
    // A loopback address passes the plain http rule, so the failure really comes from the
    // connection.
    closed.url = "http://127.0.0.1:1/";
    expect_failure(closed, http::Failure::Refused);
    // A name that can never resolve: the .invalid domain is reserved.
    http::Request nohost;
    // This has to be https: plain http to a name that is not loopback would be refused by the URL
    // rule before any lookup took place.
    nohost.url = "https://nohost.invalid/";
    expect_failure(nohost, http::Failure::Dns);
    // The checks above compare the message with network_message itself, so one text is pinned
    // literally here.
    EXPECT_EQ(error_text::network_message(http::Failure::Dns),
              "Sem conexão com a internet (falha de DNS).\nVerifique sua rede e tente de novo.");
}

TEST(HttpSend, CancelAbandonsAHangingCall)
{
    FakeAiServer fake;
    fake.enqueue("openai.chat", {{"behaviour", "hang"}, {"seconds", 30}});
    // The flag is set after 300 ms, long before the 25-second timeout and the end of the 30-second
    // hang, so only the flag can explain a Cancelled exception. The flag is shared with the
    // canceller thread, which is joined before the flag goes out of scope.
    std::atomic<bool> cancel{false};
    http::Request r = openai_request(fake);
    r.timeout_s = 25;
    r.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    EXPECT_THROW(http::send(r), http::Cancelled);
    canceller.join();
}

TEST(HttpSend, MultipartFormCarriesFieldsAndFiles)
{
    FakeAiServer fake;
    const fs::path image = test_env::home() / "foto.png";
    // The length is given explicitly: 8 signature bytes and the 10 of "fake-bytes". The first byte
    // is not valid UTF-8 on its own, so treating the file as text could damage it.
    test_env::write_file(image, std::string("\x89PNG\r\n\x1a\nfake-bytes", 18));
    http::Request r;
    r.method = "POST";
    r.url = fake.base_url() + "/echo";
    // The first part carries its value inline, the second takes its content from a file. With no
    // file name given, the name sent is the file's own, foto.png.
    r.form = {{"prompt", "um gato", {}, {}, {}}, {"image[]", {}, image, {}, "image/png"}};
    const json echo = json::parse(http::send_checked(r).body);
    EXPECT_EQ(echo["method"], "POST");
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // header begins with this text. The boundary after it changes from call to call.
    EXPECT_EQ(echo["headers"]["content-type"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u);
    const QByteArray body = QByteArray::fromBase64(QByteArray::fromStdString(echo["body_b64"].get<std::string>()));
    EXPECT_TRUE(body.contains("name=\"prompt\"\r\n\r\num gato\r\n"));
    EXPECT_TRUE(body.contains("name=\"image[]\"; filename=\"foto.png\"\r\nContent-Type: image/png\r\n\r\n\x89PNG"));
}

TEST(HttpForm, NamesCannotLeaveTheirQuotes)
{
    // A quote would close the parameter early and a line break would start a
    // header of the part's own choosing.
    const std::vector<http::FormPart> form = {
        {"campo\"x", "valor", {}, {}, {}},
        {"image[]", "bytes", {}, "a\"b\r\nContent-Type: text/html.png", "image/png"},
    };
    // Quotes become %22 and line breaks are dropped, so the forged Content-Type stays inside the
    // file name as plain text. A part without a type gets no Content-Type line, and the closing
    // boundary ends in two extra dashes.
    EXPECT_EQ(http::encode_form(form, "b0undary"),
              "--b0undary\r\nContent-Disposition: form-data; name=\"campo%22x\"\r\n\r\nvalor\r\n"
              "--b0undary\r\nContent-Disposition: form-data; name=\"image[]\"; "
              "filename=\"a%22bContent-Type: text/html.png\"\r\nContent-Type: image/png\r\n\r\nbytes\r\n"
              "--b0undary--\r\n");
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(QString::fromStdString(http::new_boundary())).hasMatch());
    EXPECT_NE(http::new_boundary(), http::new_boundary());
}

TEST(HttpSend, BodyStreamedFromAFileRange)
{
    FakeAiServer fake;
    const fs::path file = test_env::home() / "dados.bin";
    test_env::write_file(file, "0123456789abcdefghij");
    http::Request r;
    r.method = "POST";
    r.url = fake.base_url() + "/echo";
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.body_file = file;
    // The range starts at index 5 and covers 10 bytes, indexes 5 to 14 of the 20, so "56789abcde"
    // must arrive and neither end of the file.
    r.body_offset = 5;
    r.body_length = 10;
    const json echo = json::parse(http::send_checked(r).body);
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(echo["body_b64"].get<std::string>())), "56789abcde");
}

TEST(HttpDownload, StreamsInChunksFollowingRedirects)
{
    FakeAiServer fake;
    const std::size_t size = 200000;
    // This address travels as the value of the redirect's query parameter, so it is
    // percent-encoded below to keep its own punctuation from being read as part of the outer
    // address.
    const std::string direct = fake.base_url() + "/download/" + std::to_string(size);
    // The folder "baixados" is not created here, so the download has to create it.
    const fs::path dest = test_env::home() / "baixados" / "modelo.bin";
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    http::DownloadOptions options;
    options.on_progress = [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); };
    http::download_file(fake.base_url() + "/redirect?to=" + QUrl::toPercentEncoding(QString::fromStdString(direct)).toStdString(),
                        dest, options);

    EXPECT_EQ(test_env::read_file(dest), expected_bytes(size));
    EXPECT_FALSE(fs::exists(dest.string() + ".part"));
    ASSERT_EQ(reports.size(), 4u); // 3 full chunks of 65,536 bytes and the rest
    EXPECT_EQ(reports[0].first, 65536);
    // Progress is cumulative: three chunks make 196,608 bytes and the remaining 3,392 bring the
    // last report to 200,000.
    EXPECT_EQ(reports.back().first, static_cast<std::int64_t>(size));
    EXPECT_EQ(reports.back().second, static_cast<std::int64_t>(size));
    const json seen = fake.requests("download");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["headers"]["user-agent"], "Kortavo");
}

TEST(HttpDownload, FailureOrCancelLeavesNoFile)
{
    FakeAiServer fake;
    const fs::path dest = test_env::home() / "modelo.bin";
    // Starting with a file already at the destination shows that a failed download neither
    // replaces nor deletes it.
    test_env::write_file(dest, "versão anterior");

    fake.enqueue("download", {{"status", 404}, {"body", {{"error", {{"message", "sumiu"}}}}}});
    try {
        http::download_file(fake.base_url() + "/download/1000", dest);
        FAIL() << "no error";
    } catch (const http::StatusError &e) {
        EXPECT_EQ(e.status(), 404);
    }
    EXPECT_EQ(test_env::read_file(dest), "versão anterior"); // the old file is untouched
    EXPECT_FALSE(fs::exists(dest.string() + ".part"));

    std::atomic<bool> cancel{false};
    http::DownloadOptions options;
    options.cancel = &cancel;
    // The flag is raised from the first progress report, so the cancel arrives once data is
    // flowing and a partial file would have to be cleaned up.
    options.on_progress = [&](std::int64_t, std::int64_t) { cancel = true; };
    EXPECT_THROW(http::download_file(fake.base_url() + "/download/1000000?slow=1", dest, options), http::Cancelled);
    EXPECT_EQ(test_env::read_file(dest), "versão anterior");
    EXPECT_FALSE(fs::exists(dest.string() + ".part"));
}

TEST(HttpTls, TrustsTheTestCaOnlyWhenGiven)
{
    // The same request is sent twice in one process and only the environment variable changes in
    // between, so the extra CA must be looked up for each call and not remembered from the first.
    FakeAiServer fake(FakeAiServer::Transport::Https);
    ASSERT_EQ(fake.base_url().rfind("https://localhost:", 0), 0u);
    EXPECT_EQ(http::send_checked(openai_request(fake)).status, 200);

    // Without the extra CA the same server fails verification.
    ::unsetenv(http::EXTRA_CA_ENV);
    try {
        http::send(openai_request(fake));
        FAIL() << "an untrusted certificate was accepted";
    } catch (const http::TransportError &e) {
        EXPECT_EQ(e.kind(), http::Failure::Tls) << e.detail();
    }
    ::setenv(http::EXTRA_CA_ENV, fake.ca_file().c_str(), 1);
}

TEST(HttpSend, TheCallsSecretIsMaskedInItsErrors)
{
    FakeAiServer fake;
    const std::string secret = FakeAiServer::OPENAI_KEY;
    // The service repeats the key inside its own error message, a path by which it could reach the
    // screen or a log. Only the key may disappear: the rest of the message must survive.
    fake.enqueue("openai.chat", {{"status", 403}, {"body", {{"error", {{"message", "key " + secret + " is blocked"}}}}}});
    http::Request r = openai_request(fake);
    r.secret = secret;
    try {
        http::send_checked(r);
        FAIL() << "no error";
    } catch (const http::StatusError &e) {
        EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("is blocked"), std::string::npos) << e.what();
    }
}
