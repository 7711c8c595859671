/*
 * Drives the Gemini client against a fake server that records requests and gives scripted replies.
 * Tests queue replies for coming requests or set a lasting one, then compare the text or error
 * with what the server saw: models in order, headers and bodies. Quota waits and upload polls go
 * through injected sleepers that record or count, so those tests don't really wait. Besides the
 * retrying generate call, some tests use gemini::Client directly for content shapes, uploads and
 * timeouts. The last ones check the fake itself and the error-text helpers.
 */
#include "tools/gemini_client.h"

#include "tools/gemini_service.h"
#include "tools/http.h"

#include "support/fake_ai_server.h"
#include "support/test_env.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const QString KEY = FakeAiServer::GEMINI_KEY;

// googletest builds a new fixture for each test, so the server, progress, sleeps and error start
// empty there. Inside a test that loops over cases they pile up, and the loops reset what they
// compare.
class GeminiTest : public ::testing::Test {
protected:
    // Comes before the test body because neither generate nor gemini::Client is given an address
    // here; without it requests would not reach the fake.
    void SetUp() override { fake.use_in_settings(); }

    // Runs generate with a recording sleeper and progress; returns the text or
    // the error text.
    QString run(const gemini::Contents &contents, const QString &key = KEY)
    {
        try {
            // The sleeper notes the seconds and returns at once, so a 30 second wait costs nothing
            // and its length can be compared.
            return gemini_client::generate(
                key, contents, [this](const QString &line) { progress << line; },
                [this](int seconds) { sleeps.push_back(seconds); });
        } catch (const KortavoError &e) {
            // A success leaves error as it was, and a failure returns an empty string just like an
            // empty answer. Tests that run more than once must clear error before expecting a
            // success, and check it to tell the two apart.
            error = QString::fromUtf8(e.what());
            return {};
        }
    }

    std::vector<std::string> models_asked()
    {
        std::vector<std::string> models;
        for (const auto &r : fake.requests("gemini.generate"))
            models.push_back(r["model"]);
        return models;
    }

    FakeAiServer fake;
    QStringList progress;
    std::vector<int> sleeps;
    QString error;
};

// Scripts one quota refusal. With a null delay the field is left out, so the test asks for no
// suggested wait.
json quota(const char *delay = nullptr)
{
    json reply = {{"preset", "gemini_quota"}};
    if (delay)
        reply["retry_delay"] = delay;
    return reply;
}

} // namespace

TEST_F(GeminiTest, QuotaWaitFollowsTheSuggestedDelayCappedAt30Seconds)
{
    // The reported and slept seconds differ above the cap: "45s" is announced as 45 but slept as
    // 30. No delay and "0s" both fall back to 8.
    struct Case {
        const char *delay;
        int reported;
        int slept;
    };
    const Case cases[] = {{"45s", 45, 30}, {nullptr, 8, 8}, {"0s", 8, 8}, {"12s", 12, 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.delay ? c.delay : "no delay");
        fake.command({{"cmd", "reset"}});
        progress.clear();
        sleeps.clear();
        // The queued refusal answers the first request; the second finds the queue empty and gets
        // the lasting reply_text, whose outer spaces generate trims.
        fake.enqueue("gemini.generate", quota(c.delay), "gemini-2.5-flash");
        fake.set({{"reply_text", "  resposta final \n"}});
        EXPECT_EQ(run("Resuma isto"), "resposta final");
        EXPECT_EQ(progress, QStringList({"Processando com Gemini 2.5-flash...",
                                         QString("Cota atingida — aguardando %1s...").arg(c.reported),
                                         "Processando com Gemini 2.5-flash..."}));
        EXPECT_EQ(sleeps, std::vector<int>{c.slept});
        EXPECT_EQ(models_asked(), (std::vector<std::string>{"gemini-2.5-flash", "gemini-2.5-flash"}));
    }
}

TEST_F(GeminiTest, QuotaTwiceMovesToTheNextModelWithAFreshFirstAttempt)
{
    // A model gets two attempts, with a wait just between them. Its second refusal moves on to the
    // next model without a pause, so three refusals give two waits, 5 and 7.
    fake.enqueue("gemini.generate", quota("5s"), "gemini-2.5-flash");
    fake.enqueue("gemini.generate", quota("5s"), "gemini-2.5-flash");
    fake.enqueue("gemini.generate", quota("7s"), "gemini-2.0-flash");
    fake.set({{"reply_text", "ok"}});
    EXPECT_EQ(run("oi"), "ok");
    EXPECT_EQ(progress, QStringList({"Processando com Gemini 2.5-flash...", "Cota atingida — aguardando 5s...",
                                     "Processando com Gemini 2.5-flash...", "Processando com Gemini 2.0-flash...",
                                     "Cota atingida — aguardando 7s...", "Processando com Gemini 2.0-flash..."}));
    EXPECT_EQ(sleeps, (std::vector<int>{5, 7}));
    EXPECT_EQ(models_asked(), (std::vector<std::string>{"gemini-2.5-flash", "gemini-2.5-flash", "gemini-2.0-flash",
                                                        "gemini-2.0-flash"}));
}

TEST_F(GeminiTest, EveryModelOutOfQuotaFailsWithTheLastError)
{
    // Two refusals per model use up all attempts. Eight requests mean four models, and one capped
    // wait for each gives 4 × 30 = 120 seconds at worst.
    for (const char *model : gemini_client::MODELS_FALLBACK)
        for (int i = 0; i < 2; ++i)
            fake.enqueue("gemini.generate", quota("60s"), model);
    EXPECT_EQ(run("oi"), "");
    EXPECT_TRUE(error.contains("429 RESOURCE_EXHAUSTED")) << error.toStdString();
    EXPECT_TRUE(error.contains("retryDelay: 60s")) << error.toStdString();
    EXPECT_EQ(sleeps, (std::vector<int>{30, 30, 30, 30})); // the longest possible wait
    EXPECT_EQ(models_asked().size(), 8u);
    EXPECT_EQ(models_asked().back(), "gemini-2.0-flash-lite");
}

TEST_F(GeminiTest, CreditsExhaustedStopsAtOnceOnAnyModelAndAttempt)
{
    struct Case {
        int quota_errors_before; // quota refusals before the "depleted" one
        std::size_t requests;
    };
    // 0: first model, first attempt; 1: first model, second attempt; 4: third model, first attempt.
    const Case cases[] = {{0, 1}, {1, 2}, {4, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.quota_errors_before);
        fake.command({{"cmd", "reset"}});
        error.clear();
        // Two refusals use up a model, so i / 2 picks it: i = 0 to 3 gives models 0, 0, 1, 1. The
        // fifth request then goes to the third model and meets the depleted reply.
        for (int i = 0; i < c.quota_errors_before; ++i)
            fake.enqueue("gemini.generate", quota("1s"), gemini_client::MODELS_FALLBACK[i / 2]);
        fake.enqueue("gemini.generate", {{"preset", "gemini_depleted"}});
        EXPECT_EQ(run("oi"), "");
        EXPECT_TRUE(error.contains("depleted")) << error.toStdString();
        // Depleted credits count as a quota error too, so generate needs a further test to stop
        // here instead of waiting and retrying.
        EXPECT_TRUE(gemini_client::is_quota_error(error));
        EXPECT_EQ(models_asked().size(), c.requests);
    }
}

TEST_F(GeminiTest, OtherErrorsFailAtOnceWithoutTryingLaterModels)
{
    struct Case {
        json reply;
        const char *expected;
    };
    // Two service errors, a malformed reply, a cut connection and an HTML page reach the client in
    // different forms, yet none may cost a second request or a wait.
    const Case cases[] = {
        {{{"preset", "gemini_invalid_argument"}}, "400 INVALID_ARGUMENT. Request contains an invalid argument."},
        {{{"preset", "gemini_unavailable"}}, "503 UNAVAILABLE. The model is overloaded."},
        {{{"behaviour", "malformed"}}, "Resposta inválida do Gemini"},
        {{{"behaviour", "close_mid"}}, "Não consegui me conectar ao servidor."},
        {{{"behaviour", "html"}, {"status", 502}}, "502 Bad Gateway. <html>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        fake.command({{"cmd", "reset"}});
        error.clear();
        fake.enqueue("gemini.generate", c.reply);
        EXPECT_EQ(run("oi"), "");
        EXPECT_TRUE(error.contains(c.expected)) << error.toStdString();
        EXPECT_EQ(models_asked().size(), 1u);
        EXPECT_TRUE(sleeps.empty());
    }
}

TEST_F(GeminiTest, RefusedOrCutOffAnswersAreErrorsNamingTheReason)
{
    struct Case {
        json reply;
        QString expected_error; // empty: a genuine (empty) answer
    };
    // A blocked prompt reads as a refused request and a blocked candidate as an interrupted
    // answer, with the raw reason in parentheses. STOP is the normal end, so the same preset with
    // that reason is a valid empty answer and no error.
    const Case cases[] = {
        {{{"preset", "gemini_prompt_blocked"}, {"reason", "PROHIBITED_CONTENT"}},
         "O Gemini recusou o pedido: conteúdo proibido (PROHIBITED_CONTENT)."},
        {{{"preset", "gemini_prompt_blocked"}, {"reason", "SAFETY"}},
         "O Gemini recusou o pedido: conteúdo considerado sensível (SAFETY)."},
        {{{"preset", "gemini_candidate_blocked"}, {"reason", "RECITATION"}},
         "O Gemini interrompeu a resposta: trecho protegido por direitos autorais (RECITATION)."},
        {{{"preset", "gemini_candidate_blocked"}, {"reason", "OTHER"}},
         "O Gemini interrompeu a resposta: motivo não informado (OTHER)."},
        {{{"preset", "gemini_candidate_blocked"}, {"reason", "STOP"}}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply.dump());
        fake.command({{"cmd", "reset"}});
        error.clear();
        fake.enqueue("gemini.generate", c.reply);
        EXPECT_EQ(run("resuma"), "");
        EXPECT_EQ(error, c.expected_error);
        EXPECT_EQ(models_asked().size(), 1u); // a refusal is not retried on other models
    }
}

TEST_F(GeminiTest, KeyTravelsInTheHeaderAndNeverInAnErrorText)
{
    // An empty key fails before anything is sent. The marker in the text lets
    // error_text::apikey_provider tell which key is missing.
    EXPECT_EQ(run("", ""), "");
    EXPECT_EQ(error, "[APIKEY:gemini] API key do Gemini não configurada.");
    EXPECT_TRUE(fake.requests().empty());

    // A refused key, and a refusal whose message quotes the key back.
    const QString wrong = "AIzaWrongKey-0000000000000";
    EXPECT_EQ(run("oi", wrong), "");
    EXPECT_TRUE(error.contains("API key not valid")) << error.toStdString();
    EXPECT_TRUE(error.contains("API_KEY_INVALID"));
    EXPECT_EQ(gemini_client::friendly_error(error), "API key do Gemini inválida. Configure em ⚙️ Configurações.");
    EXPECT_FALSE(error.contains(wrong));

    // The fake sends the accepted key back inside the message, so passing the text through
    // unchanged would reveal it. The code and status must survive the removal.
    fake.enqueue("gemini.generate",
                 {{"status", 403},
                  {"body",
                   {{"error",
                     {{"code", 403},
                      {"status", "PERMISSION_DENIED"},
                      {"message", std::string("Permission denied: Consumer 'api_key:") + FakeAiServer::GEMINI_KEY +
                                      "' has been suspended."}}}}}});
    error.clear();
    EXPECT_EQ(run("oi"), "");
    EXPECT_TRUE(error.contains("403 PERMISSION_DENIED")) << error.toStdString();
    EXPECT_FALSE(error.contains(KEY)) << error.toStdString();

    // Covers both requests made above, the one with the wrong key included. The key must stay out
    // of the path, as URLs tend to end up in logs.
    for (const auto &r : fake.requests("gemini.generate")) {
        EXPECT_EQ(r["path"].get<std::string>().find("key="), std::string::npos);
        EXPECT_TRUE(r["headers"].contains("x-goog-api-key"));
    }
}

TEST_F(GeminiTest, ContentsShapesReachTheServiceAsDocumented)
{
    const gemini::Client client(KEY.toStdString());
    // The length is given because the literal holds zero bytes: without it the string would end
    // after "RIFF", and the test could not show that binary data gets through. 4 + 4 + 8 = 16.
    const std::string wav("RIFF\0\0\0\0WAVEfmt ", 16);

    // Text + inline bytes.
    gemini::Response reply = client.generate_content(
        "gemini-2.5-flash", std::vector<gemini::Part>{gemini::Part::from_text("Transcreva"),
                                                      gemini::Part::from_bytes(wav, "audio/wav")});
    EXPECT_EQ(reply.text(), "Gemini falso: Transcreva");
    json sent = fake.requests("gemini.generate").back()["body"];
    EXPECT_EQ(sent["contents"][0]["role"], "user");
    EXPECT_EQ(sent["contents"][0]["parts"][0]["text"], "Transcreva");
    EXPECT_EQ(sent["contents"][0]["parts"][1]["inlineData"]["mimeType"], "audio/wav");
    // Compares decoded bytes, so the zero bytes must have survived the base64 step.
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(sent["contents"][0]["parts"][1]["inlineData"]["data"])),
              QByteArray::fromStdString(wav));

    // Text followed by reference images read from files.
    const fs::path image = test_env::home() / "ref.png";
    test_env::write_file(image, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    client.generate_content("gemini-2.5-flash-image", std::vector<gemini::Part>{gemini::Part::from_text("Desenhe"),
                                                                                gemini::Part::from_image_file(image)});
    sent = fake.requests("gemini.generate").back()["body"];
    EXPECT_EQ(sent["contents"][0]["parts"][1]["inlineData"]["mimeType"], "image/png");

    // Image replies: the first non-empty inline part.
    const gemini::Response image_reply = client.generate_content("gemini-2.5-flash-image", "Um gato");
    ASSERT_NE(image_reply.first_inline(), nullptr);
    EXPECT_EQ(image_reply.first_inline()->mime_type, "image/png");
    EXPECT_EQ(image_reply.first_inline()->data.substr(1, 3), "PNG");

    // Speech: response modality AUDIO with a prebuilt voice.
    gemini::Settings speech;
    speech.response_modalities = {"AUDIO"};
    speech.voice_name = "Kore";
    const gemini::Response audio = client.generate_content("gemini-3.1-flash-tts-preview", "Olá", speech);
    sent = fake.requests("gemini.generate").back()["body"];
    EXPECT_EQ(sent["generationConfig"]["responseModalities"], json::array({"AUDIO"}));
    EXPECT_EQ(sent["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"], "Kore");
    ASSERT_FALSE(audio.candidates.empty());
    ASSERT_FALSE(audio.candidates[0].parts.empty());
    EXPECT_EQ(audio.candidates[0].parts[0].data.size(), 9600u); // 4800 16-bit samples
    EXPECT_EQ(audio.text(), "");

    // Conversation with a system instruction.
    gemini::Settings with_system;
    with_system.system_instruction = "Seja breve.";
    // The system instruction travels beside the turns, not as one of them, so contents has three
    // entries. The model's turn keeps its own role.
    client.generate_content("gemini-2.5-flash",
                            gemini::Contents::conversation({{"user", {gemini::Part::from_text("Oi")}},
                                                            {"model", {gemini::Part::from_text("Olá!")}},
                                                            {"user", {gemini::Part::from_text("Tudo bem?")}}}),
                            with_system);
    sent = fake.requests("gemini.generate").back()["body"];
    EXPECT_EQ(sent["systemInstruction"]["parts"][0]["text"], "Seja breve.");
    EXPECT_EQ(sent["contents"].size(), 3u);
    EXPECT_EQ(sent["contents"][1]["role"], "model");
}

TEST_F(GeminiTest, UploadedFileIsWaitedForAndUsableInContents)
{
    const fs::path audio = test_env::home() / "aula.mp3";
    std::string bytes(2500, '\0');
    // The pattern repeats after 256 bytes, and 1000 is not a multiple of that, so swapped or
    // repeated chunks would change the stored content.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    test_env::write_file(audio, bytes);
    // The file reports that it is still processing twice before it becomes active; upload_file
    // must wait through both, which polls counts.
    fake.set({{"processing_polls", 2}});

    gemini::Client client(KEY.toStdString());
    int polls = 0;
    client.set_poll_sleeper([&](int) { ++polls; });
    // The 2500 bytes go as 1000, 1000 and 500, the last one also closing the upload.
    client.set_upload_chunk_size(1000); // three chunks: upload, upload, upload+finalize
    const gemini::FileHandle file = client.upload_file(audio);
    EXPECT_EQ(file.state, "ACTIVE");
    EXPECT_EQ(file.mime_type, "audio/mpeg");
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(fake.requests("gemini.upload_chunk").size(), 3u);
    const json stored = fake.files();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(stored.begin().value()["content_b64"])),
              QByteArray::fromStdString(bytes));
    const json start = fake.requests("gemini.upload_start").at(0);
    EXPECT_EQ(start["headers"]["x-goog-upload-header-content-length"], "2500");
    EXPECT_EQ(start["body"]["file"]["display_name"], "aula.mp3");

    fake.set({{"reply_text", "transcrição"}});
    // The contents refer to the uploaded file by its uri, so the bytes are not sent again.
    const QString text = gemini_client::generate(
        KEY, std::vector<gemini::Part>{gemini::Part::from_text("Transcreva o áudio"), gemini::Part::from_file(file)});
    EXPECT_EQ(text, "transcrição");
    const json sent = fake.requests("gemini.generate").back()["body"];
    EXPECT_EQ(sent["contents"][0]["parts"][1]["fileData"]["fileUri"], file.uri);
}

TEST_F(GeminiTest, UploadFailuresPropagate)
{
    const fs::path audio = test_env::home() / "aula.wav";
    test_env::write_file(audio, "RIFF....WAVE");

    // After one poll the file ends as FAILED, and the wait must end in an error, not in a handle.
    fake.set({{"processing_polls", 1}, {"file_final_state", "FAILED"}});
    gemini::Client client(KEY.toStdString());
    client.set_poll_sleeper([](int) {});
    EXPECT_THROW(client.upload_file(audio), KortavoError);

    fake.enqueue("gemini.upload_start", {{"preset", "gemini_quota"}, {"retry_delay", "3s"}});
    try {
        gemini_client::upload_file(KEY, audio);
        FAIL() << "no error";
    } catch (const KortavoError &e) {
        EXPECT_TRUE(gemini_client::is_quota_error(e));
        // The failed upload above already made one start request, so a total of 2 means this call
        // tried once and passed the refusal on.
        EXPECT_EQ(fake.requests("gemini.upload_start").size(), 2u); // no retry of its own
    }
    EXPECT_THROW(gemini_client::upload_file(KEY, test_env::home() / "nao-existe.wav"), KortavoError);
}

TEST_F(GeminiTest, HangingServerEndsWithinTheTimeout)
{
    // The server holds the request for 30 seconds while the client's limit is 1, so an ignored
    // timeout would show. The kind is checked as well, since the exception type alone does not say
    // why the transfer failed.
    fake.enqueue("gemini.generate", {{"behaviour", "hang"}, {"seconds", 30}});
    gemini::Client client(KEY.toStdString());
    client.set_timeout(1);
    try {
        client.generate_content("gemini-2.5-flash", "oi");
        FAIL() << "no error";
    } catch (const http::TransportError &e) {
        EXPECT_EQ(e.kind(), http::Failure::Timeout) << e.what();
    }
}

// Tests the fake, not the client. If it took bad requests, the tests above could pass while the
// client sends something the service would refuse, so each case here breaks one rule.
TEST(GeminiFake, RejectsMalformedRequests)
{
    FakeAiServer fake;
    struct Case {
        const char *name;
        std::string query;
        http::Headers headers;
        std::string body;
        long status;
        const char *message;
    };
    const http::Headers good = {{"x-goog-api-key", FakeAiServer::GEMINI_KEY}, {"Content-Type", "application/json"}};
    // The messages are searched for in the raw JSON body, where quotes inside a string are
    // escaped, so the backslashes belong to the expected text.
    const std::vector<Case> cases = {
        {"wrong top-level member", "", good, R"({"content":[{"parts":[{"text":"oi"}]}]})", 400,
         R"(Unknown name \"content\")"},
        {"wrong part member", "", good, R"({"contents":[{"parts":[{"inline_date":{}}]}]})", 400,
         R"(Unknown name \"inline_date\")"},
        {"bad base64", "", good, R"({"contents":[{"parts":[{"inlineData":{"mimeType":"image/png","data":"@@"}}]}]})",
         400, "Base64 decoding failed"},
        {"wrong role", "", good, R"({"contents":[{"role":"assistant","parts":[{"text":"oi"}]}]})", 400, "valid role"},
        {"key in the URL", "?key=x", good, R"({"contents":[{"parts":[{"text":"oi"}]}]})", 400, "x-goog-api-key"},
        {"missing key header", "", {{"Content-Type", "application/json"}}, R"({"contents":[{"parts":[{"text":"oi"}]}]})",
         403, "unregistered callers"},
        {"unknown voice", "", good,
         R"({"contents":[{"parts":[{"text":"oi"}]}],"generationConfig":{"responseModalities":["AUDIO"],"speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Bob"}}}}})",
         400, "Voice name Bob"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        http::Request r;
        r.method = "POST";
        r.url = fake.base_url() + "/v1beta/models/gemini-2.5-flash:generateContent" + c.query;
        r.headers = c.headers;
        r.body = c.body;
        const http::Response reply = http::send(r);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
    }
}

TEST(GeminiErrors, FriendlyErrorTable)
{
    struct Case {
        const char *raw;
        QString expected;
    };
    const QString invalid_key = "API key do Gemini inválida. Configure em ⚙️ Configurações.";
    const QString credits = "Seus créditos do Gemini acabaram.\nRecarregue em https://aistudio.google.com/projects "
                            "(billing) ou use o Whisper local (grátis).";
    // Hides the quota() helper of the same name inside this test.
    const QString quota = "Cota do Gemini esgotada. Espere alguns minutos ou use o Whisper local (grátis).";
    // Order decides where words overlap. "depleted" wins over 429, but in the long text "billing"
    // gives way to the quota, while "BILLING" without a quota means credits. Letter case does not
    // matter there, and text that matches nothing comes back unchanged.
    const Case cases[] = {
        {"400 INVALID_ARGUMENT. API key not valid. Please pass a valid API key.", invalid_key},
        {"HTTP 401 Unauthorized", invalid_key},
        {"403 PERMISSION_DENIED. Permission denied", invalid_key},
        {"[APIKEY:gemini] API key do Gemini não configurada.", invalid_key},
        {"429 RESOURCE_EXHAUSTED. Your prepayment credits are depleted.", credits},
        {"Check your BILLING details", credits},
        {"429 RESOURCE_EXHAUSTED. You exceeded your current quota", quota},
        // The service's whole quota text mentions billing; it is still a quota.
        {"429 RESOURCE_EXHAUSTED. You exceeded your current quota, please check your plan and billing details. For "
         "more information on this error, head to: https://ai.google.dev/gemini-api/docs/rate-limits.",
         quota},
        {"resource_exhausted", quota},
        {"Connection timed out after 1000 ms", "Connection timed out after 1000 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(gemini_client::friendly_error(QString::fromUtf8(c.raw)), c.expected);
    }
    EXPECT_EQ(gemini_client::friendly_error(KortavoError("Quota exceeded")), quota);
}

TEST(GeminiErrors, QuotaClassesAndRetryDelay)
{
    struct QuotaCase {
        const char *text;
        bool quota;
    };
    // Exhausted credits belong to this class as well as rate limits; an invalid argument or a
    // refused connection does not.
    const QuotaCase quota_cases[] = {
        {"You exceeded your current QUOTA", true}, {"HTTP 429", true},      {"RESOURCE_EXHAUSTED", true},
        {"prepayment required", true},             {"credits depleted", true}, {"400 INVALID_ARGUMENT", false},
        {"Connection refused", false},
    };
    for (const QuotaCase &c : quota_cases)
        EXPECT_EQ(gemini_client::is_quota_error(QString(c.text)), c.quota) << c.text;

    struct DelayCase {
        const char *text;
        std::optional<int> delay;
    };
    // Quotes, the unit and a fraction are optional: 53.016342224s gives 53, as the fraction is
    // dropped. The name may be written retryDelay or retry_delay, but prose such as "retry in"
    // gives nothing.
    const DelayCase delay_cases[] = {
        {R"({"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": "37s"})", 37},
        {"retry_delay: 37", 37},
        {"429 RESOURCE_EXHAUSTED. quota [retryDelay: 26s]", 26},
        {"'retryDelay': '53.016342224s'", 53},
        {"RETRY DELAY = 5", std::nullopt}, // "=" is not one of the separators
        {"retryxxdelay: 5", std::nullopt},  // more than one character between the words
        {"Please retry in 53.016342224s.", std::nullopt},
        {"no delay here", std::nullopt},
    };
    for (const DelayCase &c : delay_cases)
        EXPECT_EQ(gemini_client::_extract_retry_delay(QString(c.text)), c.delay) << c.text;
    EXPECT_EQ(gemini_client::display_name("gemini-2.0-flash-lite"), "Gemini 2.0-flash-lite");
}
