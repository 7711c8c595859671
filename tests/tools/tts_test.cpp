/*
 * Checks speech synthesis from the voice tables and WAV header up to whole service calls, with a
 * local fake server in place of Gemini. In most service tests, run() starts a call and waits for
 * it, while the callbacks gather progress, results and errors in an Outcome. The tests then
 * compare that record with the requests the fake logged and the files on disk. The settings must
 * point at the fake before a call is made, and an Outcome must outlive the call because the
 * callbacks hold a reference to it.
 */
#include "tools/tts.h"

#include "support/fake_ai_server.h"
#include "support/test_env.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Reads four bytes as a little-endian number, starting from the highest byte: C0 5D 00 00 goes
// through 0, 0, 0x5D and ends as 0x5DC0, which is 24000. The cast to unsigned char keeps bytes
// from 0x80 up from being sign-extended into the higher bits. There is no bounds check, so callers
// confirm the size first.
std::uint32_t u32(const std::string &b, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

std::uint16_t u16(const std::string &b, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// What one synthesize call reported, in order.
struct Outcome {
    // Held by the callbacks while they append. The tests read the lists without it, but only after
    // wait() or the service's destructor has returned.
    std::mutex mutex;
    QStringList progress;
    QStringList done;
    QStringList errors;
};

// Turns the callback interface into a blocking call. The lambdas capture out by reference, so the
// wait at the end is what makes it valid for a caller to read the lists, or let them go out of
// scope, once this returns.
void run(TTSService &service, Outcome &out, const QString &text, const QString &voice, const QString &key,
         const QString &dir)
{
    service.synthesize(
        text, voice, key, dir,
        [&out](const QString &t) {
            std::lock_guard lock(out.mutex);
            out.progress << t;
        },
        [&out](const QString &t) {
            std::lock_guard lock(out.mutex);
            out.done << t;
        },
        [&out](const QString &t) {
            std::lock_guard lock(out.mutex);
            out.errors << t;
        });
    service.wait();
}

// The samples the fake returns for every AUDIO request: 4800 16-bit samples.
std::string fake_pcm()
{
    std::string pcm;
    for (int i = 0; i < 4800; ++i) {
        // A ramp that repeats every 48 samples, from -1000 up to 958. Integer division truncates
        // toward zero: i = 1 gives -23000 / 24 = -958, stored low byte first as 42 FC. The formula
        // has to match the fake's own samples exactly, because the saved file is compared byte for
        // byte.
        const auto v = static_cast<std::int16_t>(1000 * ((i % 48) - 24) / 24);
        pcm.push_back(static_cast<char>(v & 0xFF));
        pcm.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    return pcm;
}

// Returns ffprobe's key=value lines. If the program cannot start, the text is empty, so the
// contains() checks of the caller fail and the test does not pass by accident.
QString ffprobe(const QString &file)
{
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels:format=duration", "-of",
                        "default=noprint_wrappers=1", file});
    p.waitForFinished(20000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

TEST(TtsVoices, TableLabelsAndLookup)
{
    // The sizes are asserted, not just expected, because the indexing below would run out of range
    // on a shorter table.
    ASSERT_EQ(tts::VOICE_NAMES.size(), 30);
    ASSERT_EQ(tts::VOICE_LABELS.size(), 30);
    EXPECT_EQ(tts::VOICE_NAMES[0], "Zephyr");
    EXPECT_EQ(tts::VOICE_LABELS[3], QString::fromUtf8("Kore  —  Firme"));
    EXPECT_EQ(tts::VOICE_LABELS[24], QString::fromUtf8("Achird  —  Amigável"));
    EXPECT_EQ(tts::VOICE_LABELS[29], QString::fromUtf8("Sulafat  —  Calorosa"));
    // Thirty entries here also prove that the labels are distinct, since two equal labels would
    // share one key.
    ASSERT_EQ(tts::LABEL_TO_VOICE.size(), 30u);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(tts::LABEL_TO_VOICE.at(tts::VOICE_LABELS[i]), tts::VOICE_NAMES[i]);
}

TEST(TtsWav, HeaderDeclaresTheReplyBytesAndTheirDuration)
{
    // The sizes cover an empty payload, one sample, exactly one second, one sample past two
    // seconds, and an odd length that needs padding.
    for (const std::size_t n : {std::size_t{0}, std::size_t{2}, std::size_t{48000}, std::size_t{96002}, std::size_t{7}}) {
        SCOPED_TRACE(n);
        std::string pcm(n, '\0');
        // A changing pattern makes a shifted or truncated payload visible, which a run of zeros
        // would hide.
        for (std::size_t i = 0; i < n; ++i)
            pcm[i] = static_cast<char>(i * 31 + 7);
        const std::string wav = tts::wav_bytes(pcm);
        // RIFF chunks are aligned to two bytes. The pad byte counts in the file size and the RIFF
        // size but not in the data size: 7 bytes of sound give a 52-byte file, a RIFF size of 44
        // and a data size of 7.
        const std::size_t pad = n % 2;
        ASSERT_EQ(wav.size(), 44 + n + pad);
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        EXPECT_EQ(u32(wav, 4), 36 + n + pad);
        EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32(wav, 16), 16u);
        EXPECT_EQ(u16(wav, 20), 1);     // PCM
        EXPECT_EQ(u16(wav, 22), 1);     // mono
        EXPECT_EQ(u32(wav, 24), 24000u);
        EXPECT_EQ(u32(wav, 28), 48000u); // bytes per second
        EXPECT_EQ(u16(wav, 32), 2);
        EXPECT_EQ(u16(wav, 34), 16);
        EXPECT_EQ(wav.substr(36, 4), "data");
        EXPECT_EQ(u32(wav, 40), n);
        EXPECT_EQ(wav.substr(44, n), pcm);
        // Data size over byte rate is the playing time a reader works out, so 48000 bytes must
        // come to 1 second.
        EXPECT_DOUBLE_EQ(u32(wav, 40) / double(u32(wav, 28)), n / 48000.0);
    }
}

TEST(TtsWav, OutputNameCarriesVoiceAndLocalTime)
{
    // With no time zone given, QDateTime takes this as local time. The name resolves to whole
    // seconds, so two results for one voice within the same second get the same name.
    const QDateTime when(QDate(2025, 3, 14), QTime(10, 15, 0));
    EXPECT_EQ(tts::output_name("Kore", when), "tts_Kore_20250314_101500.wav");
}

// Members are destroyed in reverse order, so declaring the fake first keeps the server alive until
// the service is gone.
class TtsServiceTest : public ::testing::Test {
protected:
    void SetUp() override { fake.use_in_settings(); }
    FakeAiServer fake;
    TTSService service;
};

TEST_F(TtsServiceTest, SendsTheTextAsTypedAndWritesA24kHzWav)
{
    const QString dir = QString::fromStdString((test_env::home() / "Documentos" / "Áudios TTS" / "novo").string());
    // The trailing line breaks and spaces are deliberate: trimming the text anywhere on its way
    // would break the comparison with the request body.
    const QString text = QString::fromUtf8("Diga animadamente: Olá, mundo!\n\n  ");
    Outcome out;
    run(service, out, text, "Puck", FakeAiServer::GEMINI_KEY, dir);

    ASSERT_TRUE(out.errors.isEmpty()) << out.errors.join("|").toStdString();
    ASSERT_EQ(out.done.size(), 1);
    EXPECT_EQ(out.progress, QStringList({QString::fromUtf8("Gerando áudio..."), "Salvando arquivo..."}));

    const json reqs = fake.requests("gemini.generate");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["model"], tts::DEFAULT_MODEL);
    const json &body = reqs[0]["body"];
    ASSERT_EQ(body["contents"].size(), 1u);
    ASSERT_EQ(body["contents"][0]["parts"].size(), 1u);
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], text.toStdString());
    EXPECT_EQ(body["generationConfig"]["responseModalities"], json::array({"AUDIO"}));
    EXPECT_EQ(body["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"], "Puck");

    const QString path = out.done[0];
    const QFileInfo info(path);
    EXPECT_EQ(info.absolutePath(), QDir(dir).absolutePath());
    // The time stamp depends on the clock, so only its shape is checked.
    EXPECT_TRUE(QRegularExpression("^tts_Puck_\\d{8}_\\d{6}\\.wav$").match(info.fileName()).hasMatch())
        << info.fileName().toStdString();
    const std::string wav = test_env::read_file(path.toStdString());
    // 4800 samples of 2 bytes make 9600, an even count, so no pad byte follows the 44-byte header.
    // At 24000 samples per second that is the 0.2 seconds ffprobe must report.
    ASSERT_EQ(wav.size(), 44u + 9600u);
    EXPECT_EQ(wav.substr(44), fake_pcm());

    // FFmpeg's own reading of the file.
    const QString probe = ffprobe(path);
    EXPECT_TRUE(probe.contains("codec_name=pcm_s16le")) << probe.toStdString();
    EXPECT_TRUE(probe.contains("sample_rate=24000")) << probe.toStdString();
    EXPECT_TRUE(probe.contains("channels=1")) << probe.toStdString();
    EXPECT_TRUE(probe.contains("duration=0.200000")) << probe.toStdString();
}

TEST_F(TtsServiceTest, FailuresEndWithOneErrorAndNoFile)
{
    const json no_audio_body = {{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", "Não posso."}}})}, {"role", "model"}}},
                                                             {"finishReason", "STOP"}, {"index", 0}}})}};
    const json blocked_body = {{"promptFeedback", {{"blockReason", "PROHIBITED_CONTENT"}}}};
    const json empty_parts_body = {{"candidates", json::array({{{"content", {{"role", "model"}}}, {"finishReason", "OTHER"}, {"index", 0}}})}};
    const struct {
        const char *name;
        json reply; // scripted reply; null means none
        const char *key;
        const char *voice;
        // A fragment the single error message must contain. For replies that arrive without audio,
        // it is the message's own wording or the reason the reply gave.
        const char *expect;
    } cases[] = {
        {"wrong key", nullptr, "AIzaWrongKey-000000000000000", "Kore", "API key"},
        {"server down", {{"preset", "gemini_unavailable"}}, FakeAiServer::GEMINI_KEY, "Kore", "503"},
        {"text reply", {{"status", 200}, {"body", no_audio_body}}, FakeAiServer::GEMINI_KEY, "Kore", "não devolveu áudio"},
        {"blocked", {{"status", 200}, {"body", blocked_body}}, FakeAiServer::GEMINI_KEY, "Kore", "PROHIBITED_CONTENT"},
        {"no parts", {{"status", 200}, {"body", empty_parts_body}}, FakeAiServer::GEMINI_KEY, "Kore", "(OTHER)"},
        {"malformed", {{"behaviour", "malformed"}}, FakeAiServer::GEMINI_KEY, "Kore", "Gemini"},
        {"unknown voice", nullptr, FakeAiServer::GEMINI_KEY, "Robô", "Voz desconhecida"},
    };
    const fs::path dir = test_env::home() / "saida";
    // One service goes through all the cases in turn, so a failure that left it unusable would
    // show up in the next case or in the successful call at the end.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.reply.is_null())
            fake.enqueue("gemini.generate", c.reply);
        Outcome out;
        run(service, out, "Olá", QString::fromUtf8(c.voice), c.key, QString::fromStdString(dir.string()));
        EXPECT_TRUE(out.done.isEmpty());
        ASSERT_EQ(out.errors.size(), 1);
        EXPECT_TRUE(out.errors[0].contains(QString::fromUtf8(c.expect))) << out.errors[0].toStdString();
        // The rejected key must not be echoed in a message the user may see or copy.
        EXPECT_FALSE(out.errors[0].contains("AIzaWrongKey-000000000000000"));
        // The folder may be missing or empty; either way no partial file was left behind.
        EXPECT_FALSE(fs::exists(dir) && !fs::is_empty(dir));
    }
    // Nothing is retried: one request per call that reached the service.
    EXPECT_EQ(fake.requests("gemini.generate").size(), 6u);

    // After a rejected key, the right one gets a fresh client and works.
    Outcome ok;
    run(service, ok, "Olá", "Kore", FakeAiServer::GEMINI_KEY, QString::fromStdString(dir.string()));
    ASSERT_EQ(ok.done.size(), 1) << ok.errors.join("|").toStdString();
    EXPECT_TRUE(QFileInfo::exists(ok.done[0]));
}

TEST_F(TtsServiceTest, AFolderThatCannotBeMadeIsReported)
{
    // A regular file stands where a parent folder is needed, so creating the subfolder fails
    // whatever the permissions are.
    const fs::path blocker = test_env::home() / "arquivo";
    test_env::write_file(blocker, "não é pasta");
    Outcome out;
    run(service, out, "Olá", "Kore", FakeAiServer::GEMINI_KEY, QString::fromStdString((blocker / "sub").string()));
    EXPECT_TRUE(out.done.isEmpty());
    ASSERT_EQ(out.errors.size(), 1);
    EXPECT_TRUE(out.errors[0].contains(QString::fromUtf8("Não foi possível criar a pasta"))) << out.errors[0].toStdString();
    EXPECT_EQ(test_env::read_file(blocker), "não é pasta");
}

TEST_F(TtsServiceTest, TwoCallsOnOneServiceBothFinish)
{
    const QString dir = QString::fromStdString((test_env::home() / "par").string());
    Outcome a, b;
    // Builds the three callbacks for one Outcome, discarding progress. The parameter is a
    // reference to a or b, so the captures stay valid after this lambda returns.
    auto cb = [](Outcome &o) {
        return std::make_tuple([](const QString &) {},
                               [&o](const QString &t) { std::lock_guard l(o.mutex); o.done << t; },
                               [&o](const QString &t) { std::lock_guard l(o.mutex); o.errors << t; });
    };
    auto [pa, da, ea] = cb(a);
    auto [pb, db, eb] = cb(b);
    service.synthesize("Um", "Kore", FakeAiServer::GEMINI_KEY, dir, pa, da, ea);
    // Started without waiting for the first call. The voices differ, so the file names differ even
    // when both results are saved within the same second.
    service.synthesize("Dois", "Leda", FakeAiServer::GEMINI_KEY, dir, pb, db, eb);
    service.wait();
    ASSERT_EQ(a.done.size(), 1) << a.errors.join("|").toStdString();
    ASSERT_EQ(b.done.size(), 1) << b.errors.join("|").toStdString();
    EXPECT_NE(a.done[0], b.done[0]);
    EXPECT_TRUE(QFileInfo::exists(a.done[0]) && QFileInfo::exists(b.done[0]));
}

// Closing the program must not wait for a request the service sits on.
TEST(TtsServiceLifetime, DestroyingTheServiceCancelsARequestInFlight)
{
    FakeAiServer fake;
    fake.use_in_settings();
    // The hang lasts far longer than the 3 seconds allowed below, so a destructor that waited for
    // the reply would fail the test.
    fake.enqueue("gemini.generate", {{"behaviour", "hang"}, {"seconds", 120}});
    Outcome out;
    auto service = std::make_unique<TTSService>();
    service->synthesize(
        "Olá", "Kore", FakeAiServer::GEMINI_KEY, QString::fromStdString((test_env::home() / "x").string()), {},
        [&out](const QString &t) { std::lock_guard l(out.mutex); out.done << t; },
        [&out](const QString &t) { std::lock_guard l(out.mutex); out.errors << t; });
    // Without this wait the service could be destroyed before the request went out, and the test
    // would not exercise a request in flight.
    ASSERT_TRUE(test_env::wait_until([&] { return !fake.requests("gemini.generate").empty(); }));
    const auto before = std::chrono::steady_clock::now();
    // The destructor must deliver the cancellation error before it returns, because out is read
    // right after it.
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_TRUE(out.done.isEmpty());
    ASSERT_EQ(out.errors.size(), 1);
    EXPECT_EQ(out.errors[0], QString::fromUtf8("Operação cancelada."));
    EXPECT_FALSE(fs::exists(test_env::home() / "x"));
}

TEST_F(TtsServiceTest, AWavReplyIsKeptAndRawPcmTakesTheRateOfItsMimeType)
{
    // Speech models answer either raw PCM whose MIME type names the rate, or
    // a whole RIFF file.
    std::string pcm(3200, '\0');
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<char>(i * 13 + 1);
    // 22050 differs from the default rate of 24000, so a reply wrapped again or given a new header
    // would not match.
    const std::string riff = tts::wav_bytes(pcm, 22050);
    struct Case {
        const char *mime;
        std::string data;
        std::uint32_t rate;
        std::string file; // expected bytes
    };
    // A whole WAV must be saved unchanged. Raw samples get a header with the rate from the MIME
    // type, or 24000 when it names none.
    const Case cases[] = {
        {"audio/wav", riff, 22050, riff},
        {"audio/L16;codec=pcm;rate=16000", pcm, 16000, tts::wav_bytes(pcm, 16000)},
        {"audio/L16;codec=pcm;rate=24000", pcm, 24000, tts::wav_bytes(pcm, 24000)},
        {"audio/L16", pcm, 24000, tts::wav_bytes(pcm, 24000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mime);
        const QByteArray b64 = QByteArray::fromStdString(c.data).toBase64();
        fake.enqueue("gemini.generate",
                     {{"status", 200},
                      {"body",
                       {{"candidates",
                         {{{"content", {{"role", "model"}, {"parts", {{{"inlineData", {{"mimeType", c.mime}, {"data", b64.toStdString()}}}}}}}},
                           {"finishReason", "STOP"},
                           {"index", 0}}}}}}});
        Outcome out;
        run(service, out, "Olá", "Kore", FakeAiServer::GEMINI_KEY,
            QString::fromStdString((test_env::home() / "tts").string()));
        ASSERT_EQ(out.done.size(), 1) << out.errors.join("|").toStdString();
        const std::string wav = test_env::read_file(out.done[0].toStdString());
        EXPECT_EQ(wav, c.file);
        EXPECT_EQ(u32(wav, 24), c.rate);
        // The search starts at 4 to skip the file's own RIFF mark. Neighbouring pattern bytes
        // differ by 13, so the samples cannot spell the double F by chance.
        EXPECT_EQ(wav.find("RIFF", 4), std::string::npos) << "a WAV inside a WAV";
        QFile::remove(out.done[0]); // the next reply lands in the same second
    }
}
