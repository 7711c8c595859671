/*
 * Drives Transcriber end to end and checks what its callbacks, its call log and its files show
 * when a run is over. A substitute Whisper engine, which logs its calls to whisper_calls.jsonl,
 * and a fake Gemini server take the place of the real ones. Job turns the asynchronous callbacks
 * into one blocking call; the two tests that interrupt a run wire the callbacks by hand, since
 * they must act while it is going. Log lines and backup files are counted exactly, so leftovers in
 * test_env::home() would break the counts. The last two tests call text helpers and
 * TranscriptBackup directly.
 */
#include "tools/config.h"
#include "tools/error.h"
#include "tools/gemini_client.h"
#include "tools/paths.h"
#include "tools/settings_keys.h"
#include "tools/transcriber.h"
#include "tools/transcript_backup.h"

#include "support/fake_ai_server.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

namespace {

// Runs one transcription and collects everything its callbacks reported.
struct Job {
    // The callbacks fill these fields without a lock. Tests read them once start() has returned,
    // when the run is over and nothing writes to them.
    QStringList progress;
    QStringList segments;
    QString text, language, error;
    // Stays false when the run ends through on_error, so it tells an empty transcript from a
    // failure.
    bool done = false;

    // Blocks until on_done or on_error has fired. A failed ASSERT in here leaves only this
    // function, not the calling test, which is why callers check done or error themselves.
    void start(Transcriber &t, const QString &path, const QString &size, std::optional<QString> lang,
               const QString &provider = Transcriber::PROVIDER_WHISPER, const QString &key = {})
    {
        // A promise takes one value: a run that reported two endings would make the second
        // set_value() throw std::future_error.
        std::promise<void> finished;
        auto future = finished.get_future();
        Transcriber::Callbacks cb;
        cb.on_progress = [this](const QString &p) { progress << p; };
        cb.on_segment = [this](const QString &s) { segments << s; };
        cb.on_done = [this, &finished](const QString &text_, const QString &language_) {
            text = text_;
            language = language_;
            done = true;
            finished.set_value();
        };
        cb.on_error = [this, &finished](const QString &e) {
            error = e;
            finished.set_value();
        };
        t.transcribe(path, size, lang, provider, key, cb);
        ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        // The future proves only that the ending callback was reached. Waiting for the run itself
        // lets the caller read last_segments() or start another job on the same Transcriber.
        t.wait();
    }
};

// Parses the engine's log, one JSON object per line, oldest first. The log keeps growing across
// the runs of a test, so callers take last() for the newest call. A line that is not JSON would
// still count, as an empty object.
QList<QJsonObject> whisper_calls()
{
    QList<QJsonObject> calls;
    const QString log = QString::fromStdString(test_env::read_file(test_env::home() / "whisper_calls.jsonl"));
    for (const QString &line : log.split('\n', Qt::SkipEmptyParts))
        calls << QJsonDocument::fromJson(line.toUtf8()).object();
    return calls;
}

// Four runs share one Transcriber so that the loaded model carries over: tiny is loaded, tiny is
// reused, base is loaded, and base is reused for a short clip whose SRT can be compared whole.
TEST(TranscriberWhisper, StreamsSegmentsReusesTheModelAndExportsSrt)
{
    install_whisper_standin();
    // Accents, spaces, parentheses and '#' in the path must reach the engine intact, while the
    // backup's file name has the parentheses and '#' replaced by '_'.
    const auto wav = espeak_wav(test_env::home() / "áudios" / "Aula 3 (revisão) #2.wav", "olá, isto é um teste de transcrição local");
    Transcriber t;
    Job first;
    first.start(t, QString::fromStdString(wav.string()), "tiny", std::nullopt);
    ASSERT_TRUE(first.done) << first.error.toStdString();

    // Weights downloaded on first use, with a monitor that never passes 99%.
    ASSERT_GE(first.progress.size(), 3);
    EXPECT_EQ(first.progress[0], "Baixando modelo 'tiny'... 0%");
    // The opening "0%" line has no "(n MB)" part and so does not match. Only reports that measured
    // the download are counted below.
    const QRegularExpression dl(R"(^Baixando modelo 'tiny'\.\.\. (\d+)%  \((\d+) MB\)$)");
    int monitor_lines = 0;
    for (const QString &p : first.progress)
        if (const auto m = dl.match(p); m.hasMatch()) {
            ++monitor_lines;
            EXPECT_LE(m.captured(1).toInt(), 99);
        }
    EXPECT_GE(monitor_lines, 2) << first.progress.join(" | ").toStdString();
    EXPECT_TRUE(first.progress.contains("Transcrevendo áudio..."));
    // The closing line gives a percentage and then position over length; both times stay below ten
    // seconds for this clip, hence the fixed "00:0".
    EXPECT_TRUE(QRegularExpression(R"(^Transcrevendo\.\.\. \d+%\n00:0\d / 00:0\d$)").match(first.progress.last()).hasMatch())
        << first.progress.last().toStdString();

    // One stripped segment per second of the stand-in; joined with spaces.
    ASSERT_GE(first.segments.size(), 2);
    EXPECT_EQ(first.segments[0], "trecho 1");
    EXPECT_EQ(first.text, first.segments.join(' '));
    EXPECT_EQ(first.language, "pt");
    // last_segments() is what export_srt() works from, so it must hold one entry for each segment
    // that was streamed.
    EXPECT_EQ(t.last_segments().size(), first.segments.size());

    const auto calls = whisper_calls();
    // A first run logs two calls: loading the model, with size, device and compute type, and then
    // the transcription with its options.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0]["size"], "tiny");
    EXPECT_EQ(calls[0]["device"], "cpu");
    EXPECT_EQ(calls[0]["compute_type"], "int8");
    const QJsonObject options = calls[1]["options"].toObject();
    EXPECT_EQ(options["beam_size"], 5);
    EXPECT_EQ(options["vad_filter"], true);
    EXPECT_FALSE(options.contains("language")) << "no language means detection";

    // The backup holds the pieces as they came.
    const QStringList backups = QDir(TranscriptBackup::backup_dir()).entryList({"*_Aula 3 _revisão_ _2.txt"});
    ASSERT_EQ(backups.size(), 1);
    const QString backup = QString::fromStdString(
        test_env::read_file(std::filesystem::path(TranscriptBackup::backup_dir().toStdString()) / backups[0].toStdString()));
    EXPECT_TRUE(backup.startsWith("# Áudio → Texto — backup automático\n# Início: "));
    EXPECT_TRUE(backup.contains("\ntrecho 1\ntrecho 2\n"));

    // Same size again: no loading line. Another size: loads it.
    Job second;
    second.start(t, QString::fromStdString(wav.string()), "tiny", "en");
    ASSERT_TRUE(second.done) << second.error.toStdString();
    for (const QString &p : second.progress)
        EXPECT_FALSE(p.startsWith("Baixando modelo") || p.startsWith("Carregando modelo")) << p.toStdString();
    EXPECT_EQ(second.language, "en");
    EXPECT_EQ(whisper_calls().last()["options"].toObject()["language"], "en");

    Job third;
    third.start(t, QString::fromStdString(wav.string()), "base", "pt");
    ASSERT_TRUE(third.done);
    EXPECT_EQ(third.progress.first(), "Baixando modelo 'base'... 0%");

    // Two segments exported byte for byte.
    Job fourth;
    // The engine gives one segment per whole second, so 2.5 seconds yield two, 0 to 1 and 1 to 2,
    // and the expected SRT can be written out in full.
    const auto short_wav = test_env::home() / "curto.wav";
    QProcess ff;
    ff.start("ffmpeg", {"-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2.5", QString::fromStdString(short_wav.string())});
    ASSERT_TRUE(ff.waitForFinished(30000));
    fourth.start(t, QString::fromStdString(short_wav.string()), "base", "pt");
    ASSERT_EQ(t.last_segments().size(), 2);
    const QString srt = QString::fromStdString((test_env::home() / "legenda.srt").string());
    EXPECT_EQ(t.export_srt(srt), srt);
    // Blocks are numbered from 1 and separated by one blank line, and the file ends with a single
    // newline after the last text.
    EXPECT_EQ(test_env::read_file(srt.toStdString()),
              "1\n00:00:00,000 --> 00:00:01,000\ntrecho 1\n\n2\n00:00:01,000 --> 00:00:02,000\ntrecho 2\n");
}

// Closing the screen while a model downloads: the run ends at once, and the
// download monitor says nothing after the run's end.
TEST(TranscriberWhisper, CancelDuringTheModelDownloadEndsAtOnce)
{
    install_whisper_standin();
    const auto wav = test_env::home() / "curto.wav";
    QProcess ff;
    ff.start("ffmpeg", {"-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1.5", QString::fromStdString(wav.string())});
    ASSERT_TRUE(ff.waitForFinished(30000));

    // The callbacks append to events while the test polls it, so both sides take this lock.
    std::mutex mutex;
    QStringList events;
    auto add = [&](const QString &e) {
        std::lock_guard lock(mutex);
        events << e;
    };
    Transcriber::Callbacks cb;
    cb.on_progress = [&](const QString &p) { add(p); };
    cb.on_done = [&](const QString &, const QString &) { add("done"); };
    cb.on_error = [&](const QString &e) { add("error:" + e); };
    // Declared after the mutex and the list its callbacks capture, so that an early return from an
    // ASSERT destroys the Transcriber before them.
    Transcriber t;
    t.transcribe(QString::fromStdString(wav.string()), "small", std::nullopt, Transcriber::PROVIDER_WHISPER, {}, cb);
    // The monitor has reported the growing folder at least once.
    ASSERT_TRUE(test_env::wait_until(
        [&] {
            std::lock_guard lock(mutex);
            return events.size() >= 2 && events.last().contains(" MB)");
        },
        30000));
    // The clock covers cancel() and wait() together, because cancel() alone could return while the
    // run is still winding down.
    const auto before = std::chrono::steady_clock::now();
    t.cancel();
    t.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    std::lock_guard lock(mutex);
    EXPECT_EQ(events.first(), "Baixando modelo 'small'... 0%");
    // Checking the last event after wait() is what catches a late monitor line, and the count
    // below rules out a second ending.
    EXPECT_EQ(events.last(), "error:Operação cancelada.") << events.join(" | ").toStdString();
    EXPECT_EQ(events.filter(QRegularExpression("^(done|error:)")).size(), 1);
}

// The substitute engine is deliberately not installed. The bracketed prefix names the missing
// component and the rest is the text for the user. The test never creates the audio path, yet the
// error concerns the engine.
TEST(TranscriberWhisper, MissingEngineGivesTheComponentMarker)
{
    Transcriber t;
    Job run;
    run.start(t, "/tmp/nada.wav", "small", std::nullopt);
    EXPECT_FALSE(run.done);
    EXPECT_EQ(run.error, "[COMPONENTE:transcricao-local] Transcrição offline ainda não baixada.");
    // A failed run leaves no timed segments, and exporting without them throws instead of writing
    // an empty subtitle file.
    EXPECT_THROW(t.export_srt(QString::fromStdString((test_env::home() / "x.srt").string())), KortavoError);
}

// GoogleTest builds a new fixture for each test, so queued replies and recorded requests do not
// leak from one test to the next. SetUp points the Gemini settings at this server.
struct TranscriberGemini : ::testing::Test {
    FakeAiServer fake;
    void SetUp() override { fake.use_in_settings(); }
};

TEST_F(TranscriberGemini, PromptLanguageSentencesAndUploadOfTheFileItself)
{
    const auto dir = test_env::home() / "Gravações de ação";
    // The bytes are not audio. The Gemini route uploads the file as it stands and the server's
    // reply is scripted, so any content will do.
    test_env::write_file(dir / "reunião.wav", std::string(2048, 'x'));
    const QString path = QString::fromStdString((dir / "reunião.wav").string());
    // The reply is cut after '.', '!' and '?', and the whitespace between sentences is dropped:
    // the double space before "Terceira?" must not show up in a segment.
    fake.set({{"reply_text", "Primeira frase. Segunda frase!  Terceira?"}});
    Transcriber t;
    Job run;
    run.start(t, path, "small", "fr", Transcriber::PROVIDER_GEMINI, FakeAiServer::GEMINI_KEY);
    ASSERT_TRUE(run.done) << run.error.toStdString();
    EXPECT_EQ(run.segments, (QStringList{"Primeira frase.", "Segunda frase!", "Terceira?"}));
    EXPECT_EQ(run.language, "fr");
    EXPECT_EQ(run.progress.mid(0, 4), (QStringList{"Preparando arquivo...", "Enviando arquivo para o Gemini...",
                                                  "Transcrevendo com Gemini 2.5 Flash...",
                                                  "Transcrevendo com Gemini 2.5-flash..."}));
    // Gemini's reply is plain text without times, so its sentences reach on_segment but leave
    // nothing for an SRT export.
    EXPECT_TRUE(t.last_segments().isEmpty());
    EXPECT_THROW(t.export_srt(QString::fromStdString((test_env::home() / "x.srt").string())), KortavoError);

    const auto sent = fake.requests("gemini.generate").back()["body"];
    const std::string prompt = sent["contents"][0]["parts"][0]["text"];
    // Only the first line of the prompt depends on the language: the code "fr" is turned into the
    // language's name in Portuguese.
    EXPECT_EQ(prompt.substr(0, prompt.find('\n')), "Transcreva este áudio em FRANCÊS.");
    // The file itself was uploaded, no temporary copy of it: its own name (in
    // UTF-8, which the JSON of the upload request carries) reached the service.
    const auto start = fake.requests("gemini.upload_start").back()["body"];
    EXPECT_EQ(start["file"]["display_name"], "reunião.wav") << start.dump();
    EXPECT_TRUE(QDir(QDir::tempPath() + "/velunor_tools").entryList({"*.wav"}).isEmpty());
    // Nor is the upload left in the user's Gemini storage.
    EXPECT_TRUE(fake.files().empty()) << fake.files().dump();
    // The server records each method used on an uploaded file under the same key, so the deletions
    // have to be picked out by method.
    int deletes = 0;
    for (const auto &r : fake.requests("gemini.file_get"))
        deletes += r["method"] == "DELETE";
    EXPECT_EQ(deletes, 1);

    // No language: Portuguese in the prompt and "pt" as the label.
    fake.set({{"reply_text", "sem fim de frase"}});
    Job plain;
    plain.start(t, path, "small", std::nullopt, Transcriber::PROVIDER_GEMINI, FakeAiServer::GEMINI_KEY);
    EXPECT_EQ(plain.language, "pt");
    EXPECT_EQ(plain.segments, QStringList{"sem fim de frase"});
    const std::string prompt2 = fake.requests("gemini.generate").back()["body"]["contents"][0]["parts"][0]["text"];
    EXPECT_EQ(prompt2.substr(0, prompt2.find('\n')), "Transcreva este áudio em PORTUGUÊS BRASILEIRO.");
}

TEST_F(TranscriberGemini, QuotaEverywhereFallsBackToWhisper)
{
    install_whisper_standin();
    const auto wav = espeak_wav(test_env::home() / "a.wav", "teste");
    // Two refusals are queued for each model of the fallback list, so neither a second try nor a
    // change of model can rescue the run.
    for (const char *model : gemini_client::MODELS_FALLBACK)
        for (int i = 0; i < 2; ++i)
            fake.enqueue("gemini.generate", {{"preset", "gemini_quota"}, {"retry_delay", "45s"}}, model);
    Transcriber t;
    std::vector<int> sleeps;
    // Records the seconds asked for and returns at once, which keeps the test from really waiting
    // two minutes (4 x 30 s).
    t.set_sleeper([&](int s) { sleeps.push_back(s); });
    Job run;
    run.start(t, QString::fromStdString(wav.string()), "tiny", std::nullopt, Transcriber::PROVIDER_GEMINI,
              FakeAiServer::GEMINI_KEY);
    ASSERT_TRUE(run.done) << run.error.toStdString();
    // The language label also carries the reason for the fallback, so the user can see that the
    // text did not come from Gemini.
    EXPECT_EQ(run.language, "pt (via Whisper local — Gemini falhou: Cota do Gemini esgotada)");
    // The server asks for 45 seconds and the progress line quotes that number, but each wait
    // handed to the sleeper is 30.
    EXPECT_EQ(sleeps, (std::vector<int>{30, 30, 30, 30}));
    EXPECT_TRUE(run.progress.contains("Cota atingida — aguardando 45s e tentando de novo..."));
    bool notice = false;
    for (const QString &p : run.progress)
        notice = notice || (p.startsWith("⚠️ Cota do Gemini esgotada.\nDetalhe: ") && p.endsWith("\n\nUsando Whisper local como alternativa..."));
    EXPECT_TRUE(notice);
    EXPECT_FALSE(t.last_segments().isEmpty());
}

TEST_F(TranscriberGemini, NoWayToReachTheServiceFallsBackToWhisper)
{
    // Real transfers fail in each way: nobody listening, a name that cannot
    // resolve, and a server that accepts and never answers.
    install_whisper_standin();
    const auto wav = espeak_wav(test_env::home() / "a.wav", "teste de rede");
    // The detail differs with the cause, while the language label and the first line of the notice
    // are the same for all three.
    struct Case {
        const char *name;
        std::string base_url;
        const char *detail;
    };
    // Port 1 on the loopback address refuses the connection, and names under .invalid are reserved
    // so that they never resolve.
    const Case cases[] = {
        {"refused", "http://127.0.0.1:1", "Não consegui me conectar ao servidor."},
        {"dns", "https://nohost.invalid", "Sem conexão com a internet (falha de DNS)."},
        {"silent", fake.base_url(), "A conexão demorou demais e expirou."},
    };
    // Queued once before the loop: the first two cases never reach this server, so the hang is
    // still there for "silent". Its 30 seconds outlast the two-second timeout set below.
    fake.enqueue("gemini.upload_start", {{"behaviour", "hang"}, {"seconds", 30}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config::set_value(settings::GEMINI_BASE_URL, QString::fromStdString(c.base_url));
        Transcriber t;
        t.set_gemini_timeout(2);
        Job run;
        run.start(t, QString::fromStdString(wav.string()), "tiny", std::nullopt, Transcriber::PROVIDER_GEMINI,
                  FakeAiServer::GEMINI_KEY);
        ASSERT_TRUE(run.done) << run.error.toStdString();
        EXPECT_EQ(run.language, "pt (via Whisper local — Gemini falhou: Sem conexão com o Gemini (rede/DNS))");
        const QString notice = "⚠️ Sem conexão com o Gemini (rede/DNS).\nDetalhe: " + QString::fromUtf8(c.detail);
        EXPECT_EQ(run.progress.filter(notice).size(), 1) << run.progress.join(" | ").toStdString();
        EXPECT_TRUE(run.progress.last().startsWith("Transcrevendo")) << run.progress.last().toStdString();
        EXPECT_FALSE(t.last_segments().isEmpty());
        // Nothing technical or English reaches the screen.
        for (const QString &line : run.progress)
            for (const char *english : {"Failed", "resolve", "timed out", "Connection", "refused"})
                EXPECT_FALSE(line.contains(english)) << line.toStdString();
    }
}

// Both routes fail in turn: the network first, then the fallback, as no engine is installed. The
// final error is the second one, which the user can act on by downloading the component, and the
// notice about the first remains in the progress.
TEST_F(TranscriberGemini, NetworkFailureWithoutLocalEngineEndsInTheComponentOffer)
{
    config::set_value(settings::GEMINI_BASE_URL, "http://127.0.0.1:1");
    test_env::write_file(test_env::home() / "a.wav", "x");
    Transcriber t;
    Job run;
    run.start(t, QString::fromStdString((test_env::home() / "a.wav").string()), "small", std::nullopt,
              Transcriber::PROVIDER_GEMINI, FakeAiServer::GEMINI_KEY);
    EXPECT_EQ(run.error, "[COMPONENTE:transcricao-local] Transcrição offline ainda não baixada.");
    EXPECT_EQ(run.progress.filter("Usando Whisper local como alternativa...").size(), 1);
}

TEST_F(TranscriberGemini, ClosingDuringTheQuotaWaitEndsAtOnceWithoutFallback)
{
    install_whisper_standin();
    const auto wav = espeak_wav(test_env::home() / "a.wav", "teste");
    fake.enqueue("gemini.generate", {{"preset", "gemini_quota"}, {"retry_delay", "45s"}}, "gemini-2.5-flash");
    std::promise<void> waiting;
    // Lets the promise be set only once: a second quota line would otherwise throw from inside the
    // callback.
    bool signalled = false;
    QStringList progress;
    QString error;
    bool done = false;
    // Held by pointer so the test can destroy it mid-run. It comes after everything its callbacks
    // capture because destruction still reports an error through them.
    auto t = std::make_unique<Transcriber>();
    Transcriber::Callbacks cb;
    cb.on_progress = [&](const QString &p) {
        progress << p;
        if (p.startsWith("Cota atingida") && !signalled) {
            signalled = true;
            waiting.set_value();
        }
    };
    cb.on_done = [&](const QString &, const QString &) { done = true; };
    cb.on_error = [&](const QString &e) { error = e; };
    t->transcribe(QString::fromStdString(wav.string()), "tiny", std::nullopt, Transcriber::PROVIDER_GEMINI,
                  FakeAiServer::GEMINI_KEY, cb);
    ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto begin = std::chrono::steady_clock::now();
    t.reset(); // the real, interruptible 30-second wait is under way
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_FALSE(done);
    EXPECT_EQ(error, "Operação cancelada.");
    // A cancelled wait must not be taken for a Gemini failure, which would start the local engine.
    // The missing call log confirms that it never ran.
    EXPECT_TRUE(progress.filter("Whisper").isEmpty()) << progress.join(" | ").toStdString();
    EXPECT_FALSE(QFile::exists(QString::fromStdString((test_env::home() / "whisper_calls.jsonl").string())));
}

TEST_F(TranscriberGemini, RefusalsBecomeFriendlyTexts)
{
    test_env::write_file(test_env::home() / "a.wav", "x");
    const QString path = QString::fromStdString((test_env::home() / "a.wav").string());
    Transcriber t;
    // A blocked answer is an error, never an empty transcript.
    fake.enqueue("gemini.generate", {{"preset", "gemini_candidate_blocked"}, {"reason", "SAFETY"}});
    Job blocked;
    blocked.start(t, path, "small", std::nullopt, Transcriber::PROVIDER_GEMINI, FakeAiServer::GEMINI_KEY);
    EXPECT_FALSE(blocked.done);
    EXPECT_EQ(blocked.error, "O Gemini interrompeu a resposta: conteúdo considerado sensível (SAFETY).");
    EXPECT_TRUE(fake.files().empty()) << "a failed run removes its upload too";
    Job bad_key;
    bad_key.start(t, path, "small", std::nullopt, Transcriber::PROVIDER_GEMINI, "AIza-errada");
    EXPECT_EQ(bad_key.error, "API key do Gemini inválida ou sem permissão.");
    Job no_key;
    no_key.start(t, path, "small", std::nullopt, Transcriber::PROVIDER_GEMINI, "  ");
    EXPECT_EQ(no_key.error, "[APIKEY:gemini] API key do Gemini não configurada.");
}

TEST(TranscriberText, Helpers)
{
    EXPECT_EQ(Transcriber::_srt_time(3661.5), "01:01:01,500");
    // Milliseconds are cut, not rounded: 99.9 ms gives 099. In the line above, 3661.5 s is 1 h, 1
    // min and 1.5 s.
    EXPECT_EQ(Transcriber::_srt_time(0.0999), "00:00:00,099");
    // "large" maps to the v3 repository, while "small" keeps its own name.
    EXPECT_EQ(Transcriber::_repo_name("large"), "models--Systran--faster-whisper-large-v3");
    EXPECT_EQ(Transcriber::_repo_name("small"), "models--Systran--faster-whisper-small");
    struct Delay {
        const char *text;
        int seconds;
    };
    // The number is found in several spellings. A delay of zero and a text without a number both
    // give the default of 8 seconds.
    for (const Delay d : {Delay{"retryDelay: \"45s\"", 45}, Delay{"Retry-Delay 12", 12}, Delay{"tente em 20 seconds", 20},
                          Delay{"retry_delay: 0", 8}, Delay{"sem número", 8}}) {
        EXPECT_EQ(Transcriber::_extract_retry_delay(d.text), d.seconds) << d.text;
    }
    struct Friendly {
        const char *raw;
        const char *starts;
    };
    // Each raw text is recognised by a code or phrase inside it. One that matches nothing is
    // passed through unchanged, so an unknown error is still shown.
    for (const Friendly f : {Friendly{"401 UNAUTHENTICATED", "API key do Gemini inválida"},
                             Friendly{"429 RESOURCE_EXHAUSTED", "Cota grátis do Gemini esgotada por agora.\nSoluções:"},
                             Friendly{"File size exceeds the limit", "Arquivo muito grande pro Gemini."},
                             Friendly{"getaddrinfo failed", "Sem conexão com o Gemini (falha de rede / DNS).\nSolução:"},
                             Friendly{"Operation timeout", "Não foi possível conectar ao Gemini"},
                             Friendly{"algo estranho", "algo estranho"}}) {
        EXPECT_TRUE(Transcriber::_friendly_gemini_error(f.raw).startsWith(QString::fromUtf8(f.starts))) << f.raw;
    }
}

TEST(TranscriptBackup, NamesLayoutAndTheTwoHundredByteRule)
{
    // Characters unfit for a file name become '_' while accented letters stay. Long names are cut
    // to 50 characters, and an empty or blank one gets a fixed name.
    EXPECT_EQ(TranscriptBackup::_safe("Aula 3 (revisão) #2"), "Aula 3 _revisão_ _2");
    EXPECT_EQ(TranscriptBackup::_safe(QString(70, 'a')).size(), 50);
    EXPECT_EQ(TranscriptBackup::_safe(""), "transcricao");
    EXPECT_EQ(TranscriptBackup::_safe("   "), "transcricao");

    {
        TranscriptBackup b("/x/y/Aula 3 (revisão) #2.mp3", "Áudio → Texto");
        ASSERT_TRUE(b.file_path());
        EXPECT_TRUE(b.file_path()->endsWith("_Aula 3 _revisão_ _2.txt"));
        EXPECT_TRUE(b.file_path()->startsWith(config::default_transcript_backup_dir()));
        // The 250 letters pass the 200-byte mark, so close() takes the pieces as sufficient and
        // leaves out the full text. The trailing spaces are dropped on writing.
        b.write(QString(250, 'p') + "   ");
        b.write("");
        b.close("TEXTO COMPLETO");
        const QString text = QString::fromStdString(test_env::read_file(b.file_path()->toStdString()));
        EXPECT_FALSE(text.contains("TEXTO COMPLETO")) << "more than 200 bytes were written already";
        EXPECT_TRUE(text.contains("# Origem: /x/y/Aula 3 (revisão) #2.mp3\n#" + QString(50, '-') + "\n\n" + QString(250, 'p') + "\n"));
        EXPECT_TRUE(QRegularExpression("\n\n#-{50}\n# Fim: \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\n$").match(text).hasMatch());
    }
    {
        config::set_value(settings::TRANSCRIPT_BACKUP_DIR, QString::fromStdString((test_env::home() / "meus backups").string()));
        // Without a source path the file is named after the title, and the header has no "#
        // Origem" line.
        TranscriptBackup b({}, "Reunião");
        ASSERT_TRUE(b.file_path());
        EXPECT_TRUE(b.file_path()->contains("/meus backups/"));
        EXPECT_TRUE(b.file_path()->endsWith("_Reunião.txt"));
        // Nothing was written piece by piece, so the total is under 200 bytes and close() stores
        // the full text itself, trimmed.
        b.close("  texto curto  ");
        const QString text = QString::fromStdString(test_env::read_file(b.file_path()->toStdString()));
        EXPECT_TRUE(text.contains("\n\ntexto curto\n\n#")) << text.toStdString();
        EXPECT_FALSE(text.contains("# Origem"));
    }
    {
        // A folder that cannot be made: no backup, and nothing raised.
        test_env::write_file(test_env::home() / "arquivo", "x");
        // "arquivo" is a plain file, so no folder can be created below it. The backup then has no
        // path, and write() and close() do nothing.
        config::set_value(settings::TRANSCRIPT_BACKUP_DIR, QString::fromStdString((test_env::home() / "arquivo" / "sub").string()));
        TranscriptBackup b("a.mp3");
        EXPECT_FALSE(b.file_path());
        EXPECT_NO_THROW(b.write("x"));
        EXPECT_NO_THROW(b.close("y"));
    }
}

} // namespace
