/*
 * Tests the chat client against a fake server that records requests and can be told how to reply.
 * The fixture points the settings at the fake, and its complete() turns a thrown KortavoError into
 * the error member, so a test can check answer, progress lines and error text after one call.
 * Tests queue or set replies first, make the call, then read the recorded requests. The last test
 * sends raw requests to check the fake's own strictness.
 */
#include "tools/ai_chat.h"

#include "tools/http.h"

#include "support/fake_ai_server.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using nlohmann::json;
using ai_chat::Message;

namespace {

const ai_chat::Keys KEYS = {
    {"gemini", FakeAiServer::GEMINI_KEY},
    {"openai", FakeAiServer::OPENAI_KEY},
    {"anthropic", FakeAiServer::ANTHROPIC_KEY},
};

// Two system messages, one of them in the middle, show how each provider gathers or keeps them.
// The fake's standard answer repeats the last user text, hence the "E do Peru?" in the expected
// answers.
const std::vector<Message> CONVERSATION = {
    {"system", "Você é um assistente."},
    {"user", "Qual a capital do Brasil?"},
    {"assistant", "Brasília."},
    {"system", "Responda em uma frase."},
    {"user", "E do Peru?"},
};

class AiChatTest : public ::testing::Test {
protected:
    void SetUp() override { fake.use_in_settings(); }

    QString complete(const QString &provider, const std::vector<Message> &messages = CONVERSATION,
                     const ai_chat::Keys &keys = KEYS, int max_tokens = ai_chat::DEFAULT_MAX_TOKENS)
    {
        // Only the error is cleared. Progress lines pile up over the calls of a test, so compare
        // them after the first call.
        error.clear();
        try {
            return ai_chat::complete(
                provider, keys, messages, [this](const QString &line) { progress << line; }, max_tokens);
        } catch (const KortavoError &e) {
            // The empty result alone does not tell a failure from an empty answer; check the error
            // too. Exceptions of other types pass through and fail the test.
            error = QString::fromUtf8(e.what());
            return {};
        }
    }

    FakeAiServer fake;
    QStringList progress;
    QString error;
};

// What the code between construction and finish() writes to stderr, which is
// the program's log.
class StderrCapture {
public:
    // Keeps a duplicate of the real stderr, which finish() needs to put it back.
    StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO))
    {
        // Text buffered before the switch still goes to the real stderr and stays out of the
        // capture.
        std::fflush(stderr);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        // Restores stderr when a test leaves early, without having called finish().
        if (file_)
            finish();
    }
    // Puts stderr back and returns the captured text. Call it once at most: it closes both the
    // saved descriptor and the file.
    std::string finish()
    {
        // Must come before the switch back, or buffered text would go to the real stderr and be
        // missing here.
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::string text;
        // Writing left the shared file position at the end, so reading has to go back to the
        // start.
        std::rewind(file_);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
            text.append(buf, n);
        std::fclose(file_);
        // Tells the destructor that there is nothing left to restore.
        file_ = nullptr;
        return text;
    }

private:
    std::FILE *file_;
    int saved_;
};

} // namespace

// The provider's name is matched without regard to case, and an unknown or empty name falls back
// to Gemini.
TEST_F(AiChatTest, ProviderChoice)
{
    struct Case {
        const char *provider;
        const char *route;
        const char *answer_prefix;
    };
    const Case cases[] = {
        {"claude", "anthropic.messages", "Claude falso"}, {"Claude", "anthropic.messages", "Claude falso"},
        {"CLAUDE", "anthropic.messages", "Claude falso"}, {"openai", "openai.chat", "ChatGPT falso"},
        {"OpenAI", "openai.chat", "ChatGPT falso"},       {"gemini", "gemini.generate", "Gemini falso"},
        {"mistral", "gemini.generate", "Gemini falso"},   {"", "gemini.generate", "Gemini falso"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.provider);
        // Clears the recorded requests, so that the count of one below holds for each case.
        fake.command({{"cmd", "reset"}});
        const QString answer = complete(c.provider);
        EXPECT_EQ(answer, QString(c.answer_prefix) + ": E do Peru?") << error.toStdString();
        // Asked for without a route, so a stray call to another service would be counted too.
        const json all = fake.requests();
        // An ASSERT, because the next line reads the first element.
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0]["route"], c.route);
    }
}

TEST_F(AiChatTest, ClaudeRequestShape)
{
    std::vector<Message> messages = CONVERSATION;
    // A role the service does not take. The expected messages below lack it, so the client must
    // leave it out.
    messages.push_back({"tool", "dropped"});
    EXPECT_EQ(complete("claude", messages, KEYS, 321), "Claude falso: E do Peru?");
    EXPECT_EQ(progress, QStringList{"Pensando com Claude..."});
    const json r = fake.requests("anthropic.messages").at(0);
    EXPECT_EQ(r["headers"]["x-api-key"], FakeAiServer::ANTHROPIC_KEY);
    EXPECT_EQ(r["headers"]["anthropic-version"], "2023-06-01");
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_EQ(r["body"]["model"], "claude-sonnet-4-6");
    EXPECT_EQ(r["body"]["max_tokens"], 321);
    // Both system messages move out of the conversation and are joined by a line break, in their
    // order.
    EXPECT_EQ(r["body"]["system"], "Você é um assistente.\nResponda em uma frase.");
    EXPECT_EQ(r["body"]["messages"], json::parse(R"([
        {"role": "user", "content": "Qual a capital do Brasil?"},
        {"role": "assistant", "content": "Brasília."},
        {"role": "user", "content": "E do Peru?"}])"));
}

TEST_F(AiChatTest, ClaudeWithOnlySystemMessagesSendsAnEmptyConversation)
{
    // The request is still sent with an empty list; the refusal comes from the fake, not from a
    // check in the client.
    complete("claude", {{"system", "Só instruções."}});
    const json r = fake.requests("anthropic.messages").at(0);
    EXPECT_EQ(r["body"]["messages"], json::array());
    EXPECT_EQ(r["body"]["system"], "Só instruções.");
    // The service refuses an empty conversation, and says so.
    EXPECT_EQ(error, "Claude recusou (400). Verifique a chave/créditos da Anthropic.");

    // No system text: no system member at all.
    complete("claude", {{"user", "oi"}});
    // Index 1 is the second call of this test, as the fake was not reset in between.
    EXPECT_FALSE(fake.requests("anthropic.messages").at(1)["body"].contains("system"));
}

// Text blocks are joined first and only the ends of the whole are trimmed: "  Lima" and " é a
// capital. " give "Lima é a capital.", with the inner space kept. Blocks of another type are
// skipped, so A, a tool call and B give "AB".
TEST_F(AiChatTest, ClaudeReplyBlocksAreJoinedWithNothingBetween)
{
    struct Case {
        json blocks;
        const char *expected;
    };
    const Case cases[] = {
        {json::parse(R"([{"type":"text","text":"  Lima"},{"type":"text","text":" é a capital. "}])"),
         "Lima é a capital."},
        {json::parse(R"([{"type":"text","text":"A"},{"type":"tool_use","id":"t","name":"x","input":{}},)"
                     R"({"type":"text","text":"B"}])"),
         "AB"},
        {json::array(), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        fake.set({{"anthropic_blocks", c.blocks}});
        EXPECT_EQ(complete("claude"), c.expected) << error.toStdString();
    }
    // A reply without any content member gives empty text.
    fake.enqueue("anthropic.messages", {{"status", 200}, {"body", {{"type", "message"}, {"role", "assistant"}}}});
    EXPECT_EQ(complete("claude"), "");
    // Shows that the empty text is an accepted answer, since complete() also returns empty text
    // after an error.
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(AiChatTest, OpenAiRequestShape)
{
    // The spaces and the line break around the text must be gone from the answer.
    fake.set({{"reply_text", "  Lima.\n"}});
    EXPECT_EQ(complete("openai", CONVERSATION, KEYS, 777), "Lima.");
    EXPECT_EQ(progress, QStringList{"Pensando com ChatGPT..."});
    const json r = fake.requests("openai.chat").at(0);
    EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + FakeAiServer::OPENAI_KEY);
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_EQ(r["body"]["model"], "gpt-4o");
    EXPECT_EQ(r["body"]["temperature"], 0.5);
    EXPECT_EQ(r["body"]["max_tokens"], 777);
    // Unlike the Claude request, the system messages stay in the list. The size is asserted first
    // because the loop indexes by it.
    ASSERT_EQ(r["body"]["messages"].size(), CONVERSATION.size()); // system messages included, in order
    for (std::size_t i = 0; i < CONVERSATION.size(); ++i) {
        EXPECT_EQ(r["body"]["messages"][i]["role"], CONVERSATION[i].role.toStdString());
        EXPECT_EQ(r["body"]["messages"][i]["content"], CONVERSATION[i].content.toStdString());
    }
}

// Gemini calls the assistant's role "model", and the system texts travel apart from the turns,
// joined by a line break. With no system text the member is left out altogether.
TEST_F(AiChatTest, GeminiTurnsAndSystemInstruction)
{
    EXPECT_EQ(complete("gemini"), "Gemini falso: E do Peru?");
    EXPECT_EQ(progress, QStringList{"Pensando com Gemini 2.5-flash..."});
    const json body = fake.requests("gemini.generate").at(0)["body"];
    EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], "Você é um assistente.\nResponda em uma frase.");
    EXPECT_EQ(body["contents"], json::parse(R"([
        {"role": "user", "parts": [{"text": "Qual a capital do Brasil?"}]},
        {"role": "model", "parts": [{"text": "Brasília."}]},
        {"role": "user", "parts": [{"text": "E do Peru?"}]}])"));

    complete("gemini", {{"user", "oi"}});
    EXPECT_FALSE(fake.requests("gemini.generate").at(1)["body"].contains("systemInstruction"));
}

TEST_F(AiChatTest, GeminiQuotaGoesStraightToTheNextModel)
{
    // Each queued reply is tied to one model, so it answers only when that model is asked.
    fake.enqueue("gemini.generate", {{"preset", "gemini_quota"}, {"retry_delay", "20s"}}, "gemini-2.5-flash");
    fake.enqueue("gemini.generate", {{"preset", "gemini_quota"}}, "gemini-2.0-flash");
    fake.set({{"reply_text", "ok"}});
    EXPECT_EQ(complete("gemini"), "ok");
    // Each model appears once, so a quota refusal leads to the next model without a second try,
    // even when the reply names a retry delay.
    EXPECT_EQ(progress, QStringList({"Pensando com Gemini 2.5-flash...", "Pensando com Gemini 2.0-flash...",
                                     "Pensando com Gemini 2.5-flash-lite..."}));

    struct Case {
        json reply;
        const char *expected;
    };
    // These errors are not about one model's quota, so the client must stop after a single request
    // instead of going through the other models.
    const Case stops[] = {
        {{{"preset", "gemini_depleted"}}, "depleted"},
        {{{"preset", "gemini_invalid_argument"}}, "400 INVALID_ARGUMENT"},
    };
    for (const Case &c : stops) {
        SCOPED_TRACE(c.expected);
        // Drops what the earlier part queued, set and recorded, so the request count starts from
        // zero.
        fake.command({{"cmd", "reset"}});
        fake.enqueue("gemini.generate", c.reply);
        complete("gemini");
        EXPECT_TRUE(error.contains(c.expected)) << error.toStdString();
        EXPECT_EQ(fake.requests("gemini.generate").size(), 1u);
    }

    fake.command({{"cmd", "reset"}});
    // With all four models refusing, the quota error reaches the caller after exactly four
    // requests, one per model.
    for (const char *model : {"gemini-2.5-flash", "gemini-2.0-flash", "gemini-2.5-flash-lite", "gemini-2.0-flash-lite"})
        fake.enqueue("gemini.generate", {{"preset", "gemini_quota"}}, model);
    complete("gemini");
    EXPECT_TRUE(error.contains("429 RESOURCE_EXHAUSTED")) << error.toStdString();
    EXPECT_EQ(fake.requests("gemini.generate").size(), 4u);
}

// The marker in brackets names the key that is missing, not the provider asked for: "claude"
// reports "anthropic". A key made only of spaces counts as missing.
TEST_F(AiChatTest, MissingKeysCarryTheMarker)
{
    struct Case {
        const char *provider;
        QString expected;
    };
    const Case cases[] = {
        {"gemini", "[APIKEY:gemini] Configure a API key do Gemini."},
        {"openai", "[APIKEY:openai] Configure a chave da OpenAI (ChatGPT)."},
        {"claude", "[APIKEY:anthropic] Configure a chave da Anthropic (Claude)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.provider);
        complete(c.provider, CONVERSATION, {{"gemini", "  "}}); // blank, and two names missing
        EXPECT_EQ(error, c.expected);
    }
    // The keys are checked before anything is sent, so the fake has seen no request at all.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AiChatTest, RefusalsAndBrokenRepliesEndWithClearErrorsWithoutTheKey)
{
    struct Case {
        const char *provider;
        const char *route;
        json reply;
        QString expected; // whole text, or a piece when `piece`
        bool piece;
    };
    // Covers refusals by status, replies that are not JSON, a connection closed midway, and valid
    // JSON without the expected members. The status in the message is the one the service sent,
    // such as 529 for an overloaded Claude.
    const Case cases[] = {
        {"openai", "openai.chat", {{"preset", "openai_quota"}},
         "ChatGPT recusou (429). Verifique a chave/créditos da OpenAI.", false},
        {"openai", "openai.chat", {{"preset", "openai_server_error"}},
         "ChatGPT recusou (500). Verifique a chave/créditos da OpenAI.", false},
        {"claude", "anthropic.messages", {{"preset", "anthropic_overloaded"}},
         "Claude recusou (529). Verifique a chave/créditos da Anthropic.", false},
        {"claude", "anthropic.messages", {{"preset", "anthropic_rate_limit"}},
         "Claude recusou (429). Verifique a chave/créditos da Anthropic.", false},
        {"openai", "openai.chat", {{"behaviour", "malformed"}}, "Resposta inválida de ChatGPT (não é JSON).", false},
        {"claude", "anthropic.messages", {{"behaviour", "malformed"}}, "Resposta inválida de Claude (não é JSON).",
         false},
        {"openai", "openai.chat", {{"behaviour", "close_mid"}}, "Não consegui me conectar ao servidor.", true},
        {"claude", "anthropic.messages", {{"behaviour", "close_mid"}}, "Não consegui me conectar ao servidor.", true},
        {"openai", "openai.chat", {{"status", 200}, {"body", {{"id", "x"}}}}, "Resposta inválida do ChatGPT", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        fake.enqueue(c.route, c.reply);
        complete(c.provider);
        if (c.piece)
            EXPECT_TRUE(error.contains(c.expected)) << error.toStdString();
        else
            EXPECT_EQ(error, c.expected);
        // Looks for all the keys, not just the one this provider uses.
        for (const auto &[name, key] : KEYS)
            EXPECT_FALSE(error.contains(key));
    }

    // A wrong key is a refusal too, and is not echoed.
    const QString wrong = "sk-wrong-key-that-must-not-leak";
    // No reply is queued here, so the 401 comes from the fake's own check of the key. Comparing
    // the whole text also proves that the key is not in it.
    complete("openai", CONVERSATION, {{"openai", wrong}});
    EXPECT_EQ(error, "ChatGPT recusou (401). Verifique a chave/créditos da OpenAI.");
    complete("claude", CONVERSATION, {{"anthropic", wrong}});
    EXPECT_EQ(error, "Claude recusou (401). Verifique a chave/créditos da Anthropic.");
}

TEST_F(AiChatTest, ANonJsonReplyQuotingTheKeyIsLoggedWithoutIt)
{
    struct Case {
        const char *provider;
        const char *route;
        std::string key;
        const char *expected;
    };
    // The key in each case is the one that complete() sends for that provider, and the fake quotes
    // it in its reply.
    const Case cases[] = {
        {"openai", "openai.chat", FakeAiServer::OPENAI_KEY, "Resposta inválida de ChatGPT (não é JSON)."},
        {"claude", "anthropic.messages", FakeAiServer::ANTHROPIC_KEY, "Resposta inválida de Claude (não é JSON)."},
    };
    // The key at the start, well inside what is logged of the reply, and across
    // the end of it, where a cut could leave a piece of the key behind.
    for (const Case &c : cases)
        for (int offset : {0, 120, 185}) {
            SCOPED_TRACE(std::string(c.provider) + " at " + std::to_string(offset));
            // The offset sets where in the reply the key stands.
            fake.enqueue(c.route, {{"behaviour", "echo_key"}, {"offset", offset}});
            // Starts just before the call and ends right after it, so the log holds only what this
            // call wrote.
            StderrCapture capture;
            complete(c.provider);
            const std::string log = capture.finish();
            EXPECT_EQ(error, c.expected);
            // Without this check the two searches below would also pass on an empty log.
            EXPECT_NE(log.find("reply is not JSON: "), std::string::npos) << log;
            // Nothing beyond the first four characters that the mask shows.
            EXPECT_EQ(log.find(c.key.substr(4, 8)), std::string::npos) << log;
            // The last eight characters are looked for as well, since a cut at the front of the
            // key would leave only its tail.
            EXPECT_EQ(log.find(c.key.substr(c.key.size() - 8)), std::string::npos) << log;
        }
}

TEST_F(AiChatTest, HangingServerEndsWithinTheTimeout)
{
    for (const char *route : {"openai.chat", "anthropic.messages"}) {
        SCOPED_TRACE(route);
        // The fake holds the reply for 30 seconds while the calls below pass a time-out of 1, so
        // the client has to give up first.
        fake.enqueue(route, {{"behaviour", "hang"}, {"seconds", 30}});
        try {
            // Calls the provider functions directly, because they accept the time-out as their
            // last argument.
            if (std::string(route) == "openai.chat")
                ai_chat::_openai(FakeAiServer::OPENAI_KEY, CONVERSATION, {}, 100, 1);
            else
                ai_chat::_claude(FakeAiServer::ANTHROPIC_KEY, CONVERSATION, {}, 100, 1);
            // Reached only when the call returns normally. An exception of another type escapes
            // the handler below and fails the test too.
            ADD_FAILURE() << "no error";
        } catch (const http::TransportError &e) {
            EXPECT_EQ(e.kind(), http::Failure::Timeout) << e.what();
            // The text shown to the user must be the common one for time-outs.
            EXPECT_EQ(e.text(), error_text::network_message(http::Failure::Timeout));
        }
    }
}

TEST_F(AiChatTest, WorksOverHttpsWithTheTestCa)
{
    FakeAiServer tls(FakeAiServer::Transport::Https);
    // Runs after SetUp() has chosen the plain server, so the HTTPS one replaces it for this test.
    tls.use_in_settings();
    EXPECT_EQ(complete("claude"), "Claude falso: E do Peru?") << error.toStdString();
    EXPECT_EQ(complete("openai"), "ChatGPT falso: E do Peru?") << error.toStdString();
    EXPECT_EQ(complete("gemini"), "Gemini falso: E do Peru?") << error.toStdString();
    // One request per provider arrived here, so none of them went to the plain server.
    EXPECT_EQ(tls.requests().size(), 3u);
}

// Checks the fake, not the client: the tests above prove little unless it refuses malformed
// requests. It goes through http::send() with hand-written bodies, as the chat client has no way
// to send such mistakes.
TEST(AiChatFakes, RejectWrongMembersAndMissingHeaders)
{
    FakeAiServer fake;
    struct Case {
        const char *name;
        std::string path;
        http::Headers headers;
        std::string body;
        long status;
        const char *message;
    };
    const http::Headers openai = {{"Content-Type", "application/json"},
                                  {"Authorization", std::string("Bearer ") + FakeAiServer::OPENAI_KEY}};
    const http::Headers claude = {{"Content-Type", "application/json"},
                                  {"x-api-key", FakeAiServer::ANTHROPIC_KEY},
                                  {"anthropic-version", "2023-06-01"}};
    // A complete body, shared by the cases whose only fault lies in the headers.
    const std::string good_claude =
        R"({"model":"claude-sonnet-4-6","max_tokens":10,"messages":[{"role":"user","content":"oi"}]})";
    // Each case gives the status and a piece of the message to expect. A missing key is a 401,
    // while a missing version header or a wrong body is a 400.
    const std::vector<Case> cases = {
        {"openai wrong member", "/v1/chat/completions", openai,
         R"({"model":"gpt-4o","mesages":[{"role":"user","content":"oi"}]})", 400,
         "Unrecognized request argument supplied: mesages"},
        {"openai no key", "/v1/chat/completions", {{"Content-Type", "application/json"}},
         R"({"model":"gpt-4o","messages":[{"role":"user","content":"oi"}]})", 401, "You didn't provide an API key"},
        {"openai bad role", "/v1/chat/completions", openai,
         R"({"model":"gpt-4o","messages":[{"role":"model","content":"oi"}]})", 400, "Invalid value: 'model'"},
        {"claude wrong member", "/v1/messages", claude,
         R"({"model":"claude-sonnet-4-6","max_tokens":10,"system_prompt":"x","messages":[{"role":"user","content":"oi"}]})",
         400, "system_prompt: Extra inputs are not permitted"},
        {"claude missing max_tokens", "/v1/messages", claude,
         R"({"model":"claude-sonnet-4-6","messages":[{"role":"user","content":"oi"}]})", 400,
         "max_tokens: Field required"},
        {"claude system role in messages", "/v1/messages", claude,
         R"({"model":"claude-sonnet-4-6","max_tokens":10,"messages":[{"role":"system","content":"oi"}]})", 400,
         "messages.0.role"},
        {"claude no version", "/v1/messages",
         {{"Content-Type", "application/json"}, {"x-api-key", FakeAiServer::ANTHROPIC_KEY}}, good_claude, 400,
         "anthropic-version: header is required"},
        {"claude no key", "/v1/messages", {{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}},
         good_claude, 401, "x-api-key header is required"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        http::Request r;
        r.method = "POST";
        r.url = fake.base_url() + c.path;
        r.headers = c.headers;
        r.body = c.body;
        const http::Response reply = http::send(r);
        EXPECT_EQ(reply.status, c.status);
        // Looks for a piece of the body, so the wrapping around the message does not matter; the
        // whole body is printed on a failure.
        EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
    }
}
