/*
 * Keeps reference voices as WAV files with a JSON index, and speaks text in one of them through a
 * model in an engine host. Every change to the index goes through update_index, which holds a
 * mutex and a lock file around reading, changing and writing; lookups take neither. To generate, a
 * voice is found, an output name is reserved by creating its temporary WAV, the host fills that
 * file, and it is then renamed or converted to MP3. VoiceCloner runs this on its JobRunner and
 * lets one speak call at a time use the host.
 */
#include "tools/voice_clone.h"

#include "tools/components.h"
#include "tools/converter.h"
#include "tools/engine_host.h"
#include "tools/error.h"
#include "tools/error_text.h"
#include "tools/history.h"
#include "tools/paths.h"
#include "tools/process_runner.h"
#include "tools/status_bus.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace voice_clone {

namespace {

// Generous limits: FFmpeg reads at most 30 s of the sample, and an MP3 of a
// long text still takes seconds.
constexpr int SAMPLE_TIMEOUT_MS = 5 * 60 * 1000;
constexpr int MP3_TIMEOUT_MS = 10 * 60 * 1000;

QString to_qstring(const fs::path &path)
{
    return QString::fromStdString(path.string());
}

// Keeps the end of the text, where FFmpeg usually prints the cause. Trimming first keeps trailing
// line breaks from using up the n characters.
QString last_chars(const QString &text, int n)
{
    const QString trimmed = text.trimmed();
    return trimmed.size() > n ? trimmed.right(n) : trimmed;
}

json_file::Json read_index()
{
    std::optional<json_file::Json> index = json_file::read(META_FILE());
    // Callers can iterate, search and assign without checks, because they always get an object, if
    // need be an empty one.
    if (!index || !index->is_object())
        return json_file::Json::object();
    return *index;
}

// The reference WAV an index entry names, only when it is a file directly in
// the voices folder: an index edited by hand (or by anything else) must not
// lead the program to read or delete files elsewhere.
std::optional<fs::path> wav_of(const json_file::Json &entry)
{
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string())
        return std::nullopt;
    const fs::path stored = entry["path"].get<std::string>();
    std::error_code ec;
    // Both paths are resolved before they are compared, so links and ".." cannot hide where a file
    // really is. "voices/../x.wav" resolves to a file whose parent is the config folder and is
    // refused; "voices/sub/a.wav" is refused too, as its parent is not the voices folder itself.
    const fs::path dir = fs::weakly_canonical(VOICES_DIR(), ec);
    if (ec)
        return std::nullopt;
    const fs::path file = fs::weakly_canonical(stored, ec);
    if (ec || file.parent_path() != dir || !fs::is_regular_file(file, ec))
        return std::nullopt;
    // The resolved form serves only the check; callers get the path as the index spells it.
    return stored;
}

// An entry without a date gives an empty string, which sorts ahead of every dated voice in
// list_voices.
QString created_of(const json_file::Json &entry)
{
    if (entry.is_object() && entry.contains("created") && entry["created"].is_string())
        return QString::fromStdString(entry["created"].get<std::string>());
    return {};
}

// Threads of this process queue here; other processes (the command line
// beside the app) on the lock file.
std::mutex &index_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Holds an exclusive flock from construction to the end of the scope. The lock has its own file
// because it belongs to the opened file and not to a name, so it would not carry over when
// voices.json is replaced.
class IndexFileLock {
public:
    IndexFileLock()
    {
        std::error_code ec;
        fs::create_directories(VOICES_DIR(), ec);
        fd_ = ::open((VOICES_DIR() / ".voices.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            // Writing the index will fail too, with the reason for the user.
            std::fprintf(stderr, "voice_clone: lock file: %s\n", std::strerror(errno));
            return;
        }
        // Blocks until the other process lets go, with no time limit; a signal that interrupts the
        // wait only starts it again.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~IndexFileLock()
    {
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
    }
    // A copy would close the same descriptor twice and could release the lock too early.
    IndexFileLock(const IndexFileLock &) = delete;
    IndexFileLock &operator=(const IndexFileLock &) = delete;

private:
    int fd_ = -1;
};

// Reads inside both locks so that no change is lost: if two callers each read an index of 2 voices
// and added one, the later write would leave 3 instead of 4. When `change` throws, nothing is
// written; `after_write` runs only after a successful write and before the locks are released.
void update_index(const std::function<void(json_file::Json &)> &change, const std::function<void()> &after_write)
{
    const std::lock_guard guard(index_mutex());
    const IndexFileLock lock;
    json_file::Json index = read_index();
    change(index);
    json_file::write_atomic(META_FILE(), index, 2, false);
    if (after_write)
        after_write();
}

} // namespace

fs::path VOICES_DIR()
{
    return paths::config_dir() / "voices";
}

fs::path META_FILE()
{
    return VOICES_DIR() / "voices.json";
}

fs::path OUTPUT_DIR()
{
    return paths::documents_dir() / "Kortavo" / fs::path(u8"Vozes Clonadas");
}

// Makes a name usable both as index key and as file name. Slashes and dots are dropped, so the
// result cannot leave its folder or begin with a dot: "Ana/../x" becomes "Anax", and "!!!" becomes
// "voz". Different names can clean to the same text and then mean the same voice.
QString clean_name(const QString &name)
{
    // Composed form first, so an accent typed as a separate mark stays with
    // its letter instead of being dropped as a non-letter.
    const QList<uint> chars = name.normalized(QString::NormalizationForm_C).toUcs4();
    QString cleaned;
    int kept = 0;
    for (const uint c : chars) {
        // Counts whole code points, not UTF-16 units, so the limit never cuts a character in half.
        if (kept == MAX_NAME_CHARS)
            break;
        if (QChar::isLetterOrNumber(c) || c == ' ' || c == '_' || c == '-') {
            const char32_t one = c;
            cleaned += QString::fromUcs4(&one, 1);
            ++kept;
        }
    }
    // Trimmed after the cut, since the limit may fall just behind a space.
    cleaned = cleaned.trimmed();
    return cleaned.isEmpty() ? QStringLiteral("voz") : cleaned;
}

void _update_index(const std::function<void(json_file::Json &index)> &change)
{
    // The same locked update, without a step after the write.
    update_index(change, {});
}

QList<Voice> list_voices()
{
    const json_file::Json index = read_index();
    QList<Voice> voices;
    for (auto it = index.begin(); it != index.end(); ++it) {
        const std::optional<fs::path> wav = wav_of(it.value());
        // An entry whose file is gone or lies elsewhere is hidden from the list but stays in the
        // index.
        if (!wav)
            continue;
        voices.append({QString::fromStdString(it.key()), to_qstring(*wav), created_of(it.value())});
    }
    // ISO dates sort correctly as plain text. They hold only the day, so the stable sort keeps
    // voices of the same day in index order.
    std::stable_sort(voices.begin(), voices.end(), [](const Voice &a, const Voice &b) { return a.created < b.created; });
    return voices;
}

// Tries the name as given, then its cleaned form; an exact entry without a usable WAV does not
// stop the second try. The returned voice carries the key that matched, which may differ from the
// name asked for.
std::optional<Voice> find_voice(const QString &name)
{
    const json_file::Json index = read_index();
    for (const QString &key : {name, clean_name(name)}) {
        const auto it = index.find(key.toStdString());
        if (it == index.end())
            continue;
        if (const std::optional<fs::path> wav = wav_of(it.value()))
            return Voice{key, to_qstring(*wav), created_of(it.value())};
    }
    return std::nullopt;
}

// Converts the sample to a hidden temporary WAV, then swaps it in and records it under the index
// lock. A name that cleans to an existing one replaces that voice's sample and date. Each failure
// after the conversion starts removes the temporary file.
Voice add_voice(const QString &name, const QString &sample)
{
    const fs::path dir = VOICES_DIR();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "voice_clone: %s: %s\n", dir.c_str(), ec.message().c_str());
        throw KortavoError("Não foi possível criar a pasta " + to_qstring(dir) + ".");
    }
    const QString cleaned = clean_name(name);
    const fs::path wav = dir / (cleaned + ".wav").toStdString();
    const QString ffmpeg = converter::require_ffmpeg();

    // The new sample is made beside the old one and takes its place only when
    // it is complete: a sample FFmpeg cannot read must not cost the voice.
    // The leading dot keeps it apart from every voice's file name.
    const fs::path fresh = dir / ("." + cleaned.toStdString() + "." + converter::_uuid_hex().toStdString() + ".wav");
    process_runner::Options o;
    // Standing after the input, -t limits what is written, so a longer sample keeps only its
    // beginning. The result is mono 16-bit PCM at SAMPLE_RATE.
    o.program = ffmpeg;
    o.args = {"-y",  "-i",  sample,
              "-t",  QString::number(SAMPLE_SECONDS),
              "-ar", QString::number(SAMPLE_RATE),
              "-ac", "1",
              "-c:a", "pcm_s16le", to_qstring(fresh)};
    o.timeout_ms = SAMPLE_TIMEOUT_MS;
    process_runner::Result r;
    try {
        r = process_runner::run(o);
    } catch (...) {
        fs::remove(fresh, ec);
        throw;
    }
    // The runner can report a cancel as a flag in its result, so it is turned into the exception
    // that job code expects. This comes before the exit code check, which would blame the audio.
    if (r.cancelled) {
        fs::remove(fresh, ec);
        throw JobCancelled();
    }
    // An exit code of 0 is not enough: a missing or empty file is refused as well.
    if (r.exit_code != 0 || !fs::is_regular_file(fresh, ec) || fs::file_size(fresh, ec) == 0) {
        fs::remove(fresh, ec);
        std::fprintf(stderr, "voice_clone: ffmpeg exited %d for %s:\n%s\n", r.exit_code, qUtf8Printable(sample),
                     qUtf8Printable(r.stderr_tail));
        throw KortavoError("Não consegui processar esse áudio: " + last_chars(r.stderr_tail, 200));
    }

    const Voice voice{cleaned, to_qstring(wav), QDate::currentDate().toString(Qt::ISODate)};
    // If the rename fails, its exception leaves update_index before the index is written, so an
    // existing voice keeps both its file and its entry.
    try {
        update_index(
            [&](json_file::Json &index) {
                // Under the lock, so the file and the index change together.
                fs::rename(fresh, wav);
                index[cleaned.toStdString()] = {{"path", wav.string()}, {"created", voice.created.toStdString()}};
            },
            {});
    } catch (const fs::filesystem_error &e) {
        fs::remove(fresh, ec);
        std::fprintf(stderr, "voice_clone: %s\n", e.what());
        throw KortavoError("Não foi possível salvar a voz em " + to_qstring(dir) + ".");
    } catch (...) {
        // Harmless when the rename has already happened: removing a name that no longer exists is
        // not an error.
        fs::remove(fresh, ec);
        throw;
    }
    return voice;
}

// Takes the exact index key, without cleaning it. The file goes only after the new index is
// written, so a failed write leaves the voice whole, and a failed removal leaves just an unlisted
// file and a log line.
void delete_voice(const QString &name)
{
    std::optional<fs::path> wav;
    update_index(
        [&](json_file::Json &index) {
            const auto it = index.find(name.toStdString());
            if (it == index.end())
                return;
            // Looked up before the erase, which invalidates the iterator. An entry that points
            // outside the voices folder is dropped from the index, but its file is left alone.
            wav = wav_of(it.value());
            index.erase(it);
        },
        [&] {
            // Still under the lock: a voice of the same name added right now
            // must not lose its new file.
            std::error_code ec;
            // remove() returns false with no error code when the file is already gone, and that
            // case is not logged.
            if (wav && !fs::remove(*wav, ec) && ec)
                std::fprintf(stderr, "voice_clone: cannot delete %s: %s\n", wav->c_str(), ec.message().c_str());
        });
}

// "fala.v2.mp3" gives "fala.v2.tmp.wav" in the same folder. reserve_output creates this file and
// speak later writes to it, so both must derive the name here. Outputs that differ only in
// extension share one temporary name and therefore one reservation.
QString temp_path(const QString &output)
{
    const QFileInfo info(output);
    const QString stem = info.suffix().isEmpty() ? info.fileName() : info.completeBaseName();
    return info.dir().filePath(stem + ".tmp.wav");
}

// Returns a free output path and leaves its empty temporary file behind as the claim; the caller
// must pass the path to speak, which removes or renames that file. Within one second the first
// call for Ana gets the plain name with the timestamp, the next the same name with "_2", and so on
// up to "_999".
QString reserve_output(const QString &folder, const QString &voice, const QString &extension, const QDateTime &when)
{
    if (!QDir().mkpath(folder))
        throw KortavoError("Não foi possível criar a pasta " + QDir::toNativeSeparators(folder) + ".");
    // The voice's cleaned name: whatever an index says, the file stays in
    // the folder.
    const QString base = QDir(folder).filePath(clean_name(voice) + "_" + when.toString("yyyyMMdd_HHmmss"));
    for (int n = 1; n < 1000; ++n) {
        const QString output = (n == 1 ? base : base + "_" + QString::number(n)) + extension;
        const QString temp = temp_path(output);
        // Creating the temporary file is the reservation: only one caller can.
        const int fd = ::open(temp.toStdString().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Another generation holds this name, so the next number is tried. Any other error
            // would most likely repeat for every number and ends the search.
            if (errno == EEXIST)
                continue;
            std::fprintf(stderr, "voice_clone: %s: %s\n", qUtf8Printable(temp), std::strerror(errno));
            throw KortavoError("Não foi possível gravar na pasta " + QDir::toNativeSeparators(folder) + ".");
        }
        ::close(fd);
        // Checked after the reservation: a generation that finished just now
        // has its file under that name.
        if (QFileInfo::exists(output)) {
            // Gives the claim back before moving on, or the empty file would stay in the folder.
            QFile::remove(temp);
            continue;
        }
        return output;
    }
    throw KortavoError("Não foi possível escolher um nome para o áudio em " + QDir::toNativeSeparators(folder) + ".");
}

QString component_missing()
{
    return error_text::component_marker(COMPONENT_ID) + " Clonagem de voz ainda não baixada.";
}

} // namespace voice_clone

namespace {

// The engine host's failure as the user reads it: the component marker when
// the runtime or the cloner's modules are missing; the cloner's own message
// without the technical error type otherwise (the whole text goes to the log).
[[noreturn]] void rethrow_host_error(const KortavoError &e)
{
    const QString text = e.text();
    std::fprintf(stderr, "[voice_clone] %s\n", e.what());
    // The runtime is checked again after the failure, because a missing runtime or module is cured
    // by downloading the component, not by trying again.
    if (components::runtime_python().empty() || text.startsWith("ModuleNotFoundError") || text.startsWith("ImportError"))
        throw KortavoError(voice_clone::component_missing());
    // Matches a leading type name up to the colon and space: "ValueError: texto vazio" reaches the
    // user as "O clonador de voz falhou: texto vazio".
    static const QRegularExpression error_type(QStringLiteral("^[A-Za-z_][A-Za-z0-9_.]*: "));
    const QRegularExpressionMatch m = error_type.match(text);
    if (m.hasMatch())
        throw KortavoError("O clonador de voz falhou: " + text.mid(m.capturedLength()));
    throw e;
}

// Removes a file when the scope ends, unless released.
class RemoveOnExit {
public:
    explicit RemoveOnExit(QString path) : path_(std::move(path)) {}
    ~RemoveOnExit()
    {
        // An empty path means there is nothing to remove, which is how release() disarms the
        // guard.
        if (!path_.isEmpty())
            QFile::remove(path_);
    }
    RemoveOnExit(const RemoveOnExit &) = delete;
    RemoveOnExit &operator=(const RemoveOnExit &) = delete;
    void release() { path_.clear(); }

private:
    QString path_;
};

void report(const VoiceCloner::TextFn &on_status, const QString &text)
{
    if (on_status)
        on_status(text);
}

} // namespace

VoiceCloner::VoiceCloner() : host_(std::make_unique<EngineHost>(voice_clone::CLONER_NICENESS)) {}

VoiceCloner::~VoiceCloner()
{
    // A generation in flight kills the host as its job is cancelled.
    runner_.cancel();
    // The job started by generate uses this object, so it must have ended before the members are
    // destroyed.
    runner_.wait();
}

void VoiceCloner::cancel()
{
    runner_.cancel();
}

void VoiceCloner::wait()
{
    runner_.wait();
}

bool VoiceCloner::busy() const
{
    return runner_.busy();
}

bool VoiceCloner::is_available()
{
    return components::is_installed(voice_clone::COMPONENT_ID);
}

bool VoiceCloner::model_downloaded()
{
    // Without a runtime the answer is no, and the host is not asked at all.
    if (components::runtime_python().empty())
        return false;
    try {
        return host_->request(QJsonObject{{"op", "xtts_status"}, {"model", voice_clone::MODEL_NAME}})
            .value("downloaded")
            .toBool();
    } catch (const JobCancelled &) {
        throw;
    } catch (const KortavoError &e) {
        rethrow_host_error(e);
    }
}

void VoiceCloner::load(const TextFn &on_status)
{
    if (components::runtime_python().empty())
        throw KortavoError(voice_clone::component_missing());
    // The flag alone is not enough: a host that has ended took the loaded model with it.
    if (loaded_ && host_->running())
        return;
    // Cleared first, so a load that fails or is cancelled is not taken for a finished one next
    // time.
    loaded_ = false;
    // Only chooses the status text; the same load request follows in both cases.
    const bool downloaded = model_downloaded();
    report(on_status, downloaded ? QStringLiteral("Carregando modelo de voz na memória (alguns segundos)...")
                                 : QStringLiteral("Baixando modelo de voz pela 1ª vez (~1.8 GB, pode demorar — só acontece uma vez)..."));
    try {
        // No silence limit: the first load downloads ~1.8 GB without a word.
        host_->request(QJsonObject{{"op", "xtts_load"}, {"model", voice_clone::MODEL_NAME}});
    } catch (const JobCancelled &) {
        throw;
    } catch (const KortavoError &e) {
        rethrow_host_error(e);
    }
    loaded_ = true;
}

// Works on its own or after reserve_output. The host writes to the temporary WAV, so `output`
// appears only in the last step, as a converted MP3 or a renamed WAV.
QString VoiceCloner::speak(const QString &text, const QString &voice, const QString &output, const QString &language,
                           const TextFn &on_status)
{
    // Whatever happens below, no temporary WAV is left behind (the name may
    // have been reserved by creating it).
    const QString temp = voice_clone::temp_path(output);
    RemoveOnExit temp_guard(temp);

    const std::optional<voice_clone::Voice> found = voice_clone::find_voice(voice);
    if (!found)
        throw KortavoError("Voz '" + voice + "' não encontrada.");

    // Held until the function returns, so a second caller waits through loading, generation and
    // conversion.
    const std::lock_guard lock(speak_mutex_);
    load(on_status);
    report(on_status, QStringLiteral("Gerando fala com a voz clonada..."));
    if (!QDir().mkpath(QFileInfo(output).absolutePath()))
        throw KortavoError("Não foi possível criar a pasta " + QDir::toNativeSeparators(QFileInfo(output).absolutePath()) + ".");
    try {
        host_->request(QJsonObject{{"op", "xtts_generate"},
                                   {"model", voice_clone::MODEL_NAME},
                                   {"text", text},
                                   {"speaker_wav", found->path},
                                   {"language", language},
                                   {"file_path", temp}});
    } catch (const JobCancelled &) {
        throw;
    } catch (const KortavoError &e) {
        rethrow_host_error(e);
    }
    // The reservation already created this file with 0 bytes, so its existence proves nothing;
    // only its size shows that audio was written. A missing file also has size 0.
    if (QFileInfo(temp).size() <= 0)
        throw KortavoError("O clonador de voz não gravou o áudio.");

    if (output.endsWith(".mp3", Qt::CaseInsensitive)) {
        report(on_status, QStringLiteral("Convertendo pra MP3..."));
        process_runner::Options o;
        o.program = converter::require_ffmpeg();
        o.args = {"-y", "-i", temp, "-c:a", "libmp3lame", "-b:a", "160k", output};
        o.timeout_ms = voice_clone::MP3_TIMEOUT_MS;
        const process_runner::Result r = process_runner::run(o);
        if (r.cancelled) {
            // A cancelled conversion may leave a partial MP3, which would look like a finished
            // result and block the name.
            QFile::remove(output);
            throw JobCancelled();
        }
        if (r.exit_code != 0) {
            std::fprintf(stderr, "[voice_clone] mp3 exited %d:\n%s\n", r.exit_code, qUtf8Printable(r.stderr_tail));
            QFile::remove(output); // what FFmpeg began is no MP3
            throw KortavoError("Falha ao converter pra MP3");
        }
        return output;
    }
    std::error_code ec;
    // Any extension other than .mp3 receives the WAV data unchanged. Both names share a folder, so
    // this is a plain rename and no copy.
    std::filesystem::rename(temp.toStdString(), output.toStdString(), ec);
    if (ec) {
        std::fprintf(stderr, "[voice_clone] rename to %s: %s\n", qUtf8Printable(output), ec.message().c_str());
        throw KortavoError("Não foi possível salvar o áudio em " + QDir::toNativeSeparators(output) + ".");
    }
    // The file now bears its final name, and the temporary name may already belong to a new
    // reservation that must not be deleted.
    temp_guard.release();
    return output;
}

void VoiceCloner::check_available(std::function<void(bool)> on_done)
{
    runner_.start([on_done = std::move(on_done)](const CancelToken &token) {
        const bool available = is_available();
        // After a cancel the answer is dropped and on_done is not called.
        token.throw_if_cancelled();
        if (on_done)
            on_done(available);
    });
}

void VoiceCloner::add_voice(const QString &name, const QString &sample, bool remove_sample, AddCallbacks cb)
{
    runner_.start(
        [name, sample, remove_sample, on_done = std::move(cb.on_done)](const CancelToken &) {
            const voice_clone::Voice voice = voice_clone::add_voice(name, sample);
            // Reached only when the voice was stored; after a failure the sample stays, so the
            // user can try again.
            if (remove_sample)
                QFile::remove(sample);
            if (on_done)
                on_done(voice);
        },
        std::move(cb.on_error));
}

void VoiceCloner::generate(const QString &text, const QString &voice, const QString &extension, const QString &folder,
                           GenerateCallbacks cb)
{
    runner_.start(
        [this, text, voice, extension, folder, on_status = std::move(cb.on_status),
         on_done = std::move(cb.on_done)](const CancelToken &) {
            const std::optional<voice_clone::Voice> found = voice_clone::find_voice(voice);
            if (!found)
                throw KortavoError("Voz '" + voice + "' não encontrada.");
            // Uses the name that find_voice matched, so file, history and speech all refer to the
            // same voice.
            const QString output =
                voice_clone::reserve_output(folder, found->name, extension, QDateTime::currentDateTime());
            // Throws on failure or cancel, so the history entry, the status message and on_done
            // follow only a finished file.
            speak(text, found->name, output, "pt", on_status);
            history::add(voice_clone::HISTORY_TOOL, output, "Voz: " + found->name);
            status_bus::publish("Fala gerada com voz clonada", status_bus::GREEN);
            if (on_done)
                on_done(output);
        },
        std::move(cb.on_error));
}
