#include "tools/voice_clone.h"

#include "tools/error.h"
#include "tools/error_text.h"
#include "tools/history.h"
#include "tools/status_bus.h"
#include "tools/tts.h"

#include "support/media_fixtures.h"
#include "support/status_bus_log.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_env::bus_messages;

namespace {

// Paths are compared as text in many places, so they all go through this one conversion.
QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// Returns the message of a failed add, or an empty string when the voice was stored. Exceptions
// other than KortavoError pass through and fail the test.
QString add_error(const QString &name, const QString &sample)
{
    try {
        voice_clone::add_voice(name, sample);
    } catch (const KortavoError &e) {
        return e.text();
    }
    return {};
}

// The entries of the voices folder that are neither the index nor its lock.
QStringList stray_files()
{
    // What remains should be just the voices' WAV files; a temporary file left by an interrupted
    // add would show up here.
    QStringList names = media_fixtures::entries(voice_clone::VOICES_DIR());
    names.removeAll("voices.json");
    names.removeAll(".voices.lock");
    return names;
}

json_file::Json index_on_disk()
{
    // A missing or unreadable index becomes a null value, on which contains() is false. Tests can
    // then look up a name without first checking that the file exists.
    return json_file::read(voice_clone::META_FILE()).value_or(json_file::Json());
}

// Every call the cloner's stand-in received, in order.
QList<QJsonObject> cloner_calls()
{
    QList<QJsonObject> calls;
    const fs::path log = test_env::home() / "xtts_calls.jsonl";
    if (!fs::exists(log))
        return calls;
    // The log holds one JSON object per line; skipping empty parts drops the piece after the final
    // line break.
    for (const QString &line : QString::fromStdString(test_env::read_file(log)).split('\n', Qt::SkipEmptyParts))
        calls << QJsonDocument::fromJson(line.toUtf8()).object();
    return calls;
}

QList<QJsonObject> calls_named(const QString &name)
{
    QList<QJsonObject> out;
    for (const QJsonObject &c : cloner_calls())
        if (c["call"] == name)
            out << c;
    return out;
}

// Collects the outcome of one generation. The promise can be fulfilled only once and its future
// taken only once, so each generation needs an object of its own, and it must stay alive until the
// generation has ended.
struct Generation {
    std::mutex mutex;
    QStringList statuses;
    QString path;
    QString error;
    // Set after `path` or `error` is written, so a test that has waited on the future can read
    // both without the lock. A second ending callback would throw here.
    std::promise<void> ended;

    VoiceCloner::GenerateCallbacks callbacks()
    {
        VoiceCloner::GenerateCallbacks cb;
        cb.on_status = [this](const QString &s) {
            std::lock_guard lock(mutex);
            statuses << s;
        };
        cb.on_done = [this](const QString &p) {
            path = p;
            ended.set_value();
        };
        cb.on_error = [this](const QString &e) {
            error = e;
            ended.set_value();
        };
        return cb;
    }
};

// Runs one generation to its end.
void generate(VoiceCloner &cloner, Generation &g, const QString &text, const QString &voice, const QString &extension,
              const QString &folder)
{
    cloner.generate(text, voice, extension, folder, g.callbacks());
    // A timeout returns from this helper only; the caller goes on with its own checks. That is why
    // callers look at the error or path afterwards.
    ASSERT_EQ(g.ended.get_future().wait_for(120s), std::future_status::ready);
}

const QString LOADING_FIRST_TIME =
    QStringLiteral("Baixando modelo de voz pela 1ª vez (~1.8 GB, pode demorar — só acontece uma vez)...");
const QString LOADING_CACHED = QStringLiteral("Carregando modelo de voz na memória (alguns segundos)...");

} // namespace

TEST(VoiceClone, NamesAreCleanedIntoPlainFileNames)
{
    // Separators, punctuation, tabs and line breaks are dropped, while letters of other scripts,
    // digits, '-', '_' and inner spaces stay. Whatever ends up empty, such as "..", becomes "voz".
    // Overlong names are cut at MAX_NAME_CHARS.
    const struct {
        QString typed;
        QString stored;
    } cases[] = {
        {"Ana/Maria?", "AnaMaria"},
        {"!!!???", "voz"},
        {"", "voz"},
        {"   ", "voz"},
        {"  Zé  Carlos ", "Zé  Carlos"},
        {"Jose\u0301", "José"}, // the accent typed as a separate mark stays
        {"dona_maria-2", "dona_maria-2"},
        {"名前", "名前"},
        {"..", "voz"},
        {"../../etc/passwd", "etcpasswd"},
        {"C:\\Users\\x", "CUsersx"},
        {"tab\tnova\nlinha", "tabnovalinha"},
        {QString(150, 'a'), QString(voice_clone::MAX_NAME_CHARS, 'a')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        const QString cleaned = voice_clone::clean_name(c.typed);
        EXPECT_EQ(cleaned, c.stored);
        // The voice's file is a plain name right inside the voices folder.
        const fs::path wav = voice_clone::VOICES_DIR() / (cleaned + ".wav").toStdString();
        // Normalising first means that a leftover ".." would move the parent folder and fail here,
        // instead of hiding inside the path text.
        EXPECT_EQ(wav.lexically_normal().parent_path(), voice_clone::VOICES_DIR());
    }
}

TEST(VoiceClone, FoldersOfTheLibraryAndOfTheOutput)
{
    // Written out in full because these places hold users' files: changing one would make existing
    // voices or results seem to vanish.
    EXPECT_EQ(voice_clone::VOICES_DIR(), test_env::home() / ".velunor_tools" / "voices");
    EXPECT_EQ(voice_clone::META_FILE(), voice_clone::VOICES_DIR() / "voices.json");
    EXPECT_EQ(voice_clone::OUTPUT_DIR(), test_env::home() / "Documents" / "Kortavo" / fs::path(u8"Vozes Clonadas"));
}

// A 45 s stereo sample at 44.1 kHz becomes the first 30 s, mono, 22,050 Hz,
// 16-bit; the index records it as UTF-8 indented by 2, names as typed.
TEST(VoiceClone, SampleIsCutTo30SecondsMono22050AndIndexed)
{
    const fs::path sample = test_env::home() / "amostra longa.wav";
    // Too long, stereo and at another rate, so every step of the conversion leaves something to
    // measure.
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=f=300:d=45", "-ac", "2", "-ar", "44100"}, sample));

    const voice_clone::Voice voice = voice_clone::add_voice("Zé/Maria", q(sample));
    EXPECT_EQ(voice.name, "ZéMaria");
    EXPECT_EQ(voice.path, q(voice_clone::VOICES_DIR() / std::string("ZéMaria.wav")));
    EXPECT_EQ(voice.created, QDate::currentDate().toString("yyyy-MM-dd"));

    const QString report = media_fixtures::report(voice.path.toStdString());
    // FFmpeg may print a single channel as "mono" or as "1 channels", depending on whether the
    // layout is known, so either is accepted.
    EXPECT_TRUE(report.contains(QRegularExpression("pcm_s16le.*, 22050 Hz, (mono|1 channels), s16"))) << report.toStdString();
    EXPECT_TRUE(report.contains("Duration: 00:00:30.00")) << report.toStdString();
    EXPECT_TRUE(fs::exists(sample)) << "the chosen file is not touched";

    const std::string text = test_env::read_file(voice_clone::META_FILE());
    // Searches the raw text because parsing would hide what matters here: the indent, and the
    // accented name written as UTF-8 and not as an escape.
    EXPECT_NE(text.find("\n  \"ZéMaria\": {\n    \"path\": "), std::string::npos) << text;
    const json_file::Json index = index_on_disk();
    ASSERT_TRUE(index.contains("ZéMaria"));
    EXPECT_EQ(index["ZéMaria"]["path"], voice.path.toStdString());
    EXPECT_EQ(index["ZéMaria"]["created"], voice.created.toStdString());

    const QList<voice_clone::Voice> voices = voice_clone::list_voices();
    ASSERT_EQ(voices.size(), 1);
    EXPECT_EQ(voices[0].name, "ZéMaria");
    EXPECT_EQ(voices[0].path, voice.path);
    // Only the finished WAV may be there; an intermediate file of the conversion would be listed
    // too.
    EXPECT_EQ(stray_files(), QStringList{"ZéMaria.wav"});
}

TEST(VoiceClone, ASampleFfmpegCannotReadFailsWithTheEndOfItsReport)
{
    std::string text;
    // About 1,000 bytes of plain text under a .wav name: enough to be read, with no header FFmpeg
    // could recognise.
    for (int i = 0; i < 50; ++i)
        text += "isto não é áudio ";
    test_env::write_file(test_env::home() / "ruido.wav", text);
    const QString error = add_error("Ana", q(test_env::home() / "ruido.wav"));
    const QString prefix = "Não consegui processar esse áudio: ";
    ASSERT_TRUE(error.startsWith(prefix)) << error.toStdString();
    // At most 200 characters of FFmpeg's report follow the prefix. The reason must be among them,
    // which is why the end of the report is kept and not its start.
    EXPECT_LE(error.size(), prefix.size() + 200);
    EXPECT_TRUE(error.contains("Invalid data found")) << error.toStdString();
    // The failure must leave no trace: no voice in the list, no file in the folder, and nothing to
    // find under the name.
    EXPECT_TRUE(voice_clone::list_voices().isEmpty());
    EXPECT_TRUE(stray_files().isEmpty()) << stray_files().join(", ").toStdString();
    EXPECT_FALSE(voice_clone::find_voice("Ana").has_value());
}

// A second sample for a name replaces the first only once it is complete: a
// sample that stops arriving halfway (its job cancelled while FFmpeg writes)
// leaves the voice exactly as it was.
TEST(VoiceClone, ReAddingANameReplacesTheSampleOnlyOnceTheNewOneIsReady)
{
    const fs::path first = test_env::home() / "primeira.wav";
    ASSERT_TRUE(media_fixtures::tone(first, 4, 300));
    const voice_clone::Voice ana = voice_clone::add_voice("Ana", q(first));
    // The stored sample's exact bytes, the reference for the check that a cancelled replacement
    // changed nothing.
    const std::string before = test_env::read_file(ana.path.toStdString());

    // The new sample comes through a pipe: a WAV header announcing 60 s, of
    // which 28 s arrive (more than FFmpeg reads before it starts writing)
    // and then nothing more.
    const fs::path whole = test_env::home() / "segunda.wav";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=f=500:d=60", "-ar", "48000", "-ac", "2"}, whole));
    const std::string bytes = test_env::read_file(whole);
    const fs::path fifo = test_env::home() / "amostra.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // `fed` tells the test that the partial sample went out, and `stop_feeding` tells the feeder
    // to let go. Both are atomic because two threads use them without a lock.
    std::atomic<bool> fed{false};
    std::atomic<bool> stop_feeding{false};
    std::thread feeder([&] {
        // A reader that went away must make write() fail here, not end the test.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        // The mask applies to this thread only, so the rest of the test process keeps its usual
        // signal handling.
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        int fd = -1;
        // Opening a pipe for writing with O_NONBLOCK fails until someone has it open for reading.
        // Trying 200 times at 25 ms gives FFmpeg about 5 seconds; a blocking open would hang for
        // good if FFmpeg never came.
        for (int i = 0; i < 200 && fd < 0 && !stop_feeding; ++i) {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                std::this_thread::sleep_for(25ms);
        }
        if (fd < 0)
            return;
        ::fcntl(fd, F_SETFL, 0);
        // A 44 byte header plus 28 s at 48,000 samples per second and 4 bytes for each stereo
        // 16-bit sample: 5,376,044 bytes.
        const std::size_t part = 44 + 28 * 48000 * 4;
        std::size_t done = 0;
        // The pipe holds far less than this, so write() may take only part of the data each time
        // and the loop continues from where it stopped.
        while (done < part) {
            const ssize_t n = ::write(fd, bytes.data() + done, part - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        fed = true;
        // The pipe has to stay open. Closing it would look like the end of the file, and FFmpeg
        // would finish the short sample instead of waiting for more.
        while (!stop_feeding)
            std::this_thread::sleep_for(10ms);
        ::close(fd);
    });

    // A failed ASSERT returns from the test early, and destroying a thread that was not joined
    // ends the whole process. This stops and joins the feeder on each way out.
    struct JoinAtEnd {
        std::thread &thread;
        std::atomic<bool> &stop;
        ~JoinAtEnd()
        {
            stop = true;
            // On the normal path the test has already joined the thread itself.
            if (thread.joinable())
                thread.join();
        }
    } join_feeder{feeder, stop_feeding};

    VoiceCloner cloner;
    std::promise<QString> outcome;
    VoiceCloner::AddCallbacks cb;
    // Either callback fulfils the promise. If the add wrongly succeeded, the text "salva" would
    // fail the comparison below and say so.
    cb.on_done = [&](const voice_clone::Voice &) { outcome.set_value("salva"); };
    cb.on_error = [&](const QString &e) { outcome.set_value(e); };
    cloner.add_voice("Ana", q(fifo), false, std::move(cb));
    ASSERT_TRUE(test_env::wait_until([&] { return fed.load(); }, 10000)) << "FFmpeg never read the sample";
    // FFmpeg has written what arrived once some output file grew in the folder
    // (or the voice's own file changed).
    ASSERT_TRUE(test_env::wait_until(
        [&] {
            // Over 44 bytes means audio beyond a bare header, and differing from `before` rules
            // out the untouched old sample. Only then is the cancel known to hit FFmpeg in the
            // middle of writing.
            for (const QString &name : media_fixtures::entries(voice_clone::VOICES_DIR()))
                if (name.endsWith(".wav") && QFileInfo(q(voice_clone::VOICES_DIR() / name.toStdString())).size() > 44
                    && test_env::read_file(voice_clone::VOICES_DIR() / name.toStdString()) != before)
                    return true;
            return false;
        },
        10000));
    cloner.cancel();
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), "Operação cancelada.");
    stop_feeding = true;
    feeder.join();

    // The new audio must have been going to another file, or the old sample would now be damaged.
    EXPECT_EQ(test_env::read_file(ana.path.toStdString()), before) << "the voice's sample changed";
    EXPECT_EQ(stray_files(), QStringList{"Ana.wav"});
    ASSERT_EQ(voice_clone::list_voices().size(), 1);

    // A complete new sample does replace it, under the same entry.
    const voice_clone::Voice again = voice_clone::add_voice("Ana", q(first.parent_path() / "segunda.wav"));
    EXPECT_EQ(again.path, ana.path);
    // The sample of 60 seconds is cut to 30 again, while the first one lasted 4, so the length
    // alone shows which of them is stored.
    EXPECT_TRUE(media_fixtures::report(again.path.toStdString()).contains("Duration: 00:00:30.00"));
    EXPECT_EQ(index_on_disk().size(), 1u);
    EXPECT_EQ(stray_files(), QStringList{"Ana.wav"});
}

// Two changes of the library that overlap: the second waits for the first,
// so neither voice is lost (the second reads what the first wrote).
TEST(VoiceClone, OverlappingIndexChangesKeepEveryVoice)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool first_inside = false;
    bool second_done = false;

    std::thread first([&] {
        // The callback runs between reading the index and writing it back, so staying inside it
        // keeps the change open while the second thread tries its own.
        voice_clone::_update_index([&](json_file::Json &index) {
            {
                std::unique_lock lock(mutex);
                first_inside = true;
                cv.notify_all();
                // Gives the second change every chance to run in between.
                cv.wait_for(lock, 700ms, [&] { return second_done; });
            }
            index["Primeira"] = {{"path", "/x/Primeira.wav"}, {"created", "2025-01-01"}};
        });
    });
    std::thread second([&] {
        {
            std::unique_lock lock(mutex);
            // Makes the overlap certain: the second change starts only once the first has the
            // index open. The flag also covers a notification sent before this wait began.
            cv.wait(lock, [&] { return first_inside; });
        }
        voice_clone::_update_index(
            [](json_file::Json &index) { index["Segunda"] = {{"path", "/x/Segunda.wav"}, {"created", "2025-01-01"}}; });
        std::lock_guard lock(mutex);
        second_done = true;
        cv.notify_all();
    });
    first.join();
    second.join();

    const json_file::Json index = index_on_disk();
    EXPECT_TRUE(index.contains("Primeira")) << index.dump();
    EXPECT_TRUE(index.contains("Segunda")) << index.dump();
}

TEST(VoiceClone, ACorruptOrMissingIndexIsAnEmptyLibrary)
{
    const fs::path sample = test_env::home() / "amostra.wav";
    ASSERT_TRUE(media_fixtures::tone(sample, 2));
    // An absent file and an empty one are separate cases, hence the optional: nullopt writes
    // nothing, while "" creates a file of zero bytes.
    const struct {
        const char *name;
        std::optional<std::string> content; // none: no index at all
    } cases[] = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"truncated", "{\"Ana\": {\"path\": \"/x"},
        {"array", "[1, 2]"},
        {"odd entries", "{\"Ana\": 5, \"Bia\": {\"path\": 7}}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round's "Carla" and her index must go, or the missing case would not be
        // missing.
        fs::remove_all(voice_clone::VOICES_DIR());
        if (c.content)
            test_env::write_file(voice_clone::META_FILE(), *c.content);
        EXPECT_TRUE(voice_clone::list_voices().isEmpty());
        EXPECT_FALSE(voice_clone::find_voice("Ana").has_value());
        // Adding writes a good index (and the folder, when missing).
        voice_clone::add_voice("Carla", q(sample));
        const json_file::Json index = index_on_disk();
        // Matters most for the array case: valid JSON, but not a type that can hold voices by
        // name, so it has to be replaced.
        ASSERT_TRUE(index.is_object());
        EXPECT_TRUE(index.contains("Carla"));
        // The odd entries do not count as voices, even though they were in the index when Carla
        // was added.
        EXPECT_EQ(voice_clone::list_voices().size(), 1);
    }
}

TEST(VoiceClone, ListShowsVoicesWithTheirFileOldestFirstAndDeleteRemovesThem)
{
    const fs::path dir = voice_clone::VOICES_DIR();
    // Four bytes are no playable audio, but they will do here: the list depends on the file being
    // there, not on what it holds.
    for (const char *name : {"Bia", "Ana", "Caio", "Duda"})
        test_env::write_file(dir / (std::string(name) + ".wav"), "RIFF");
    fs::remove(dir / "Duda.wav"); // deleted by hand
    auto entry = [&](const char *name, const char *date) {
        return json_file::Json{{"path", (dir / (std::string(name) + ".wav")).string()}, {"created", date}};
    };
    // Entered out of date order, so that the sorted list cannot come out right by accident.
    json_file::Json index = json_file::Json::object();
    index["Bia"] = entry("Bia", "2025-03-02");
    index["Ana"] = entry("Ana", "2025-03-01");
    index["Duda"] = entry("Duda", "2025-02-01");
    index["Caio"] = entry("Caio", "2025-03-01");
    json_file::write_atomic(voice_clone::META_FILE(), index, 2, false);

    QStringList names;
    for (const voice_clone::Voice &v : voice_clone::list_voices())
        names << v.name + "@" + v.created;
    // Same day: the index's order.
    EXPECT_EQ(names, (QStringList{"Ana@2025-03-01", "Caio@2025-03-01", "Bia@2025-03-02"}));
    EXPECT_TRUE(index_on_disk().contains("Duda")) << "stays in the index until deleted";

    // Deleting a voice whose file is already gone must still remove its entry; Ana covers the
    // ordinary case of both.
    voice_clone::delete_voice("Duda");
    voice_clone::delete_voice("Ana");
    EXPECT_FALSE(fs::exists(dir / "Ana.wav"));
    EXPECT_FALSE(index_on_disk().contains("Duda"));
    EXPECT_FALSE(index_on_disk().contains("Ana"));
    EXPECT_EQ(voice_clone::list_voices().size(), 2);

    // A name that is not there still saves the index: a corrupt one becomes empty.
    test_env::write_file(voice_clone::META_FILE(), "{quebrado");
    voice_clone::delete_voice("Ninguém");
    // An empty object and not null: the file was written again with valid JSON.
    EXPECT_EQ(index_on_disk(), json_file::Json::object());
}

// Names and index entries never lead outside the voices folder: a voice
// named to climb out is stored inside, and an entry whose file lies elsewhere
// (an index edited by hand) is neither listed, used nor deleted.
TEST(VoiceClone, NamesAndEntriesNeverReachOutsideTheVoicesFolder)
{
    const fs::path outside = test_env::home() / "importante.wav";
    ASSERT_TRUE(media_fixtures::tone(outside, 1));
    const std::string outside_bytes = test_env::read_file(outside);

    // The voices folder lies two levels below the home folder, so an uncleaned "../../importante"
    // would name the very sample being read, and storing the voice would overwrite it.
    const voice_clone::Voice climbed = voice_clone::add_voice("../../importante", q(outside));
    EXPECT_EQ(climbed.path, q(voice_clone::VOICES_DIR() / "importante.wav"));
    EXPECT_EQ(test_env::read_file(outside), outside_bytes);

    // Writes the entries straight into the index, past the name cleaning, as a hand edit would.
    voice_clone::_update_index([&](json_file::Json &index) {
        index["../fora"] = {{"path", outside.string()}, {"created", "2025-01-01"}};
        // This path starts with the voices folder as text, yet its ".." parts lead out again.
        // Comparing beginnings without resolving them would let it through.
        index["torta"] = {{"path", (voice_clone::VOICES_DIR() / ".." / ".." / "importante.wav").string()}, {"created", "2025-01-01"}};
    });
    QStringList names;
    for (const voice_clone::Voice &v : voice_clone::list_voices())
        names << v.name;
    EXPECT_EQ(names, QStringList{"importante"});
    EXPECT_FALSE(voice_clone::find_voice("../fora").has_value());
    EXPECT_FALSE(voice_clone::find_voice("torta").has_value());

    voice_clone::delete_voice("../fora");
    voice_clone::delete_voice("torta");
    // Deleting is the costliest way to get this wrong, so the file is checked for being there and
    // for having the same bytes.
    EXPECT_TRUE(fs::exists(outside)) << "a file outside the voices folder was deleted";
    EXPECT_EQ(test_env::read_file(outside), outside_bytes);
    // The entry itself goes although its file is left alone, so a bad entry can still be cleared
    // from the index.
    EXPECT_FALSE(index_on_disk().contains("../fora"));

    // The output name of such a voice stays in the output folder too.
    const QString folder = q(test_env::home() / "saida");
    const QString out = voice_clone::reserve_output(folder, "../../fora", ".wav", QDateTime::currentDateTime());
    EXPECT_EQ(QFileInfo(out).absolutePath(), folder);
    EXPECT_TRUE(QFileInfo(out).fileName().startsWith("fora_"));
}

TEST(VoiceClone, OutputNamesNeverCollideWithinOneSecond)
{
    // Only the last extension of the file name is replaced: the dot in the folder "b.c" stays,
    // "Ana.v2.wav" keeps its ".v2", and a name without an extension just gains the suffix.
    const struct {
        const char *output;
        const char *temp;
    } temps[] = {
        {"/a/b.c/Ana_1.mp3", "/a/b.c/Ana_1.tmp.wav"},
        {"/a/Ana_1.MP3", "/a/Ana_1.tmp.wav"},
        {"/a/Ana.v2.wav", "/a/Ana.v2.tmp.wav"},
        {"/a/sem_extensao", "/a/sem_extensao.tmp.wav"},
    };
    for (const auto &t : temps)
        EXPECT_EQ(voice_clone::temp_path(t.output), t.temp);

    // Neither level of this folder exists yet, so reserving a name has to create both.
    const QString folder = q(test_env::home() / "novas" / "saida");
    const QDateTime when(QDate(2025, 3, 14), QTime(10, 15, 0));
    const QString a = voice_clone::reserve_output(folder, "Ana", ".wav", when);
    const QString b = voice_clone::reserve_output(folder, "Ana", ".wav", when);
    // The MP3 gets _3 although no other MP3 exists. Reservations are temporary WAV names without
    // the final extension, so all formats share one numbering.
    const QString c = voice_clone::reserve_output(folder, "Ana", ".mp3", when);
    EXPECT_EQ(QFileInfo(a).fileName(), "Ana_20250314_101500.wav");
    EXPECT_EQ(QFileInfo(b).fileName(), "Ana_20250314_101500_2.wav");
    EXPECT_EQ(QFileInfo(c).fileName(), "Ana_20250314_101500_3.mp3");
    // Each holds its reservation until its generation ends.
    for (const QString &out : {a, b, c})
        EXPECT_TRUE(QFileInfo::exists(voice_clone::temp_path(out)));

    // A finished file keeps its name taken after its reservation is gone.
    QFile::remove(voice_clone::temp_path(a));
    // From here a's name is held by its finished file, while b's has neither a reservation nor a
    // file, as after a failed generation.
    test_env::write_file(a.toStdString(), "pronto");
    QFile::remove(voice_clone::temp_path(b));
    // The plain name is taken by a's file and _2 is free again, so d gets it.
    const QString d = voice_clone::reserve_output(folder, "Ana", ".wav", when);
    EXPECT_EQ(QFileInfo(d).fileName(), "Ana_20250314_101500_2.wav");
    const QString e = voice_clone::reserve_output(folder, "Ana", ".wav", when);
    // Now a's file holds the plain name, d holds _2, and c still holds _3 through its reservation,
    // so the next free number is 4.
    EXPECT_EQ(QFileInfo(e).fileName(), "Ana_20250314_101500_4.wav");
}

TEST(VoiceCloner, WithoutTheComponentAGenerationAsksForIt)
{
    const fs::path sample = test_env::home() / "amostra.wav";
    ASSERT_TRUE(media_fixtures::tone(sample, 2));
    voice_clone::add_voice("Ana", q(sample));
    // Confirms the starting point: with the component installed, the error expected below would
    // never come.
    EXPECT_FALSE(VoiceCloner::is_available());

    VoiceCloner cloner;
    Generation g;
    const QString folder = q(test_env::home() / "saida");
    generate(cloner, g, "Olá", "Ana", ".wav", folder);
    EXPECT_TRUE(g.path.isEmpty());
    // The error text carries the id of the component to install, so the interface can offer it
    // instead of only showing the message.
    EXPECT_EQ(error_text::component_id(g.error), std::optional<QString>("clonar-voz")) << g.error.toStdString();
    EXPECT_TRUE(media_fixtures::entries(folder.toStdString()).isEmpty()) << "the reserved name is released";
}

// The whole path through the stand-in cloner: the model is fetched on the
// first load and kept, the host runs niced with half the cores, the cloner
// gets the text, the voice's sample, "pt" and the temporary WAV, and the
// result is the cloner's WAV as it is, or an MP3 at 160 kbit/s.
TEST(VoiceCloner, SpeaksThroughTheClonerAsWavAndMp3)
{
    install_component_standin("clonar-voz");
    EXPECT_TRUE(VoiceCloner::is_available());
    const fs::path sample = test_env::home() / "marco.wav";
    ASSERT_TRUE(media_fixtures::speech(sample, "Olá, eu sou o Marco e esta é a minha voz."));
    const voice_clone::Voice marco = voice_clone::add_voice("Marco", q(sample));
    // Adding the voice may have posted messages too; the check near the end should see only those
    // of the two generations.
    bus_messages().clear();

    const QString folder = q(test_env::home() / "Fala");
    VoiceCloner cloner;
    EXPECT_FALSE(cloner.model_downloaded());
    Generation wav;
    generate(cloner, wav, "Bom dia a todos!", "Marco", ".wav", folder);
    ASSERT_TRUE(wav.error.isEmpty()) << wav.error.toStdString();
    // The exact list also shows that a WAV result goes through no conversion step.
    EXPECT_EQ(wav.statuses, (QStringList{LOADING_FIRST_TIME, "Gerando fala com a voz clonada..."}));
    // The date and time vary from run to run, so only their shape is checked: 8 digits and 6
    // digits. A plain name also shows that no counter was needed.
    EXPECT_TRUE(QRegularExpression(R"(^Marco_\d{8}_\d{6}\.wav$)").match(QFileInfo(wav.path).fileName()).hasMatch())
        << wav.path.toStdString();
    EXPECT_EQ(QFileInfo(wav.path).absolutePath(), folder);
    const QString wav_report = media_fixtures::report(wav.path.toStdString());
    EXPECT_TRUE(wav_report.contains(QRegularExpression("pcm_s16le.*, 24000 Hz, (mono|1 channels)"))) << wav_report.toStdString();

    const QList<QJsonObject> loads = calls_named("load");
    ASSERT_EQ(loads.size(), 1);
    EXPECT_EQ(loads[0]["model"], voice_clone::MODEL_NAME);
    EXPECT_FALSE(loads[0]["downloaded_before"].toBool());
    // Half the cores, but at least one: 8 give 4, while a single core would give 0 without the
    // max.
    EXPECT_EQ(loads[0]["threads"].toInt(), std::max(1, loads[0]["cpu_count"].toInt() / 2));
    errno = 0;
    const int own_nice = ::getpriority(PRIO_PROCESS, 0);
    // The host's niceness adds to that of the test process, and Linux stops at 19, so the sum is
    // capped the same way.
    EXPECT_EQ(loads[0]["nice"].toInt(), std::min(19, own_nice + voice_clone::CLONER_NICENESS));
    ASSERT_EQ(calls_named("to").size(), 1);
    EXPECT_EQ(calls_named("to")[0]["device"], "cpu");
    QList<QJsonObject> spoken = calls_named("tts_to_file");
    ASSERT_EQ(spoken.size(), 1);
    EXPECT_EQ(spoken[0]["text"], "Bom dia a todos!");
    EXPECT_EQ(spoken[0]["speaker_wav"], marco.path);
    EXPECT_EQ(spoken[0]["language"], "pt");
    // The cloner writes to the reservation and never to the final name, so a result appears under
    // that name only once it is complete.
    EXPECT_EQ(spoken[0]["file_path"], voice_clone::temp_path(wav.path));
    // The speaking call runs at the same low priority as the load, so the setting holds for the
    // host as a whole.
    EXPECT_EQ(spoken[0]["nice"].toInt(), loads[0]["nice"].toInt());
    // The cloner's file under its final name, unchanged: the stand-in writes
    // 0.3 s + 0.02 s per character at 24 kHz.
    EXPECT_EQ(QFileInfo(wav.path).size(), 44 + 2 * static_cast<int>(24000 * (0.3 + 0.02 * 16)));

    Generation mp3;
    generate(cloner, mp3, "Agora em MP3.", "Marco", ".mp3", folder);
    ASSERT_TRUE(mp3.error.isEmpty()) << mp3.error.toStdString();
    EXPECT_EQ(mp3.statuses, (QStringList{"Gerando fala com a voz clonada...", "Convertendo pra MP3..."}))
        << "the model stays loaded";
    const QString mp3_report = media_fixtures::report(mp3.path.toStdString());
    EXPECT_TRUE(mp3_report.contains(QRegularExpression("Audio: mp3.*160 kb/s"))) << mp3_report.toStdString();
    // Still one load after two generations: the same cloner keeps its host and model between them.
    EXPECT_EQ(calls_named("load").size(), 1);
    EXPECT_EQ(media_fixtures::entries(folder.toStdString()).size(), 2) << "no temporary WAV is left";

    const auto entries = history::get_all();
    ASSERT_EQ(entries.size(), 2);
    // The newest entry comes first, so index 0 is the MP3, the second of the two generations.
    EXPECT_EQ(entries[0].tool, "Clonar Voz");
    EXPECT_EQ(entries[0].path, mp3.path);
    EXPECT_EQ(entries[0].label, "Voz: Marco");
    EXPECT_EQ(bus_messages(), (QStringList{"green|Fala gerada com voz clonada", "green|Fala gerada com voz clonada"}));

    // Another user of the cloner (a new host) finds the model in the cache.
    VoiceCloner other;
    // True before this cloner has loaded anything, so the answer comes from what is on disk and
    // not from the state of the object.
    EXPECT_TRUE(other.model_downloaded());
    Generation again;
    generate(other, again, "De novo.", "Marco", ".wav", folder);
    ASSERT_TRUE(again.error.isEmpty()) << again.error.toStdString();
    // The new host has to load the model into memory, but the message must not promise another
    // large download.
    EXPECT_EQ(again.statuses.value(0), LOADING_CACHED);
}

// Failures leave nothing in the output folder: no temporary WAV of a cloner
// that broke off halfway, no half name for a voice that is not there.
TEST(VoiceCloner, AFailedGenerationLeavesNoFileBehind)
{
    install_component_standin("clonar-voz");
    const fs::path sample = test_env::home() / "ana.wav";
    ASSERT_TRUE(media_fixtures::speech(sample, "Oi, aqui é a Ana."));
    voice_clone::add_voice("Ana", q(sample));
    const QString folder = q(test_env::home() / "Fala");
    VoiceCloner cloner;

    const struct {
        const char *text;
        const char *voice;
        const char *extension;
        const char *error;
    } cases[] = {
        {"[falhar] no meio", "Ana", ".wav", "O clonador de voz falhou: falha simulada no meio da geração"},
        {"[falhar] no meio", "Ana", ".mp3", "O clonador de voz falhou: falha simulada no meio da geração"},
        {"Olá", "Nadia", ".wav", "Voz 'Nadia' não encontrada."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + std::string(c.extension));
        Generation g;
        generate(cloner, g, c.text, c.voice, c.extension, folder);
        EXPECT_EQ(g.error, c.error);
        // Checked after each case, as the folder is shared: both the reservation and a
        // half-written WAV must be gone.
        EXPECT_TRUE(media_fixtures::entries(folder.toStdString()).isEmpty())
            << media_fixtures::entries(folder.toStdString()).join(", ").toStdString();
    }
    // A voice whose WAV was deleted by hand is not found either.
    fs::remove(voice_clone::VOICES_DIR() / "Ana.wav");
    // The index still lists Ana, so this proves that the file itself is looked for and not just
    // the entry.
    Generation gone;
    generate(cloner, gone, "Olá", "Ana", ".wav", folder);
    EXPECT_EQ(gone.error, "Voz 'Ana' não encontrada.");
}

// Two generations of one voice started together get files of their own,
// however fast they run.
TEST(VoiceCloner, TwoGenerationsAtOnceNeverShareAFile)
{
    install_component_standin("clonar-voz");
    const fs::path sample = test_env::home() / "ana.wav";
    ASSERT_TRUE(media_fixtures::speech(sample, "Oi, aqui é a Ana."));
    voice_clone::add_voice("Ana", q(sample));
    const QString folder = q(test_env::home() / "Fala");
    VoiceCloner cloner;
    // One object per generation, as both are under way together and each ends through its own
    // promise.
    Generation first, second;
    cloner.generate("Primeira frase.", "Ana", ".wav", folder, first.callbacks());
    // Started without waiting for the first, and most likely within the same second, when both
    // would get the same time stamp in their names. The reservation is what keeps the names apart.
    cloner.generate("A segunda frase, mais longa.", "Ana", ".wav", folder, second.callbacks());
    ASSERT_EQ(first.ended.get_future().wait_for(120s), std::future_status::ready);
    ASSERT_EQ(second.ended.get_future().wait_for(120s), std::future_status::ready);
    // Checked before the paths, which are set only when a generation succeeds.
    ASSERT_TRUE(first.error.isEmpty() && second.error.isEmpty()) << first.error.toStdString() << second.error.toStdString();
    EXPECT_NE(first.path, second.path);
    // The texts differ in length on purpose: 15 characters give 0.6 s and 28 give 0.86 s. The
    // sizes therefore show that each path holds its own sentence, neither swapped nor overwritten.
    EXPECT_EQ(QFileInfo(first.path).size(), 44 + 2 * static_cast<int>(24000 * (0.3 + 0.02 * 15)));
    EXPECT_EQ(QFileInfo(second.path).size(), 44 + 2 * static_cast<int>(24000 * (0.3 + 0.02 * 28)));
    // Exactly the two results: both reservations were released.
    EXPECT_EQ(media_fixtures::entries(folder.toStdString()).size(), 2);
}
