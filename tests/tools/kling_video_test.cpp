/*
 * Runs the Kling image-to-video client against a fake server, from the signed token through task
 * creation and polling to the saved clip. The fixture prepares a still image and a short clip for
 * the server to hand out, and run() calls kling_video with one callback that records progress and
 * another that records sleeps instead of sleeping, so minutes of polling pass at once. Failures
 * come back as text that the tables compare, and the server's request log shows what was really
 * sent. The token and result-address helpers are tested directly, without a server.
 */
#include "tools/kling_video.h"

#include "tools/error.h"

#include "support/fake_ai_server.h"
#include "support/image_fixtures.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const QString ACCESS = FakeAiServer::KLING_ACCESS_KEY;
const QString SECRET = FakeAiServer::KLING_SECRET_KEY;

class KlingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // kling_video takes no server address, so the settings must point at the fake before any
        // run.
        fake.use_in_settings();
        image = image_fixtures::home_file("cenas/cena_1.png");
        // A fatal failure in SetUp keeps the test body from running with half its files.
        ASSERT_TRUE(image_fixtures::photo(640, 360).save(image));
        clip = test_env::home() / "servidor" / "clipe.mp4";
        ASSERT_TRUE(media_fixtures::silent_video(clip, 1.0, 320, 240));
        fake.set({{"kling_video_file", clip.string()}});
        // The folder name has a space and an accented letter, so each run also tries such a path.
        output = QString::fromStdString((test_env::home() / "Vídeos IA" / "cena_1.mp4").string());
    }

    // Runs one clip with instant polls; returns the error text (empty on success).
    QString run(const QString &access = ACCESS, const QString &secret = SECRET, const QString &prompt = "slow pan")
    {
        // Both records start again here, so after several runs in one test they describe the
        // latest one alone.
        progress.clear();
        sleeps.clear();
        try {
            video_gen::kling_video(access, secret, image, prompt, output, "5", "kling-v1-6",
                                   [this](const QString &line) { progress << line; },
                                   [this](int seconds) { sleeps.push_back(seconds); });
        } catch (const KortavoError &e) {
            // Other exception types aren't caught and fail the test, so a returned text proves
            // that the error was a KortavoError.
            return e.text();
        }
        return {};
    }

    FakeAiServer fake;
    QString image;
    fs::path clip;
    QString output;
    QStringList progress;
    std::vector<int> sleeps;
};

QByteArray b64url_decode(const std::string &text)
{
    // fromBase64 accepts text without the trailing "=", so the parts of a token can be passed as
    // they are.
    return QByteArray::fromBase64(QByteArray::fromStdString(text), QByteArray::Base64UrlEncoding);
}

} // namespace

TEST(KlingToken, HeaderAndClaimsInOrderWithUrlSafeBase64)
{
    // The time is a parameter, which makes the claims predictable: exp is 1700000000 + 1800 and
    // nbf is 1700000000 - 5.
    const std::string token = video_gen::_kling_jwt("ak-acesso", "segredo", 1700000000);
    const QStringList parts = QString::fromStdString(token).split('.');
    ASSERT_EQ(parts.size(), 3);
    // Compared as text, not as parsed JSON, so key order and the absence of spaces count too.
    EXPECT_EQ(b64url_decode(parts[0].toStdString()), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(b64url_decode(parts[1].toStdString()), R"({"iss":"ak-acesso","exp":1700001800,"nbf":1699999995})");
    EXPECT_EQ(b64url_decode(parts[2].toStdString()).size(), 32); // an HMAC-SHA256 digest
    EXPECT_FALSE(QString::fromStdString(token).contains(QRegularExpression("[=+/]"))) << token;
    // Bytes that standard Base64 writes with "+", "/" and "=".
    EXPECT_EQ(video_gen::_b64url(QByteArray("\xfb\xff\xbf", 3)), "-_-_");
    // Two bytes would normally end in one "=" ("YWI="); the padding is dropped.
    EXPECT_EQ(video_gen::_b64url(QByteArray("ab")), "YWI");
}

TEST_F(KlingTest, TaskGoesFromSubmittedThroughProcessingToTheDownloadedClip)
{
    fake.set({{"kling_statuses", json::array({"submitted", "processing", "succeed"})}});
    // The prompt is cut to 2400 characters, and the emoji is the 2400th. It takes two UTF-16 units
    // in a QString, so a cut at 2400 units would keep half of it; the expected text has 2401
    // units.
    const QString long_prompt = QString(2399, 'm') + "🎥" + QString(600, 'x');
    ASSERT_EQ(run(ACCESS, SECRET, long_prompt), "");
    EXPECT_EQ(test_env::read_file(output.toStdString()), test_env::read_file(clip));
    EXPECT_EQ(progress, (QStringList{"Enviando cena pro Kling...", "Kling renderizando... (0s)",
                                     "Kling renderizando... (6s)", "Kling renderizando... (12s)"}));
    // One sleep of 6 seconds comes before each poll, the first included. The seconds in the
    // progress lines count the earlier sleeps, so three polls show 0, 6 and 12.
    EXPECT_EQ(sleeps, (std::vector<int>{6, 6, 6}));

    const json created = fake.requests("kling.create");
    ASSERT_EQ(created.size(), 1u);
    const json &body = created[0]["body"];
    EXPECT_EQ(body["model_name"], "kling-v1-6");
    EXPECT_EQ(body["duration"], "5");
    EXPECT_EQ(body["mode"], "std");
    EXPECT_DOUBLE_EQ(body["cfg_scale"].get<double>(), 0.5);
    EXPECT_EQ(QString::fromStdString(body["prompt"].get<std::string>()), QString(2399, 'm') + "🎥");
    QFile still(image);
    ASSERT_TRUE(still.open(QIODevice::ReadOnly));
    const QByteArray b64 = still.readAll().toBase64();
    // The log keeps the length of the image text and its first 64 characters. Matching them
    // against plain Base64 also shows that no "data:" prefix is sent.
    EXPECT_EQ(body["image_length"], b64.size());
    EXPECT_EQ(body["image"], b64.left(64).toStdString());
    EXPECT_EQ(created[0]["headers"]["content-type"], "application/json");
    // The fake checked every signature; each request carried its own token.
    const json queries = fake.requests("kling.query");
    ASSERT_EQ(queries.size(), 3u);
    for (const json &q : queries) {
        EXPECT_EQ(q["jwt"]["header_raw"], R"({"alg":"HS256","typ":"JWT"})");
        const json claims = q["jwt"]["claims"];
        EXPECT_EQ(claims["iss"], ACCESS.toStdString());
        // 1800 seconds ahead plus 5 seconds back, as in the token test above.
        EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["nbf"].get<std::int64_t>(), 1805);
        EXPECT_FALSE(q["headers"].contains("content-type"));
    }
    EXPECT_EQ(fake.requests("kling.video")[0]["headers"]["accept"], "*/*");
    EXPECT_TRUE(QString::fromStdString(fake.requests("kling.video")[0]["headers"]["user-agent"].get<std::string>())
                    .startsWith("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));
}

TEST_F(KlingTest, FinalStates)
{
    // A full reply that reports success with an empty video list. It is queued in place of the
    // answer the fake would build from its statuses.
    const json no_video = {{"status", 200},
                           {"body", {{"code", 0}, {"message", "SUCCEED"}, {"request_id", "r"},
                                     {"data", {{"task_id", "1"}, {"task_status", "succeed"},
                                               {"task_result", {{"videos", json::array()}}}}}}}};
    struct Case {
        const char *name;
        json statuses;
        const char *fail_msg;
        json scripted_query; // null: none
        QString error;
        // Expected number of status queries, and of sleeps, since each query has one before it.
        size_t polls;
    };
    // Status names are compared without regard to case. The fake repeats its last status, so the
    // final case polls until the client gives up after 120 × 6 = 720 seconds of recorded sleep.
    const Case cases[] = {
        {"capitals finish too", json::array({"SUCCEED"}), "", nullptr, "", 1},
        {"failed with a reason", json::array({"processing", "failed"}), "Conteúdo bloqueado pela moderação", nullptr,
         "Kling falhou: Conteúdo bloqueado pela moderação", 2},
        {"failed without a reason", json::array({"failed"}), "", nullptr, "Kling falhou: erro", 1},
        {"finished without a video", json::array({"succeed"}), "", no_video,
         "Kling concluiu mas não retornou o vídeo.", 1},
        {"never finishes", json::array({"processing"}), "", nullptr, "Kling demorou demais (timeout).", 120},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The query counts below are exact for each case, so the log has to start empty. The clip
        // and statuses are set after the reset, not before.
        fake.command({{"cmd", "reset"}});
        fake.set({{"kling_video_file", clip.string()}, {"kling_statuses", c.statuses}, {"kling_fail_msg", c.fail_msg}});
        // The first case succeeds and leaves a clip; without this the failing cases would find it
        // and look as if they had saved one.
        QFile::remove(output);
        if (!c.scripted_query.is_null())
            fake.enqueue("kling.query", c.scripted_query);
        EXPECT_EQ(run(), c.error);
        EXPECT_EQ(sleeps.size(), c.polls);
        EXPECT_EQ(fake.requests("kling.query").size(), c.polls);
        EXPECT_EQ(QFileInfo::exists(output), c.error.isEmpty());
    }
}

TEST_F(KlingTest, CreationRefusals)
{
    struct Case {
        const char *name;
        // Null queues nothing, so the fake itself judges the token or the client stops over a
        // missing key.
        json reply;
        QString access, secret;
        QString error; // a prefix when it ends with the service's body
        bool prefix;
    };
    // An HTTP error is shown with its status and the reply body. A 200 reply with a non-zero code
    // shows its message instead, or a fixed sentence if it has none.
    const Case cases[] = {
        {"resource pack used up (1102)", {{"preset", "kling_1102"}}, ACCESS, SECRET, "Kling recusou (429). {\"code\": 1102",
         true},
        {"over the concurrency of the pack (1303)", {{"preset", "kling_1303"}}, ACCESS, SECRET,
         "Kling recusou (429). {\"code\": 1303, \"message\": \"parallel task over resource pack limit\"", true},
        {"code without an HTTP error",
         {{"status", 200}, {"body", {{"code", 1201}, {"message", "model_name is invalid"}, {"request_id", "x"}}}},
         ACCESS, SECRET, "model_name is invalid", false},
        {"code without a message", {{"status", 200}, {"body", {{"code", 5000}}}}, ACCESS, SECRET,
         "Erro ao criar tarefa no Kling", false},
        {"a token signed with another secret", nullptr, ACCESS, "segredo-errado",
         "Kling recusou (401). {\"code\": 1000, \"message\": \"Authentication failed\"", true},
        {"an unknown access key", nullptr, "ak-desconhecida", SECRET, "Kling recusou (401). {\"code\": 1000", true},
        {"no secret", nullptr, ACCESS, "", "Configure as chaves do Kling (Access + Secret) nas Configurações.", false},
        {"no access key", nullptr, "", SECRET, "Configure as chaves do Kling (Access + Secret) nas Configurações.",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.reply.is_null())
            fake.enqueue("kling.create", c.reply);
        const QString error = run(c.access, c.secret);
        if (c.prefix)
            EXPECT_TRUE(error.startsWith(c.error)) << error.toStdString();
        else
            EXPECT_EQ(error, c.error);
        // Checked for every case, since these texts are shown to the user and may quote the
        // service's reply.
        EXPECT_FALSE(error.contains(SECRET)) << error.toStdString();
        // No sleep means that the run ended at creation, before the first poll.
        EXPECT_TRUE(sleeps.empty());
    }
    EXPECT_TRUE(fake.requests("kling.query").empty());

    // A reply without "code" counts as accepted.
    fake.enqueue("kling.create", {{"status", 200}, {"body", {{"data", {{"task_id", "sem-codigo"}}}}}});
    // This reply has no code and gives no reason, so the error falls back to the bare "erro".
    fake.enqueue("kling.query", {{"status", 200}, {"body", {{"data", {{"task_status", "failed"}}}}}});
    EXPECT_EQ(run(), "Kling falhou: erro");
    // The id from the creation reply must be the one that is polled.
    EXPECT_EQ(fake.requests("kling.query")[0]["path"], "/v1/videos/image2video/sem-codigo");
}

TEST_F(KlingTest, FailedDownloadKeepsTheEarlierClip)
{
    test_env::write_file(output.toStdString(), "clipe anterior");
    fake.set({{"kling_statuses", json::array({"succeed"})}});
    // The connection drops partway through the clip, after the task itself has succeeded.
    fake.enqueue("kling.video", {{"behaviour", "close_mid"}});
    EXPECT_NE(run(), "");
    EXPECT_EQ(test_env::read_file(output.toStdString()), "clipe anterior");
    // Hidden files are listed as well, so a partial download left under a dotted name would show
    // up here.
    EXPECT_EQ(QDir(QFileInfo(output).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"cena_1.mp4"});

    // A result address in plain http off this machine is never fetched.
    const json videos = json::array({{{"url", "http://example.com/v.mp4"}}});
    // Creation runs as usual and just this poll is scripted, so the address arrives the way a
    // normal result does.
    fake.enqueue("kling.query",
                 {{"status", 200},
                  {"body", {{"code", 0}, {"data", {{"task_status", "succeed"}, {"task_result", {{"videos", videos}}}}}}}});
    EXPECT_EQ(run(), "Conexão sem criptografia (http://) recusada para example.com. Use um endereço https://.");
    EXPECT_EQ(test_env::read_file(output.toStdString()), "clipe anterior");
}

TEST(KlingResult, AddressOfTheFirstVideo)
{
    struct Case {
        const char *data;
        std::optional<std::string> url;
    };
    // With several videos the first one counts. Each wrong shape, such as null, text instead of a
    // list or an array at the top, must give nullopt rather than a JSON exception; the FinalStates
    // test shows the message a run makes of it.
    const Case cases[] = {
        {R"({"task_result": {"videos": [{"url": "https://v/1.mp4"}, {"url": "https://v/2.mp4"}]}})", "https://v/1.mp4"},
        {R"({"task_result": {"videos": []}})", std::nullopt},
        {R"({"task_result": {"videos": [{"id": "x"}]}})", std::nullopt},
        {R"({"task_result": null})", std::nullopt},
        {R"({"task_result": {"videos": "x"}})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(video_gen::_kling_result_url(json::parse(c.data)), c.url) << c.data;
}
