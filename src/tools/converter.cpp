/*
 * Runs FFmpeg as a child process to turn a media file into an audio file, and offers the helpers
 * that find the program, read its text output and build its arguments. A conversion picks its
 * output name, locates FFmpeg, swaps in a temporary ASCII-named copy where the platform needs one,
 * probes the duration, then runs FFmpeg while its progress lines become percentages. Helpers
 * signal trouble by throwing or by an empty result; _run_ffmpeg turns either outcome into one
 * final callback, after the temporary files are removed. The job token of the current thread links
 * cancellation to both FFmpeg runs.
 */
#include "tools/converter.h"

#include "platform/child_process.h"
#include "platform/media_paths.h"
#include "tools/config.h"
#include "tools/error.h"
#include "tools/job_runner.h"
#include "tools/process_runner.h"
#include "tools/settings_keys.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace converter {

// find_format hands out pointers into this table, which stay valid because it is const and never
// resized. The keys are compared exactly, so "mp3" does not find "MP3".
const std::vector<Format> FORMATS = {
    {"MP3", ".mp3", "libmp3lame"}, {"WAV", ".wav", "pcm_s16le"}, {"OGG", ".ogg", "libvorbis"},
    {"FLAC", ".flac", "flac"},     {"M4A", ".m4a", "aac"},
};
// These entries must match keys of FORMATS; a format listed here gets no bit rate in _build_args.
const QStringList LOSSLESS = {"WAV", "FLAC"};

// Both patterns capture hours, minutes, seconds and fraction as groups 1 to 4, which the parsers
// below read by number.
const QRegularExpression _DURATION_RE(R"(Duration:\s*(\d+):(\d+):(\d+)\.(\d+))");
const QRegularExpression _TIME_RE(R"(time=(\d+):(\d+):(\d+)\.(\d+))");

const char *const FFMPEG_MISSING = "FFmpeg não encontrado — reinstale o Kortavo ou verifique o antivírus.";
const char *const CONVERSION_FAILED =
    "ffmpeg falhou ao processar o áudio. Confira se o arquivo tem faixa de áudio.";

namespace {

bool is_executable_file(const QString &path)
{
    const QFileInfo info(path);
    return !path.isEmpty() && info.isFile() && info.isExecutable();
}

bool is_ascii(const QString &text)
{
    // Tests UTF-16 units: a character outside the basic plane is two surrogates, both above 0x7F,
    // so it is caught as well.
    for (const QChar c : text)
        if (c.unicode() > 0x7F)
            return false;
    return true;
}

fs::path to_fs(const QString &path)
{
    // Goes through UTF-16 so that the filesystem library does the conversion to the native path
    // encoding.
    return fs::path(path.toStdU16String());
}

// Extension with the dot, as the path spells it; ".bin" when there is none.
QString extension_of(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix();
    return suffix.isEmpty() ? QString(".bin") : "." + suffix;
}

} // namespace

const Format *find_format(const QString &key)
{
    for (const Format &f : FORMATS)
        if (f.key == key)
            return &f;
    return nullptr;
}

QString get_ffmpeg_exe()
{
    try {
        // Trimmed because a stray space around the setting would make the file test fail and
        // silently move on to the next candidate.
        const QString configured = config::get(settings::FFMPEG_PATH).trimmed();
        if (is_executable_file(configured))
            return QFileInfo(configured).absoluteFilePath();
        // applicationDirPath needs a live application object, so without one this candidate is
        // skipped.
        if (QCoreApplication::instance()) {
            const QString beside = QCoreApplication::applicationDirPath() + "/ffmpeg";
            if (is_executable_file(beside))
                return beside;
        }
        return QString::fromStdString(platform::find_in_path("ffmpeg"));
    } catch (const std::exception &e) {
        // An exception from the settings or the PATH search counts as "not found", which keeps the
        // promise that callers only have to test for an empty string.
        std::fprintf(stderr, "[converter] locating ffmpeg: %s\n", e.what());
        return {};
    }
}

QString require_ffmpeg()
{
    const QString exe = get_ffmpeg_exe();
    if (exe.isEmpty())
        throw KortavoError(FFMPEG_MISSING);
    return exe;
}

QString _work_dir()
{
    const QString dir = QDir::tempPath() + "/velunor_tools";
    if (!QDir().mkpath(dir))
        throw KortavoError("Não foi possível criar a pasta temporária " + dir + ".");
    return dir;
}

QString _uuid_hex()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// The second value tells the caller what it owns: when not empty, it must be passed to
// _remove_temp once FFmpeg is done with the path. The random name keeps simultaneous conversions
// from sharing a copy.
std::pair<QString, QString> _to_ascii_safe_path(const QString &path, bool needs_ascii)
{
    if (!needs_ascii || is_ascii(path))
        return {path, QString()};
    const QString copy = _work_dir() + "/" + _uuid_hex() + extension_of(path);
    std::error_code ec;
    // copy_file keeps the permissions; the time stamp is carried over apart.
    fs::copy_file(to_fs(path), to_fs(copy), fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::fprintf(stderr, "[converter] copy %s: %s\n", path.toUtf8().constData(), ec.message().c_str());
        // A copy that failed halfway may have left a partial file, and the caller never learns its
        // name because of the throw.
        _remove_temp(copy);
        throw KortavoError("Não foi possível preparar o arquivo " + QFileInfo(path).fileName() + " ("
                           + QString::fromLocal8Bit(ec.message().c_str()) + ").");
    }
    // Best effort: failing to read or set the time stamp does not fail the copy, whose content is
    // already complete.
    const auto stamp = fs::last_write_time(to_fs(path), ec);
    if (!ec)
        fs::last_write_time(to_fs(copy), stamp, ec);
    return {copy, copy};
}

void _remove_temp(const QString &path)
{
    if (path.isEmpty())
        return;
    std::error_code ec;
    fs::remove(to_fs(path), ec);
}

// For example, "Duration: 00:03:25.50" gives 0 * 3600 + 3 * 60 + 25 + 50 / 100 = 205.5 seconds. A
// report with "Duration: N/A" has no digits to match and gives nothing.
std::optional<double> _parse_duration(const QString &report)
{
    const auto m = _DURATION_RE.match(report);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60 + m.captured(3).toDouble()
           + m.captured(4).toDouble() / 100.0;
}

std::optional<double> probe_duration(const QString &path)
{
    const QString exe = get_ffmpeg_exe();
    if (exe.isEmpty())
        return std::nullopt;
    // Declared outside the try block so that the copy is removed on the failure path too.
    QString copy;
    std::optional<double> seconds;
    try {
        const auto safe = _to_ascii_safe_path(path);
        copy = safe.second;
        const auto report = _read_report(exe, safe.first);
        if (report)
            seconds = _parse_duration(*report);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[converter] probe %s: %s\n", path.toUtf8().constData(), e.what());
        seconds.reset();
    }
    _remove_temp(copy);
    return seconds;
}

std::optional<QString> _read_report(const QString &exe, const QString &safe_path)
{
    process_runner::Options o;
    o.program = exe;
    o.args = {"-i", safe_path};
    o.timeout_ms = PROBE_TIMEOUT_MS;
    // The whole report, not only the tail: long metadata would push the
    // "Duration:" line out of it.
    QString report;
    // Capturing the local report by reference relies on run() returning only after the last line
    // was delivered.
    o.on_stderr_line = [&](const QString &line) { report += line + "\n"; };
    const auto r = process_runner::run(o);
    if (r.timed_out || r.cancelled)
        return std::nullopt;
    return report;
}

// The plain rename comes first because, within one filesystem, it replaces the target in a single
// step.
void _move_replace(const QString &source, const QString &target)
{
    std::error_code ec;
    fs::rename(to_fs(source), to_fs(target), ec);
    if (!ec)
        return;
    // Only a cross-filesystem failure is worth a copy; others, such as a denied permission, are
    // reported at once.
    if (ec != std::errc::cross_device_link) {
        throw KortavoError("Não foi possível mover o arquivo para " + target + " ("
                           + QString::fromLocal8Bit(ec.message().c_str()) + ").");
    }
    // Copy next to the target first, so a failed copy never leaves a
    // half-written file under the final name nor removes the old one.
    const QString staging = QFileInfo(target).absolutePath() + "/." + _uuid_hex() + ".part";
    // The staging file sits in the target's own folder, so the second rename stays on one
    // filesystem and readers see either the old file or the complete new one.
    fs::copy_file(to_fs(source), to_fs(staging), fs::copy_options::overwrite_existing, ec);
    if (!ec)
        fs::rename(to_fs(staging), to_fs(target), ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(to_fs(staging), ignored);
        throw KortavoError("Não foi possível salvar o arquivo em " + target + " ("
                           + QString::fromLocal8Bit(ec.message().c_str()) + ").");
    }
    // The target is already in place here, so a source that cannot be deleted is not treated as a
    // failure.
    fs::remove(to_fs(source), ec);
}

QString _output_path(const QString &input, const QString &fmt)
{
    const Format *format = find_format(fmt);
    if (!format)
        throw KortavoError("Formato de saída desconhecido: " + fmt + ".");
    const QFileInfo info(input);
    // completeBaseName drops only the last suffix: "/m/live.2.wav" to MP3 becomes "/m/live.2.mp3".
    const QString base = info.path() + "/" + info.completeBaseName();
    QString output = base + format->extension;
    // "/m/song.MP3" converted to MP3 would yield "/m/song.mp3", which counts as the input, so the
    // result is "/m/song_convertido.mp3". FFmpeg would otherwise be told to overwrite the file it
    // is reading.
    if (QString::compare(QFileInfo(output).absoluteFilePath(), info.absoluteFilePath(), Qt::CaseInsensitive) == 0)
        output = base + "_convertido" + format->extension;
    return output;
}

bool _gain_applies(double gain)
{
    // Zero means "no gain given", not silence. A gain of 1.005 is ignored, while 1.5 applies.
    return gain != 0.0 && std::fabs(gain - 1.0) > 0.01;
}

namespace {

int gain_percent(double gain)
{
    // Converts a factor to the change shown to the user: 1.5 becomes 50.
    return static_cast<int>(std::trunc((gain - 1.0) * 100.0));
}

} // namespace

QStringList _build_args(const QString &input, const QString &output, const QString &fmt, const QString &quality,
                        double gain)
{
    const Format *format = find_format(fmt);
    if (!format)
        throw KortavoError("Formato de saída desconhecido: " + fmt + ".");
    // "-y" makes FFmpeg overwrite without asking, since nobody could answer a prompt; "-vn" drops
    // video, including embedded cover art.
    QStringList args = {"-y", "-i", input, "-vn", "-c:a", format->encoder};
    if (!LOSSLESS.contains(fmt)) {
        QString rate = quality;
        // Turns the screen's text into FFmpeg's notation: "192 kbps" becomes "192k". The remaining
        // spaces are removed in case the text is spelled differently.
        rate.replace(" kbps", "k");
        rate.remove(' ');
        args << "-b:a" << rate;
    }
    if (_gain_applies(gain))
        args << "-af" << "volume=" + QString::number(gain, 'f', 2);
    args << output;
    return args;
}

QString _audio_codec(const QString &report)
{
    // The dot does not match a line break, so a video stream's line cannot pair with "Audio:" on a
    // later line. "Stream #0:1(eng): Audio: aac (LC)" gives "aac".
    static const QRegularExpression audio(R"(Stream #\S+.*?Audio:\s*([A-Za-z0-9_]+))");
    const auto m = audio.match(report);
    return m.hasMatch() ? m.captured(1) : QString();
}

QStringList _mp4_audio_args(const QString &report)
{
    static const QStringList copyable = {"aac", "mp3", "ac3", "eac3", "alac", "opus"};
    const QString codec = _audio_codec(report);
    // An unrecognised or absent audio stream also takes the copy branch, so no encoder is
    // requested when there may be nothing to encode.
    if (codec.isEmpty() || copyable.contains(codec))
        return {"-c:a", "copy"};
    return {"-c:a", "aac", "-b:a", "192k"};
}

QString _first_message(double gain)
{
    if (_gain_applies(gain))
        return QString("Convertendo com +%1% de volume...").arg(gain_percent(gain));
    return "Convertendo... 0%";
}

std::optional<QString> _progress_message(const QString &line, std::optional<double> duration, double gain)
{
    // Rejecting zero and negative durations here protects the division below.
    if (!duration || *duration <= 0)
        return std::nullopt;
    const auto m = _TIME_RE.match(line);
    if (!m.hasMatch())
        return std::nullopt;
    const double current = m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60 + m.captured(3).toDouble();
    // With a duration of 200 seconds, "time=00:01:30.50" counts as 90 seconds and shows 45%. The
    // cap at 99 keeps the display from claiming completion before FFmpeg exits and the file is in
    // its final place.
    const int percent = std::min(99, static_cast<int>(std::trunc(100.0 * current / *duration)));
    QString message = QString("Convertendo... %1%").arg(percent);
    if (_gain_applies(gain))
        message += QString("  (volume +%1%)").arg(gain_percent(gain));
    return message;
}

} // namespace converter

Converter::~Converter()
{
    // Cancelling before waiting matters: wait() alone would block until each conversion had run to
    // its natural end.
    runner_.cancel();
    runner_.wait();
}

void Converter::cancel()
{
    runner_.cancel();
}

void Converter::wait()
{
    runner_.wait();
}

// The arguments are captured by value and the callbacks moved in, because the worker can outlive
// the caller's variables.
void Converter::convert(const QString &input, const QString &fmt, const QString &quality, double gain,
                        ProgressCallback on_progress, DoneCallback on_done, ErrorCallback on_error)
{
    // _run_ffmpeg ends with exactly one callback whatever happens; the
    // runner's own error path only serves a failure of a callback itself.
    runner_.start([input, fmt, quality, gain, on_progress = std::move(on_progress), on_done = std::move(on_done),
                   on_error = std::move(on_error)](const CancelToken &) {
        _run_ffmpeg(input, fmt, quality, gain, on_progress, on_done, on_error);
    });
}

void Converter::_run_ffmpeg(const QString &input, const QString &fmt, const QString &quality, double gain,
                            const ProgressCallback &on_progress, const DoneCallback &on_done,
                            const ErrorCallback &on_error)
{
    // These live outside the try block because cleanup and the final callback need them after an
    // exception. An empty error means success.
    QString input_copy, temp_output;
    QString error;
    QString output;
    try {
        // FFmpeg reads "name:" at the start of a path as a protocol
        // ("http:", "concat:"); an absolute path always starts with "/".
        const QString absolute = QFileInfo(input).absoluteFilePath();
        output = converter::_output_path(absolute, fmt);
        const QString exe = converter::require_ffmpeg();
        const auto safe = converter::_to_ascii_safe_path(absolute);
        input_copy = safe.second;
        QString ffmpeg_output = output;
        // FFmpeg writes under an ASCII name in the work folder, and the finished file is moved to
        // its real name only after a zero exit status.
        if (platform::ffmpeg_needs_ascii_paths() && !converter::is_ascii(output)) {
            const auto *format = converter::find_format(fmt);
            temp_output = converter::_work_dir() + "/out_" + converter::_uuid_hex() + format->extension;
            ffmpeg_output = temp_output;
        }
        const QStringList args = converter::_build_args(safe.first, ffmpeg_output, fmt, quality, gain);
        if (on_progress)
            on_progress(converter::_first_message(gain));
        // FFmpeg below and the probe stop by themselves when the job is
        // cancelled (process_runner watches the job's token).
        const CancelToken token = job::current();
        // The path is already the prepared one, so the probe makes no second copy.
        const auto duration = converter::probe_duration(safe.first);
        // Cancelled during the probe: FFmpeg never ran, so an older file under
        // the output's name is not ours to remove.
        if (token.cancelled())
            throw KortavoError("Conversão cancelada.");

        process_runner::Options o;
        o.program = exe;
        o.args = args;
        // FFmpeg reports progress and errors on stderr; merging it is what lets the stdout line
        // callback and stdout_data below see them.
        o.merge_stderr = true;
        if (on_progress && duration && *duration > 0) {
            o.on_stdout_line = [&](const QString &line) {
                if (const auto message = converter::_progress_message(line, duration, gain))
                    on_progress(*message);
            };
        }
        const auto r = process_runner::run(o);
        if (r.cancelled) {
            // What FFmpeg wrote so far is not a usable file.
            converter::_remove_temp(ffmpeg_output);
            throw KortavoError("Conversão cancelada.");
        }
        if (r.exit_code != 0) {
            const QByteArray tail = r.stdout_data.right(600);
            std::fprintf(stderr, "[converter] ffmpeg exit %d: %s\n", r.exit_code, tail.constData());
            throw KortavoError(converter::CONVERSION_FAILED);
        }
        if (!temp_output.isEmpty()) {
            converter::_move_replace(temp_output, output);
            // Ownership has passed to the output, so the cleanup below has nothing left to delete.
            temp_output.clear();
        }
    } catch (const KortavoError &e) {
        error = e.text();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[converter] %s\n", e.what());
        error = job::error_message(e);
    }
    // Temporary files go before the callback, so they are removed even if the callback throws.
    converter::_remove_temp(input_copy);
    converter::_remove_temp(temp_output);
    // Callbacks run outside the try block: an exception from on_done is not caught here and so
    // cannot trigger on_error as a second ending.
    if (!error.isEmpty()) {
        if (on_error)
            on_error(error);
        return;
    }
    if (on_done)
        on_done(output);
}
