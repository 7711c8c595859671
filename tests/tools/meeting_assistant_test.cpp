/*
 * Runs the meeting recorder on generated sound and checks what it reports, stores and sends. A
 * source pushes blocks of samples into the recorder, which passes chunks to the local Whisper
 * engine or to a fake Gemini server, and the callbacks collect the results in a Log. A test sets
 * the sources, starts, waits until the sound has been handed over, stops, and waits for the end of
 * the drain before it reads the Log. The filter tests at the top call static functions without
 * recording; the last test goes through a real sound server.
 */
#include "tools/meeting_assistant.h"

#include "tools/error.h"
#include "tools/transcript_backup.h"

#include "support/fake_ai_server.h"
#include "support/sound_server.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Everything one recording reported, in order.
struct Log {
    // Mutable because get() is const and still has to lock. The callbacks may run while the test
    // thread reads.
    mutable std::mutex mutex;
    QStringList segments; // "speaker|text"
    QList<int> ids;
    QStringList updates; // "id|speaker|text"
    QStringList status;
    QStringList warnings;
    QStringList errors;
    QStringList meters;
    std::promise<void> finished;
    // Must stay declared after the promise it is made from, since members are initialised in order
    // of declaration. It is shared so that wait() and done() can be called repeatedly, while
    // get_future works once.
    std::shared_future<void> finished_future = finished.get_future().share();

    // The callbacks hold a pointer to this Log, so it has to outlive the recording; the tests wait
    // for the end before it goes out of scope.
    MeetingAssistant::Callbacks callbacks()
    {
        MeetingAssistant::Callbacks cb;
        cb.on_segment = [this](const QString &speaker, const QString &text, const QString &time, int id) {
            const std::lock_guard lock(mutex);
            EXPECT_TRUE(QRegularExpression(R"(^\d\d:\d\d:\d\d$)").match(time).hasMatch()) << time.toStdString();
            segments << speaker + "|" + text;
            // Appended under the same lock as the text, so position i in both lists belongs to the
            // same segment.
            ids << id;
        };
        // The time is left out of the record because it depends on when the test runs.
        cb.on_segment_updated = [this](int id, const QString &speaker, const QString &text, const QString &) {
            const std::lock_guard lock(mutex);
            updates << QString::number(id) + "|" + speaker + "|" + text;
        };
        cb.on_status = [this](const QString &m) {
            const std::lock_guard lock(mutex);
            status << m;
        };
        cb.on_warning = [this](const QString &m) {
            const std::lock_guard lock(mutex);
            warnings << m;
        };
        cb.on_error = [this](const QString &m) {
            const std::lock_guard lock(mutex);
            errors << m;
        };
        // Meter reports repeat during a recording, so a source is noted once, at its first report,
        // and the level is ignored.
        cb.on_meter = [this](const QString &source, double) {
            const std::lock_guard lock(mutex);
            if (!meters.contains(source))
                meters << source;
        };
        // A second call would throw, since a promise can be fulfilled once: the end of a recording
        // must be reported a single time.
        cb.on_finished = [this] { finished.set_value(); };
        return cb;
    }
    // Returns false when time runs out, so a recording that does not end fails the test instead of
    // blocking it. With 0s it merely asks whether the end has been reported.
    bool wait(std::chrono::seconds timeout = 60s) const { return finished_future.wait_for(timeout) == std::future_status::ready; }
    bool done() const { return wait(0s); }
    // Takes a pointer to a member, such as &Log::segments, and returns a copy made under the lock,
    // so the caller can go through the list while more results arrive.
    template <typename T> T get(T Log::*member) const
    {
        const std::lock_guard lock(mutex);
        return this->*member;
    }
};

// A 220 Hz tone. At amplitude 0.1 its mean absolute value is about 0.064, far above the 0.003 that
// counts as silence; amplitude 0 gives pure silence of the same length.
audio_io::Block voice(double seconds, double amplitude = 0.1)
{
    audio_io::Block b(static_cast<std::size_t>(seconds * MeetingAssistant::SAMPLE_RATE));
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::int16_t>(32767 * amplitude * std::sin(2 * M_PI * 220 * double(i) / MeetingAssistant::SAMPLE_RATE));
    return b;
}

// A source that hands over `seconds` of sound in capture-sized blocks, then
// waits for the stop like a device that has nothing more to say.
MeetingAssistant::Source delivers(double seconds, double amplitude = 0.1, std::atomic<bool> *delivered = nullptr)
{
    // Everything is captured by value, the pointer to the flag included, so the flag itself must
    // live as long as the source is in use.
    return [=](const audio_io::CaptureOptions &o, const audio_io::BlockFn &on_block) {
        const audio_io::Block all = voice(seconds, amplitude);
        for (std::size_t at = 0; at < all.size(); at += std::size_t(o.block_frames)) {
            // The last block is cut short when the sound is no multiple of the block size. With
            // zero seconds the loop does not run and no block is handed over.
            const auto end = all.begin() + std::min(all.size(), at + std::size_t(o.block_frames));
            on_block(audio_io::Block(all.begin() + at, end));
        }
        // Set after the last block has been handed over, so a test that waits for it can stop the
        // recording without losing sound.
        if (delivered)
            *delivered = true;
        while (o.keep_going())
            job::sleep_for(5ms);
    };
}

// Builds the text expected from the engine used here, one numbered piece per second and at least
// one: 3 gives "trecho 1 trecho 2 trecho 3". The text thus shows how much sound reached the
// engine.
QString stand_in_text(int seconds)
{
    QStringList words;
    for (int i = 1; i <= std::max(1, seconds); ++i)
        words << "trecho " + QString::number(i);
    return words.join(' ');
}

// The engine's log holds one JSON object per line, "load" or "transcribe" in its "call" field. A
// line that does not parse gives an empty object and is passed over.
QList<QJsonObject> whisper_calls(const QString &call)
{
    QList<QJsonObject> out;
    const QString log = QString::fromStdString(test_env::read_file(test_env::home() / "whisper_calls.jsonl"));
    for (const QString &line : log.split('\n', Qt::SkipEmptyParts)) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o["call"].toString() == call)
            out << o;
    }
    return out;
}

// A successful reply with one candidate and one text part. json::array states the one-element
// lists outright, as nested braces alone are ambiguous to the library.
json gemini_text(const std::string &text)
{
    return {{"status", 200},
            {"body", {{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", text}}})}, {"role", "model"}}},
                                                   {"finishReason", "STOP"}}})}}}};
}

// Uses EXPECT because ASSERT needs a function that returns void. Without a path the result is
// empty text, so the caller's comparison fails as well.
QString backup_text(const MeetingAssistant &m)
{
    const auto path = m.backup_path();
    EXPECT_TRUE(path.has_value());
    return path ? QString::fromStdString(test_env::read_file(path->toStdString())) : QString();
}

// Starts, waits until the sources have been read, stops and waits for the
// drain to end.
void record_and_stop(MeetingAssistant &m, Log &log, const QString &provider, const QString &key = {}, bool cleanup = false,
                     std::atomic<bool> *delivered = nullptr)
{
    // The key and the clean-up flag come in the opposite order in start.
    m.start("small", provider, log.callbacks(), cleanup, key);
    if (delivered) {
        // Also ends when the recording has finished, so an early failure does not cost the whole
        // timeout.
        ASSERT_TRUE(test_env::wait_until([&] { return delivered->load() || log.done(); }, 60000));
    }
    m.stop();
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(log.wait());
}

// ---- filters ---------------------------------------------------------------

TEST(MeetingFilters, HallucinationSimilarityAndRepetitionRules)
{
    enum Kind { Garbage, Similar, Collapse };
    // One table serves three functions: Garbage rows leave b empty, and Collapse rows compare with
    // b and do not use expected.
    struct Case {
        Kind kind;
        QString a;
        QString b; // second text, or the expected collapse
        bool expected;
    };
    // The rows sit close to the limits. Similarity of 23/29, about 0.79, is enough and 13/19,
    // about 0.68, is not. Two distinct words out of ten are garbage, five are not. Three or more
    // equal words in a row shrink to one, whatever their case, while a pair such as "sim sim"
    // stays.
    const Case cases[] = {
        {Garbage, "a", {}, true},
        {Garbage, "Olá, tudo bem?", {}, true}, // the initial prompt coming back
        {Garbage, "  OBRIGADO  ", {}, true},
        {Garbage, "Legendado por", {}, true},
        {Garbage, "obrigado pessoal", {}, false},
        {Garbage, "sim sim sim sim sim sim sim sim sim não", {}, true},      // 2 distinct of 10
        {Garbage, "sim sim sim não não não talvez talvez a b", {}, false},   // 5 of 10
        {Garbage, "um dois três um dois três um dois três", {}, true},       // a three-word loop
        {Garbage, "ação é boa ação é boa ação é boa", {}, true},             // accented words loop too
        {Garbage, "um dois três um dois três", {}, false},                   // only one repetition
        {Garbage, "vamos começar a reunião", {}, false},
        {Similar, "vamos começar a reunião", "vamos começar a reunião agora", true}, // 23/29
        {Similar, "vamos começar", "vamos começar agora", false},                   // 13/19
        {Similar, "Bom dia", " bom DIA ", true},
        {Similar, "", "bom dia", false},
        {Similar, "bom dia", "", false},
        {Similar, "bom dia", "boa tarde", false},
        {Collapse, "não não NÃO não e sim sim", "não e sim sim", true},
        {Collapse, "vai vai vai vai", "vai", true},
        {Collapse, "ação, ação, ação! feito", "ação! feito", true},
        {Collapse, "sim sim", "sim sim", true},
        {Collapse, "é é é", "é", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a.toStdString() + " / " + c.b.toStdString());
        switch (c.kind) {
        case Garbage:
            EXPECT_EQ(MeetingAssistant::_is_garbage(c.a), c.expected);
            break;
        case Similar:
            EXPECT_EQ(MeetingAssistant::_too_similar(c.a, c.b), c.expected);
            break;
        case Collapse:
            EXPECT_EQ(MeetingAssistant::_collapse_repetitions(c.a), c.b);
            break;
        }
    }
}

TEST(MeetingFilters, SilenceThresholdAndGeminiWav)
{
    // A mean absolute value of exactly 0.003 is silence; a hair above is not.
    std::vector<float> chunk(1000, 0.0f);
    chunk[0] = chunk[1] = chunk[2] = 1.0f; // mean 3/1000
    EXPECT_FALSE(MeetingAssistant::_has_voice(chunk));
    // The sign must not matter: the mean of absolute values rises to 0.004, while a plain mean
    // would fall to 0.002 and pass for silence.
    chunk[3] = -1.0f;
    EXPECT_TRUE(MeetingAssistant::_has_voice(chunk));
    // An empty chunk has no voice, and no mean to compute.
    EXPECT_FALSE(MeetingAssistant::_has_voice({}));

    // Six samples of two bytes follow a 44-byte header, 56 bytes in all. The values cover the
    // normal range, both kinds of overflow and the rounding near zero and near full scale.
    const QByteArray wav = MeetingAssistant::wav_bytes({0.5f, -0.5f, 1.5f, -2.0f, 0.00002f, -0.99999f});
    ASSERT_EQ(wav.size(), 44 + 6 * 2);
    // Puts the bytes together in little-endian order, as WAV stores them. The step through quint8
    // matters where char is signed, since a byte above 127 would otherwise extend its sign into
    // the upper bits.
    auto u32 = [&](int at) { return quint32(quint8(wav[at])) | quint32(quint8(wav[at + 1])) << 8 | quint32(quint8(wav[at + 2])) << 16 | quint32(quint8(wav[at + 3])) << 24; };
    auto u16 = [&](int at) { return quint16(quint8(wav[at]) | quint8(wav[at + 1]) << 8); };
    EXPECT_EQ(wav.left(4), "RIFF");
    // The RIFF size leaves out the first eight bytes of the file: 56 - 8 = 48, which is 36 plus
    // the 12 bytes of sound.
    EXPECT_EQ(u32(4), 36u + 12u);
    EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(u16(20), 1); // PCM
    EXPECT_EQ(u16(22), 1); // mono
    EXPECT_EQ(u32(24), 16000u);
    // Bytes per second: 16000 samples of one channel at two bytes.
    EXPECT_EQ(u32(28), 32000u);
    EXPECT_EQ(u16(34), 16);
    EXPECT_EQ(wav.mid(36, 4), "data");
    EXPECT_EQ(u32(40), 12u);
    // Clipped to full scale, then truncated toward zero.
    const qint16 expected[] = {16383, -16383, 32767, -32767, 0, -32766};
    // Samples are scaled by 32767: 0.5 gives 16383.5 and becomes 16383, 0.00002 gives 0.66 and
    // becomes 0, and -0.99999 gives -32766.67 and becomes -32766. As -2.0 is clipped to -1 first,
    // it ends at -32767 and not at -32768.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(qint16(u16(44 + 2 * i)), expected[i]) << i;
}

TEST(MeetingFilters, CleanupContextAndSavedMeetingFile)
{
    using E = MeetingAssistant::Entry;
    EXPECT_EQ(MeetingAssistant::cleanup_context({}), "(início da conversa)");
    // The newest entry is the one to be corrected and does not count as context, so a single entry
    // gives the same text as none.
    EXPECT_EQ(MeetingAssistant::cleanup_context({E{"Você", "a", "10:00:00"}}), "(início da conversa)");
    const QVector<E> five = {E{"Você", "um", "t"}, E{"Outros", "dois", "t"}, E{"Você", "três", "t"}, E{"Outros", "quatro", "t"},
                             E{"Você", "cinco", "t"}};
    // Of five entries the last is left out and the three before it are used, oldest first; the
    // first entry is too far back.
    EXPECT_EQ(MeetingAssistant::cleanup_context(five), "[Outros] dois\n[Você] três\n[Outros] quatro");

    // The 59 seconds show that the minute is cut and not rounded: the heading reads 14:05.
    const QDateTime when(QDate(2026, 3, 9), QTime(14, 5, 59));
    const QString transcript = "[Você 14:03:12] bom dia, pessoal\n[Outros 14:03:30] bom dia";
    const QString rule(60, '='), line(60, '-');
    EXPECT_EQ(MeetingAssistant::meeting_file_text("  **Resumo** curto\n", transcript, when),
              rule + "\nREUNIÃO — 09/03/2026 14:05\n" + rule + "\n\nRESUMO\n" + line + "\n**Resumo** curto\n\nTRANSCRIÇÃO COMPLETA\n"
                  + line + "\n" + transcript + "\n");
    // A summary of whitespace alone drops the whole RESUMO section, heading and rule included.
    EXPECT_EQ(MeetingAssistant::meeting_file_text(" \n", transcript, when),
              rule + "\nREUNIÃO — 09/03/2026 14:05\n" + rule + "\n\nTRANSCRIÇÃO COMPLETA\n" + line + "\n" + transcript + "\n");
}

// ---- whisper ---------------------------------------------------------------

TEST(MeetingWhisper, ChunksReachTheEngineAsArraysWithTheMeetingOptions)
{
    install_whisper_standin();
    MeetingAssistant m;
    std::atomic<bool> delivered{false};
    // The microphone carries a tone and the system side silence of equal length, so one chunk
    // should be transcribed and the other counted as silent.
    m.set_sources(delivers(13, 0.1, &delivered), delivers(13, 0.0));
    Log log;
    m.start("small", MeetingAssistant::PROVIDER_WHISPER, log.callbacks());
    // Thirteen seconds fill both buffers past a chunk: the loop takes them
    // while still recording.
    ASSERT_TRUE(test_env::wait_until([&] { return !log.get(&Log::segments).isEmpty() || log.done(); }, 60000));
    m.stop();
    ASSERT_TRUE(log.wait());

    // The whole buffer of 13 seconds goes out as one chunk; it is not cut at twelve with a rest
    // left over.
    EXPECT_EQ(log.get(&Log::segments), QStringList{"Você|" + stand_in_text(13)});
    EXPECT_EQ(log.get(&Log::errors), QStringList());
    const QStringList status = log.get(&Log::status);
    EXPECT_EQ(status.first(), "Carregando modelo Whisper...");
    EXPECT_TRUE(status.contains("🔴 Gravando — fale algo!"));
    EXPECT_TRUE(status.contains("🔴 Gravando — 1 falas / 1 silêncios"));
    // The closing line counts the transcribed chunks and leaves out the silent one.
    EXPECT_EQ(status.last(), "⏹️ Encerrado — 1 falas transcritas");
    QStringList meters = log.get(&Log::meters);
    // The two sources run side by side, so either may report first.
    meters.sort();
    EXPECT_EQ(meters, (QStringList{"mic", "sys"}));

    const auto loads = whisper_calls("load");
    ASSERT_EQ(loads.size(), 1);
    EXPECT_EQ(loads[0]["device"], "cpu");
    EXPECT_EQ(loads[0]["compute_type"], "int8");
    const auto calls = whisper_calls("transcribe");
    ASSERT_EQ(calls.size(), 1); // the silent system chunk never reaches the engine
    EXPECT_EQ(calls[0]["audio"], "<array>");
    // 208,000 samples, with nothing lost or padded on the way from the capture blocks to the
    // engine.
    EXPECT_EQ(calls[0]["samples"].toInt(), 13 * 16000);
    const QJsonObject expected = QJsonDocument::fromJson(R"({
        "language": "pt", "initial_prompt": "Olá, tudo bem?", "beam_size": 5, "temperature": 0.0,
        "vad_filter": true, "vad_parameters": {"min_silence_duration_ms": 1500, "speech_pad_ms": 200, "threshold": 0.5},
        "no_speech_threshold": 0.85, "compression_ratio_threshold": 2.0, "log_prob_threshold": -0.8,
        "condition_on_previous_text": false, "hallucination_silence_threshold": 1.5})")
                                     .object();
    // Comparing whole objects ignores the order of the options but fails on a missing, extra or
    // changed one.
    EXPECT_EQ(calls[0]["options"].toObject(), expected);
}

// After stop, what a source holds beyond one second is still transcribed
// (forced, shorter than a chunk); one second or less is dropped.
TEST(MeetingWhisper, StopBeforeTwelveSecondsDrainsWhatIsLongerThanOneSecond)
{
    install_whisper_standin();
    struct Case {
        double mic, sys;
        QStringList segments;
        int falas;
    };
    // The second row has exactly one second on both sides and gives nothing, so the limit itself
    // is dropped. In the third the microphone is dropped and the system side kept: the two are
    // judged separately.
    const Case cases[] = {
        {3.0, 0.0, {"Você|" + stand_in_text(3)}, 1},
        {1.0, 1.0, {}, 0},
        {0.5, 2.0, {"Outros|" + stand_in_text(2)}, 1},
    };
    // Shared by all the recordings, which the count of model loads at the end relies on.
    MeetingAssistant m;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mic);
        std::atomic<bool> mic_done{false}, sys_done{false};
        m.set_sources(delivers(c.mic, 0.1, &mic_done), delivers(c.sys, 0.1, &sys_done));
        Log log;
        m.start("small", MeetingAssistant::PROVIDER_WHISPER, log.callbacks());
        // Both sources must have handed over everything, as stopping earlier would shorten the
        // sound and change the expected text.
        ASSERT_TRUE(test_env::wait_until([&] { return (mic_done && sys_done) || log.done(); }, 60000));
        m.stop();
        ASSERT_TRUE(log.wait());
        EXPECT_EQ(log.get(&Log::segments), c.segments);
        EXPECT_EQ(log.get(&Log::status).last(), "⏹️ Encerrado — " + QString::number(c.falas) + " falas transcritas");
        // Segments accepted while draining reach the crash-safe file, which
        // is closed only after them.
        const QString backup = backup_text(m);
        EXPECT_TRUE(backup.startsWith("# Reunião — backup automático\n")) << backup.toStdString();
        int last = 0;
        for (const QString &s : c.segments) {
            const QStringList parts = s.split('|');
            // The text is escaped so that its characters match literally. The time is matched by
            // its shape alone, because it depends on the clock.
            const QRegularExpression line("\\[\\d\\d:\\d\\d:\\d\\d\\] " + parts[0] + ": " + QRegularExpression::escape(parts[1]) + "\n");
            const auto match = line.match(backup);
            ASSERT_TRUE(match.hasMatch()) << backup.toStdString();
            EXPECT_GT(match.capturedStart(), last);
            last = match.capturedStart();
        }
        // A missing end mark gives -1, which fails here too, since last is at least 0.
        EXPECT_GT(backup.indexOf("# Fim: "), last);

        // The transcript and the saved file, byte for byte.
        const QVector<MeetingAssistant::Entry> entries = m.full_transcript();
        ASSERT_EQ(entries.size(), c.segments.size());
        QString expected;
        // Lines are joined by a line break with none after the last. In the row without segments
        // both the transcript and the saved file are empty.
        for (int i = 0; i < entries.size(); ++i)
            expected += (i ? "\n" : "") + QString("[%1 %2] %3").arg(entries[i].speaker, entries[i].time, entries[i].text);
        // The test does not create the folder "pasta nova", so saving has to. The accent in the
        // file name checks that the path survives the conversions.
        const QString path = QString::fromStdString((test_env::home() / "pasta nova" / "reunião.txt").string());
        EXPECT_EQ(m.save_transcript(path), path);
        EXPECT_EQ(QString::fromStdString(test_env::read_file(path.toStdString())), expected);
    }
    EXPECT_EQ(whisper_calls("load").size(), 1); // one load serves every recording of a size
}

// A new recording while the previous one still drains: each keeps its own
// transcript, callbacks and backup, and the clock starts again at zero.
TEST(MeetingWhisper, NewStartWhileTheLastRecordingDrainsDoesNotMixThem)
{
    install_whisper_standin();
    MeetingAssistant m;
    // Tells the recordings apart: the first call of the source takes the long path below, a later
    // one gives three seconds.
    std::atomic<int> calls{0};
    std::atomic<bool> first_delivered{false}, second_delivered{false};
    m.set_sources(
        [&](const audio_io::CaptureOptions &o, const audio_io::BlockFn &on_block) {
            if (calls++ > 0) {
                delivers(3, 0.1, &second_delivered)(o, on_block);
                return;
            }
            // Under a chunk for a while (the clock runs), then a long chunk
            // that keeps the first recording busy well after its stop.
            on_block(voice(11));
            // Real time has to pass here so that elapsed() reaches at least 1. Eleven seconds of
            // sound are below the twelve of a chunk, so they stay in the buffer and go out with
            // the 49 that follow, as one chunk of 60.
            job::sleep_for(1200ms);
            on_block(voice(49));
            first_delivered = true;
            while (o.keep_going())
                job::sleep_for(5ms);
        },
        delivers(0, 0));
    Log first;
    m.start("small", MeetingAssistant::PROVIDER_WHISPER, first.callbacks());
    ASSERT_TRUE(test_env::wait_until([&] { return first_delivered.load() || first.done(); }, 60000));
    EXPECT_GE(m.elapsed(), 1);
    m.stop();
    // Read before the next start, because backup_path() then refers to the new recording.
    const QString first_backup = *m.backup_path();
    // The overlap is the point of the test, so it stops here if the first recording has already
    // drained.
    ASSERT_FALSE(first.done());

    Log second;
    m.start("small", MeetingAssistant::PROVIDER_WHISPER, second.callbacks());
    EXPECT_EQ(m.elapsed(), 0);
    EXPECT_TRUE(m.full_transcript().isEmpty());
    ASSERT_TRUE(test_env::wait_until([&] { return second_delivered.load() || second.done(); }, 60000));
    EXPECT_FALSE(first.done()) << "the first recording ended before the second began: nothing was tested";
    m.stop();
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());

    EXPECT_EQ(first.get(&Log::segments), QStringList{"Você|" + stand_in_text(60)});
    EXPECT_EQ(second.get(&Log::segments), QStringList{"Você|" + stand_in_text(3)});
    // Numbering restarts with each recording. An id of 1 would mean the counter was shared with
    // the first one.
    EXPECT_EQ(second.get(&Log::ids), QList<int>{0});
    ASSERT_EQ(m.full_transcript().size(), 1);
    EXPECT_EQ(m.full_transcript()[0].text, stand_in_text(3));
    const QString second_backup = *m.backup_path();
    EXPECT_NE(first_backup, second_backup);
    const QString a = QString::fromStdString(test_env::read_file(first_backup.toStdString()));
    const QString b = QString::fromStdString(test_env::read_file(second_backup.toStdString()));
    // "trecho 60" can come only from the first recording's 60 seconds, so it serves as the mark
    // that tells the two files apart.
    EXPECT_TRUE(a.contains("trecho 60")) << a.toStdString();
    EXPECT_FALSE(b.contains("trecho 60")) << b.toStdString();
    EXPECT_TRUE(b.contains("Você: " + stand_in_text(3) + "\n")) << b.toStdString();
}

TEST(MeetingWhisper, CleanupReplacesSegmentsInPlaceUnlessTheModelGivesUp)
{
    install_whisper_standin();
    FakeAiServer server;
    server.use_in_settings();
    struct Case {
        std::string reply;
        QString text; // what the transcript holds afterwards
        bool updated;
    };
    // The transcript changes in the first and last rows. A bare marker means the model gave up,
    // and a reply equal to the raw text changes nothing, so neither reports an update. A longer
    // reply that merely begins with the marker is taken as a correction.
    const Case cases[] = {
        {"Trecho um, trecho dois e trecho três.", "Trecho um, trecho dois e trecho três.", true},
        {"[ininteligível]", stand_in_text(3), false},
        {"trecho 1 trecho 2 trecho 3", stand_in_text(3), false},
        {"[ininteligível] — mas parece que são três trechos", "[ininteligível] — mas parece que são três trechos", true},
    };
    MeetingAssistant m;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        server.enqueue("gemini.generate", gemini_text(c.reply));
        // The server's record grows from case to case, so requests are counted from here.
        const auto before = server.requests("gemini.generate").size();
        std::atomic<bool> delivered{false};
        m.set_sources(delivers(3, 0.1, &delivered), delivers(0, 0));
        Log log;
        record_and_stop(m, log, MeetingAssistant::PROVIDER_WHISPER, FakeAiServer::GEMINI_KEY, true, &delivered);
        // The clean-up may still be running when the recording reports its end; waiting for it
        // keeps the checks below from reading too early.
        m.wait();
        EXPECT_EQ(log.get(&Log::updates), c.updated ? QStringList{"0|Você|" + QString::fromStdString(c.reply)} : QStringList());
        ASSERT_EQ(m.full_transcript().size(), 1);
        EXPECT_EQ(m.full_transcript()[0].text, c.text);
        // The crash-safe file keeps what was said, not the rewrite.
        EXPECT_TRUE(backup_text(m).contains("Você: " + stand_in_text(3) + "\n"));
        const json requests = server.requests("gemini.generate");
        ASSERT_EQ(requests.size(), before + 1);
        const json &req = requests.back();
        EXPECT_EQ(req["model"], "gemini-2.5-flash");
        const QString prompt = QString::fromStdString(req["body"]["contents"][0]["parts"][0]["text"].get<std::string>());
        EXPECT_TRUE(prompt.startsWith("Você corrige transcrições do Whisper em PORTUGUÊS BRASILEIRO.\n\n"));
        EXPECT_TRUE(prompt.endsWith("Contexto da conversa anterior (referência apenas):\n(início da conversa)\n\nFalante: Você\nTexto bruto: "
                                    + stand_in_text(3) + "\n\nTexto corrigido (ou [ininteligível]):"))
            << prompt.toStdString();
    }
    // Without a key there is no clean-up, whatever was asked.
    m.set_sources(delivers(2, 0.1), delivers(0, 0));
    Log log;
    m.start("small", MeetingAssistant::PROVIDER_WHISPER, log.callbacks(), true, "");
    // The flag passed to start is true, so it is the empty key that turns the clean-up off.
    EXPECT_FALSE(m.ai_cleanup_enabled());
    m.stop();
    ASSERT_TRUE(log.wait());
}

// A capture that fails stops the whole recording: a meeting record with one
// side missing would mislead.
TEST(MeetingWhisper, CaptureFailureStopsTheRecording)
{
    install_whisper_standin();
    MeetingAssistant m;
    // The exception leaves the source on the capture side and must come back through on_error,
    // with the name of the failed side put in front.
    m.set_sources([](const audio_io::CaptureOptions &, const audio_io::BlockFn &) { throw KortavoError("Microfone não encontrado"); },
                  delivers(0, 0));
    Log log;
    m.start("small", MeetingAssistant::PROVIDER_WHISPER, log.callbacks());
    // No stop: the failed microphone ends the recording by itself.
    ASSERT_TRUE(log.wait());
    EXPECT_EQ(log.get(&Log::errors), QStringList{"Microfone: Microfone não encontrado"});
    EXPECT_EQ(log.get(&Log::status).last(), "⏹️ Encerrado — 0 falas transcritas");
    EXPECT_FALSE(m.recording());
}

TEST(MeetingWhisper, MissingEngineOffersTheComponent)
{
    // No engine is installed in this test. The bracketed prefix in the expected error names the
    // component to be offered.
    MeetingAssistant m;
    m.set_sources(delivers(3, 0.1), delivers(0, 0));
    Log log;
    m.start("small", MeetingAssistant::PROVIDER_WHISPER, log.callbacks());
    // on_finished is called even when the start fails, so a caller can rely on it to leave its
    // waiting state.
    ASSERT_TRUE(log.wait());
    EXPECT_EQ(log.get(&Log::errors), QStringList{"[COMPONENTE:transcricao-local] Transcrição offline ainda não baixada."});
    EXPECT_FALSE(log.get(&Log::status).contains("🔴 Gravando — fale algo!"));
    // The clock does not run for a recording that never began.
    EXPECT_EQ(m.elapsed(), 0);
}

// ---- gemini ----------------------------------------------------------------

TEST(MeetingGemini, ChunksGoAsInlineWavAndEmptyRepliesAreDropped)
{
    FakeAiServer server;
    server.use_in_settings();
    struct Case {
        json mic_reply, sys_reply;
        QStringList segments;
        int warnings;
    };
    // A bare "[VAZIO]" and a blank reply mean no speech and are dropped. The second row's
    // microphone reply has 31 characters and is kept. In the third a refused request becomes a
    // warning and the other side is still transcribed.
    const Case cases[] = {
        {gemini_text("[VAZIO]"), gemini_text("Bom dia a todos na reunião."), {"Outros|Bom dia a todos na reunião."}, 0},
        // Twenty characters or more: a reply that mentions it is speech.
        {gemini_text("[vazio] ou quase: só um bom dia"), gemini_text("  "), {"Você|[vazio] ou quase: só um bom dia"}, 0},
        {{{"preset", "gemini_unavailable"}}, gemini_text("Seguimos com a pauta de hoje."), {"Outros|Seguimos com a pauta de hoje."}, 1},
    };
    MeetingAssistant m;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.segments.join(", ").toStdString());
        // Replies are served in the order they are queued and the microphone is sent first, so
        // swapping these two lines would swap the speakers.
        server.enqueue("gemini.generate", c.mic_reply);
        server.enqueue("gemini.generate", c.sys_reply);
        const auto before = server.requests("gemini.generate").size();
        std::atomic<bool> mic_done{false}, sys_done{false};
        // The different lengths, three and two seconds, let the size of the sound show which side
        // a request belongs to.
        m.set_sources(delivers(3, 0.1, &mic_done), delivers(2, 0.1, &sys_done));
        Log log;
        // The clean-up is a Whisper feature: asking for it here does nothing.
        m.start("small", MeetingAssistant::PROVIDER_GEMINI, log.callbacks(), true, FakeAiServer::GEMINI_KEY);
        ASSERT_TRUE(test_env::wait_until([&] { return (mic_done && sys_done) || log.done(); }, 60000));
        EXPECT_FALSE(m.ai_cleanup_enabled());
        m.stop();
        ASSERT_TRUE(log.wait());
        m.wait();
        EXPECT_EQ(log.get(&Log::segments), c.segments);
        EXPECT_EQ(log.get(&Log::errors), QStringList());
        EXPECT_EQ(log.get(&Log::warnings).size(), c.warnings);
        for (const QString &w : log.get(&Log::warnings))
            EXPECT_EQ(w, "Gemini falhou: o Gemini recusou o pedido (código 503).");
        EXPECT_EQ(log.get(&Log::status).first(), "Inicializando Gemini...");
        // Counts the chunks with voice that were sent, not the replies kept: both are counted even
        // though one side yields no segment.
        EXPECT_TRUE(log.get(&Log::status).contains("🔴 Gravando (Gemini) — 2 falas / 0 silêncios"));

        const json requests = server.requests("gemini.generate");
        ASSERT_EQ(requests.size(), before + 2); // microphone first, then the system
        for (std::size_t i = 0; i < 2; ++i) {
            const json &req = requests[before + i];
            EXPECT_EQ(req["model"], "gemini-2.5-flash");
            const json &parts = req["body"]["contents"][0]["parts"];
            ASSERT_EQ(parts.size(), 2u);
            const QString prompt = QString::fromStdString(parts[0]["text"].get<std::string>());
            EXPECT_TRUE(prompt.startsWith("Transcreva este áudio em PORTUGUÊS BRASILEIRO.\n\nRegras:\n"));
            EXPECT_TRUE(prompt.endsWith("- Não traduza para outras línguas\n\nTranscrição:"));
            // Accepts either spelling of the field, as the check is about the content and not
            // about the JSON naming.
            const json &inline_data = parts[1].contains("inlineData") ? parts[1]["inlineData"] : parts[1]["inline_data"];
            EXPECT_EQ(inline_data.value("mimeType", inline_data.value("mime_type", "")), "audio/wav");
            const QByteArray wav = QByteArray::fromBase64(QByteArray::fromStdString(inline_data["data"].get<std::string>()));
            const int seconds = i == 0 ? 3 : 2;
            // 96,044 bytes for three seconds and 64,044 for two, at 32,000 bytes a second plus the
            // header.
            ASSERT_EQ(wav.size(), 44 + seconds * 16000 * 2);
            EXPECT_EQ(wav.left(4), "RIFF");
            EXPECT_EQ(wav.mid(8, 4), "WAVE");
            // The length is given because the text contains zero bytes, at which a plain C string
            // would end.
            EXPECT_EQ(wav.mid(20, 4), QByteArray("\x01\x00\x01\x00", 4));   // PCM, mono
            // 0x3E80 is 16000, stored low byte first.
            EXPECT_EQ(wav.mid(24, 4), QByteArray("\x80\x3e\x00\x00", 4));   // 16000 Hz
            EXPECT_EQ(wav.mid(34, 2), QByteArray("\x10\x00", 2));           // 16 bits
        }
    }
}

TEST(MeetingGemini, MissingKeyStartsNothing)
{
    MeetingAssistant m;
    std::atomic<int> opened{0};
    m.set_sources([&](const audio_io::CaptureOptions &, const audio_io::BlockFn &) { ++opened; },
                  [&](const audio_io::CaptureOptions &, const audio_io::BlockFn &) { ++opened; });
    Log log;
    // A key made of spaces counts as missing, so the error arrives before either source is opened
    // or a backup file is begun.
    m.start("small", MeetingAssistant::PROVIDER_GEMINI, log.callbacks(), false, "  ");
    ASSERT_TRUE(log.wait());
    EXPECT_EQ(log.get(&Log::errors), QStringList{"Provedor Gemini selecionado mas API key não configurada."});
    EXPECT_EQ(opened.load(), 0);
    EXPECT_FALSE(m.backup_path().has_value());
}

TEST(MeetingSummary, EmptyTranscriptSummaryAndRejectedKey)
{
    FakeAiServer server;
    server.use_in_settings();
    MeetingAssistant m;
    // Turns the callbacks into a return value: get() blocks until one of them has set the outcome.
    // The wait() after it matters because the callbacks refer to local variables, which must not
    // go away while the job is still running.
    auto summarize = [&](const QString &key) {
        std::promise<QString> outcome;
        QStringList status;
        m.summarize(
            key, [&](const QString &s) { outcome.set_value("ok:" + s); }, [&](const QString &e) { outcome.set_value("erro:" + e); },
            [&](const QString &s) { status << s; });
        const QString result = outcome.get_future().get();
        m.wait();
        return result;
    };
    EXPECT_EQ(summarize(FakeAiServer::GEMINI_KEY), "erro:Transcrição vazia — grave algo primeiro.");
    // An empty transcript is refused without a request to the service.
    EXPECT_EQ(server.requests("gemini.generate").size(), 0u);

    // The reply begins with the marker but is longer than twenty characters, so it is kept as
    // speech and gives the summary something to work on.
    server.enqueue("gemini.generate", gemini_text("[VAZIO] mas longo o bastante para contar"));
    std::atomic<bool> delivered{false};
    m.set_sources(delivers(2, 0.1, &delivered), delivers(0, 0));
    Log log;
    record_and_stop(m, log, MeetingAssistant::PROVIDER_GEMINI, FakeAiServer::GEMINI_KEY, false, &delivered);
    ASSERT_EQ(m.full_transcript().size(), 1);

    server.enqueue("gemini.generate", gemini_text("**📌 Resumo executivo** Bom dia geral."));
    EXPECT_EQ(summarize(FakeAiServer::GEMINI_KEY), "ok:**📌 Resumo executivo** Bom dia geral.");
    const json req = server.requests("gemini.generate").back();
    const QString prompt = QString::fromStdString(req["body"]["contents"][0]["parts"][0]["text"].get<std::string>());
    EXPECT_TRUE(prompt.startsWith("Você é um assistente que resume reuniões em português brasileiro.\n"));
    // The prompt must carry the complete transcript as get_full_text() returns it, and nothing but
    // a line break may follow.
    EXPECT_TRUE(prompt.endsWith("Transcrição:\n" + m.get_full_text() + "\n")) << prompt.toStdString();

    // The service's refusal of the key is turned into a message telling the user where to enter a
    // valid one.
    EXPECT_EQ(summarize("AIzaOutraChave-invalida-000000"),
              "erro:API key do Gemini inválida — vá em Texto → Voz e salve uma key válida.");
}

// ---- real sound --------------------------------------------------------------

// Speech played into an output becomes "Outros", speech fed to a microphone
// becomes "Você", through the sound server and the local engine.
TEST(MeetingSound, PlayedSpeechIsOutrosAndMicrophoneSpeechIsVoce)
{
    REQUIRE_SOUND_SERVER();
    install_whisper_standin();
    sound_server::PipeMic mic("reuniao_mic");
    sound_server::NullSink out("reuniao_saida");
    ASSERT_TRUE(mic.loaded());
    const auto dir = test_env::home() / "falas";
    const auto voce = espeak_wav(dir / "voce.wav", "Bom dia, pessoal. Vamos começar a reunião de planejamento.");
    const auto outros = espeak_wav(dir / "outros.wav", "Oi, tudo certo por aqui. Podemos falar do orçamento do projeto.");

    MeetingAssistant m;
    // In PulseAudio the source that carries what an output plays is named after the output with
    // ".monitor" added.
    m.set_devices(mic.name(), out.name() + ".monitor");
    // The pipe microphone only sends what is written to it.
    m.set_stall_timeout(60s);
    Log log;
    m.start("small", MeetingAssistant::PROVIDER_WHISPER, log.callbacks());
    // The output's monitor sends (silence) once it runs.
    ASSERT_TRUE(test_env::wait_until([&] { return log.get(&Log::meters).contains("sys") || log.done(); }, 30000));
    // Stops here with the reported errors if the recording ended by itself, since feeding it sound
    // would then prove nothing.
    ASSERT_FALSE(log.done()) << log.get(&Log::errors).join("; ").toStdString();
    ASSERT_TRUE(mic.feed(voce));
    QProcess play;
    play.start("paplay", {"--device=" + out.name(), QString::fromStdString(outros.string())});
    // Recording must go on until playback is over, or the end of the phrase would be missing.
    ASSERT_TRUE(play.waitForFinished(30000));
    ASSERT_EQ(play.exitCode(), 0) << play.readAllStandardError().toStdString();
    std::this_thread::sleep_for(500ms); // the monitor's last fragment
    m.stop();
    ASSERT_TRUE(log.wait(120s));

    EXPECT_EQ(log.get(&Log::errors), QStringList());
    const QStringList segments = log.get(&Log::segments);
    // The beginning alone is matched, because the number of pieces follows the length recorded,
    // which varies with the silence around the phrase. One match per speaker also shows that
    // neither phrase was picked up by the wrong side.
    EXPECT_EQ(segments.filter(QRegularExpression("^Você\\|trecho 1")).size(), 1) << segments.join("; ").toStdString();
    EXPECT_EQ(segments.filter(QRegularExpression("^Outros\\|trecho 1")).size(), 1) << segments.join("; ").toStdString();
    // Each source went to the engine once, with at least its phrase's length.
    const auto calls = whisper_calls("transcribe");
    ASSERT_EQ(calls.size(), 2);
    for (const QJsonObject &c : calls)
        EXPECT_GT(c["samples"].toInt(), 2 * 16000);
}

} // namespace
