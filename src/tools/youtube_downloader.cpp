#include "tools/youtube_downloader.h"

#include "tools/components.h"
#include "tools/config.h"
#include "tools/converter.h"
#include "tools/error.h"
#include "tools/error_text.h"
#include "tools/paths.h"
#include "tools/process_runner.h"
#include "tools/settings_keys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

namespace youtube_downloader {

namespace {

constexpr int UPDATE_TIMEOUT_MS = 180 * 1000;
constexpr int VERSION_TIMEOUT_MS = 60 * 1000;
constexpr int INFO_TIMEOUT_MS = 180 * 1000;
// Once yt-dlp has said where the finished file is, it has this long to exit.
constexpr auto HANG_GRACE = std::chrono::seconds(8);
// At most this often a "Baixando..." text; a finished stream always gets through.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);

// Prefixes of the lines our templates make yt-dlp print, set apart from its
// own messages.
const QString DL_MARK = "KORTAVO_DL ";
const QString PP_MARK = "KORTAVO_PP ";
const QString FILE_MARK = "KORTAVO_FILE ";
const QString INFO_MARK = "KORTAVO_INFO ";

const QString CANCELLED = "Cancelado pelo usuário.";
const QString NO_FILE = "Download falhou — arquivo não foi gerado.";

bool has_any(const QString &lowered, std::initializer_list<const char *> needles)
{
    for (const char *n : needles)
        if (lowered.contains(QLatin1String(n)))
            return true;
    return false;
}

QString qpath(const std::filesystem::path &p)
{
    return QString::fromStdString(p.string());
}

process_runner::Options ytdlp_options(const QStringList &args)
{
    process_runner::Options o;
    o.program = qpath(components::runtime_python());
    // -P: never the working folder on the module path (a downloaded file
    // named like a module must not be imported).
    o.args = QStringList{"-P", "-m", "yt_dlp", "--ignore-config"} + args;
    o.env = components::runtime_environment();
    (*o.env)["PYTHONPATH"] = components::libs_path().toStdString();
    return o;
}

// yt-dlp's own failure text: the last "ERROR:" line without its prefix, or
// the end of what it printed when it died without one.
QString failure_text(const QStringList &errors, const QString &stderr_tail, int exit_code)
{
    if (!errors.isEmpty())
        return errors.last();
    // A Python failure before yt-dlp could report it (a browser's cookie
    // store not found): its last line names the error.
    const QString tail = stderr_tail.trimmed();
    if (!tail.isEmpty())
        return tail.section('\n', -1).trimmed();
    return "yt-dlp terminou com o código " + QString::number(exit_code);
}

// A browser whose cookie store is not on this computer says nothing about
// why the site refused: its failure must not hide the real one.
bool browser_missing(const QString &error)
{
    const QString t = error.toLower();
    return t.contains("could not find") && t.contains("cookies database");
}


// youtube.log in the data folder: "[LEVEL] message" per line, the last
// download's messages only. Writing failures are ignored.
class DownloadLog {
public:
    DownloadLog()
    {
        std::error_code ec;
        std::filesystem::create_directories(paths::config_dir(), ec);
        file_.setFileName(qpath(paths::config_dir() / "youtube.log"));
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
            std::fprintf(stderr, "youtube: log not writable: %s\n", qPrintable(file_.errorString()));
    }

    void write(const QString &level, const QString &message)
    {
        std::lock_guard lock(mutex_);
        if (!file_.isOpen() || _is_sensitive_log_line(message))
            return;
        file_.write(("[" + level + "] " + message + "\n").toUtf8());
        file_.flush();
    }

    // One of yt-dlp's own lines, with the level its prefix gives.
    void message(const QString &line)
    {
        static const QRegularExpression prefix(R"(^(ERROR|WARNING|\[debug\])[:]?\s*)");
        const QRegularExpressionMatch m = prefix.match(line);
        if (!m.hasMatch()) {
            write("INFO", line);
            return;
        }
        const QString tag = m.captured(1);
        const QString level = tag == "ERROR" ? "ERROR" : tag == "WARNING" ? "WARN" : "DEBUG";
        write(level, line.mid(m.capturedLength()));
    }

private:
    std::mutex mutex_;
    QFile file_;
};

struct Attempt {
    bool ok = false;
    QString file;       // the final file yt-dlp reported, when it exists
    QString error;      // yt-dlp's failure text
};

struct RunState {
    QStringList errors;
    QString final_file;
    std::optional<std::chrono::steady_clock::time_point> file_reported;
};

// The text of an "ERROR:" line without what only a developer needs: the
// "[extractor] id:" in front, the "(caused by ...)" and the request to
// report a bug after it.
QString error_of(const QString &line)
{
    QString text = line.mid(line.indexOf(':') + 1).trimmed();
    const int report = text.indexOf("; please report this issue");
    if (report >= 0)
        text.truncate(report);
    static const QRegularExpression caused(R"(\s*\(caused by .*\)$)");
    static const QRegularExpression origin(R"(^\[[^\]]+\]\s*[^\s:]+:\s*)");
    text.remove(caused);
    text.remove(origin);
    return text.trimmed();
}

} // namespace

bool _is_sensitive_log_line(const QString &line)
{
    // Request/response headers (Cookie:, Set-Cookie:, Authorization:), API
    // keys in query strings and http.client's traffic dumps (send:, reply:, header:).
    static const QRegularExpression pattern(
        R"((^|[\s'"{,])(set-)?cookie['"]?\s*:|authorization['"]?\s*:|bearer\s|[?&](key|token|sig|signature)=|^\s*(send|reply|header):)",
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(line).hasMatch();
}

const QVector<Format> &FORMATS()
{
    static const QVector<Format> formats = {
        {"Vídeo (MP4 — melhor qualidade)", "video", "bv*[ext=mp4]+ba[ext=m4a]/b[ext=mp4]/bv*+ba/b", "mp4"},
        {"Áudio (M4A — original do YouTube)", "audio_m4a", "ba[ext=m4a]/ba", ""},
        {"Áudio (WebM Opus — original)", "audio_webm", "ba[ext=webm]/ba", ""},
    };
    return formats;
}

const Format &format_of(const QString &mode)
{
    for (const Format &f : FORMATS())
        if (f.mode == mode)
            return f;
    throw KortavoError("Formato desconhecido: " + mode);
}

const QStringList &BROWSERS_FOR_COOKIES()
{
    static const QStringList browsers = {"chrome", "edge", "firefox", "brave", "opera", "vivaldi"};
    return browsers;
}

bool is_youtube_url(const QString &text)
{
    QStringList domains;
    for (const QString &d : config::get(settings::YOUTUBE_DOMAINS, settings::YOUTUBE_DOMAINS_DEFAULT).split(','))
        if (!d.trimmed().isEmpty())
            domains << QRegularExpression::escape(d.trimmed());
    if (domains.isEmpty())
        return false;
    const QRegularExpression pattern("^(https?://)?(www\\.|m\\.|music\\.)?(" + domains.join('|') + ")/");
    return pattern.match(text.trimmed()).hasMatch();
}

QString checked_url(const QString &text)
{
    QString url = text.trimmed();
    if (!url.contains("://"))
        url.prepend("https://");
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    // A host name or address, never something an option parser could take.
    static const QRegularExpression host_pattern(R"(^[A-Za-z0-9][A-Za-z0-9.:-]*$)");
    if (!parsed.isValid() || (scheme != "http" && scheme != "https") || !host_pattern.match(parsed.host()).hasMatch())
        throw KortavoError("Link inválido — use um endereço que comece com http:// ou https://.");
    return url;
}

bool _is_retry_failure(const QString &error)
{
    return has_any(error.toLower(), {"sign in", "bot", "cookie", "authentication", "403", "consent", "could not copy",
                                     "database", "locked", "decrypt", "dpapi"});
}

QString _friendly_error(const QString &error)
{
    const QString t = error.toLower();
    if (has_any(t, {"decrypt", "dpapi"}))
        return "O Chrome novo tranca os cookies e o download precisou de login.\n\nSoluções:\n"
               "1. Instale o Firefox, faça login no YouTube nele uma vez e tente de novo\n"
               "   (o Kortavo lê os cookies do Firefox automaticamente), ou\n"
               "2. Tente outro vídeo — a maioria baixa sem login.";
    if (has_any(t, {"could not copy", "database", "locked"}))
        return "Não consegui ler os cookies dos navegadores instalados — todos parecem estar abertos.\n\n"
               "Solução: feche o Chrome (ou Edge / Firefox) completamente e tente de novo.\n"
               "Dica: clique direito no ícone na bandeja e em 'Sair'.";
    if (has_any(t, {"sign in", "bot"}))
        return "YouTube exigiu login. Verifique se você está logado em algum navegador (Chrome, Edge, Firefox, Brave) ou "
               "tente outro vídeo.";
    if (t.contains("private"))
        return "Vídeo privado — não dá pra baixar.";
    if (t.contains("unavailable"))
        return "Vídeo indisponível ou removido.";
    // Network failures and the like get the program's usual Portuguese text.
    return error_text::friendly_error(error);
}

QString progress_text(const QJsonObject &report)
{
    const QString status = report.value("status").toString();
    if (status == "finished")
        return "Download concluído, processando...";
    if (status != "downloading")
        return {};
    const double done = report.value("downloaded_bytes").toDouble();
    double total = report.value("total_bytes").toDouble();
    if (total <= 0)
        total = report.value("total_bytes_estimate").toDouble();
    const double speed = report.value("speed").toDouble();
    const auto mb = [](double bytes) { return QString::number(bytes / 1000000.0, 'f', 1); };
    if (total > 0) {
        // An estimate can fall short of what arrives: the whole number stays under 100 until done.
        const int pct = std::min(99, static_cast<int>(100.0 * done / total));
        return "Baixando... " + QString::number(pct) + "%\n" + mb(done) + " / " + mb(total) + " MB  (" + mb(speed)
               + " MB/s)";
    }
    return "Baixando... " + mb(done) + " MB (" + mb(speed) + " MB/s)";
}

QString postprocess_text(const QJsonObject &report)
{
    const QString status = report.value("status").toString();
    if (status == "started")
        return "Pós-processamento (" + report.value("postprocessor").toString() + ")...";
    if (status == "finished")
        return "Finalizando...";
    return {};
}

bool is_installed()
{
    return !components::runtime_python().empty() && std::filesystem::exists(components::libs_dir() / "yt_dlp" / "__init__.py");
}

void ensure_installed(const std::function<void(const QString &)> &status)
{
    if (is_installed())
        return;
    if (status)
        status(QString("Instalando o ") + DOWNLOADER_NAME + " (1ª vez)...");
    components::install_packages({DOWNLOADER_NAME}, status, UPDATE_TIMEOUT_MS);
    if (!is_installed())
        throw KortavoError(QString("O ") + DOWNLOADER_NAME + " foi instalado mas não foi encontrado — tente de novo.");
}

QString installed_version()
{
    if (!is_installed())
        return {};
    process_runner::Options o = ytdlp_options({"--version"});
    o.timeout_ms = VERSION_TIMEOUT_MS;
    try {
        const auto r = process_runner::run(o);
        if (r.exit_code != 0)
            return {};
        return QString::fromUtf8(r.stdout_data).trimmed().section('\n', 0, 0);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "youtube: version not read: %s\n", e.what());
        return {};
    }
}

void update(const std::function<void(const QString &)> &status)
{
    components::install_packages({DOWNLOADER_NAME}, status, UPDATE_TIMEOUT_MS);
}

QString _get_ffmpeg_dir()
{
    try {
        const QString source = converter::get_ffmpeg_exe();
        if (source.isEmpty())
            return {};
        const auto dir = paths::config_dir() / "bin";
        const auto target = dir / "ffmpeg";
        std::filesystem::create_directories(dir);
        const std::filesystem::path from = source.toStdString();
        if (!std::filesystem::exists(target) || std::filesystem::file_size(target) != std::filesystem::file_size(from)) {
            std::filesystem::copy_file(from, target, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::last_write_time(target, std::filesystem::last_write_time(from));
            std::filesystem::permissions(target, std::filesystem::status(from).permissions());
        }
        return qpath(dir);
    } catch (const std::exception &e) {
        // Without it yt-dlp still downloads single files; a merge then fails and says so.
        std::fprintf(stderr, "youtube: no FFmpeg for the downloader: %s\n", e.what());
        return {};
    }
}

namespace {

// One run of yt-dlp for a download, with or without a browser's cookies.
Attempt run_download(const QString &url, const Format &format, const QString &output_dir, const QString &ffmpeg_dir,
                     const QString &browser, DownloadLog &log, const YouTubeDownloader::Callbacks &cb)
{
    QString folder = output_dir;
    folder.replace('%', "%%"); // the output name is a template
    QStringList args = {"--no-playlist", "--newline", "--progress",
                        "--progress-template", "download:" + DL_MARK + "%(progress)j",
                        // yt-dlp ends no post-processing report with a line break, and
                        // drops one at the end of a template; a carriage return
                        // survives and ends the line for our reader.
                        "--progress-template", "postprocess:" + PP_MARK + "%(progress)j\r",
                        "--print", "before_dl:" + INFO_MARK + "%(.{title,duration})j",
                        "--print", "after_move:" + FILE_MARK + "%(filepath)j",
                        "-o", folder + "/%(title)s.%(ext)s",
                        "--socket-timeout", "20", "--retries", "1", "--fragment-retries", "1",
                        "--concurrent-fragments", "1",
                        "--no-write-thumbnail", "--no-write-info-json", "--no-write-description", "--no-write-subs",
                        "--no-write-auto-subs", "--no-embed-thumbnail", "--no-embed-metadata", "--no-embed-subs",
                        "-f", format.selector};
    if (!format.merge.isEmpty())
        args << "--merge-output-format" << format.merge;
    if (!ffmpeg_dir.isEmpty())
        args << "--ffmpeg-location" << ffmpeg_dir;
    if (!browser.isEmpty())
        args << "--cookies-from-browser" << browser;
    args << "--" << url; // never read as an option, whatever it holds

    RunState state;
    std::mutex state_mutex;
    auto last_progress = std::chrono::steady_clock::time_point();
    auto handle = [&](const QString &line) {
        if (line.startsWith(DL_MARK)) {
            const QJsonObject report = QJsonDocument::fromJson(line.mid(DL_MARK.size()).toUtf8()).object();
            const QString text = progress_text(report);
            const auto now = std::chrono::steady_clock::now();
            const bool finished = report.value("status").toString() == "finished";
            if (!text.isEmpty() && cb.on_progress && (finished || now - last_progress >= PROGRESS_INTERVAL)) {
                last_progress = now;
                cb.on_progress(text);
            }
            return;
        }
        if (line.contains(PP_MARK)) {
            // A post-processing report can share a line with a message before it.
            const QString text =
                postprocess_text(QJsonDocument::fromJson(line.mid(line.indexOf(PP_MARK) + PP_MARK.size()).toUtf8()).object());
            if (!text.isEmpty() && cb.on_progress)
                cb.on_progress(text);
            return;
        }
        if (line.startsWith(INFO_MARK)) {
            const QJsonObject info = QJsonDocument::fromJson(line.mid(INFO_MARK.size()).toUtf8()).object();
            if (cb.on_info)
                cb.on_info(info.value("title").toString(), info.value("duration").toDouble());
            return;
        }
        if (line.startsWith(FILE_MARK)) {
            const QString path = QJsonDocument::fromJson("[" + line.mid(FILE_MARK.size()).toUtf8() + "]").array().at(0).toString();
            std::lock_guard lock(state_mutex);
            state.final_file = path;
            state.file_reported = std::chrono::steady_clock::now();
            log.write("INFO", "Arquivo final: " + path);
            return;
        }
        if (line.startsWith("ERROR:")) {
            std::lock_guard lock(state_mutex);
            state.errors << error_of(line);
        }
        log.message(line);
    };

    process_runner::Options o = ytdlp_options(args);
    o.on_stdout_line = handle;
    o.on_stderr_line = handle;
    // The hang guard: yt-dlp has reported the finished file but does not end.
    o.stop_when = [&] {
        std::lock_guard lock(state_mutex);
        return state.file_reported && std::chrono::steady_clock::now() - *state.file_reported > HANG_GRACE;
    };
    log.write("INFO", browser.isEmpty() ? QString("Tentativa sem cookies") : "Tentativa com os cookies do " + browser);
    const auto r = process_runner::run(o);
    job::current().throw_if_cancelled();
    if (r.stopped)
        log.write("WARN", "yt-dlp não terminou depois de concluir o arquivo; encerrado.");

    Attempt attempt;
    const bool file_ok = !state.final_file.isEmpty() && QFileInfo(state.final_file).isFile();
    if ((r.exit_code == 0 || r.stopped) && file_ok) {
        attempt.ok = true;
        attempt.file = QFileInfo(state.final_file).absoluteFilePath();
        return attempt;
    }
    if (r.exit_code == 0 || r.stopped) {
        attempt.error = NO_FILE;
        return attempt;
    }
    attempt.error = failure_text(state.errors, r.stderr_tail, r.exit_code);
    return attempt;
}

// Runs `attempt` without cookies, then with each browser's, until one
// succeeds or fails for a reason no cookie can fix. Returns the first
// success; throws the friendly text of the failure that counts.
template <typename Result, typename Run>
Result with_cookie_fallback(Run run, DownloadLog *log)
{
    QString last_error;
    const QStringList attempts = QStringList{QString()} + BROWSERS_FOR_COOKIES();
    for (const QString &browser : attempts) {
        job::current().throw_if_cancelled();
        std::optional<Result> result;
        QString error;
        run(browser, result, error);
        if (result)
            return *result;
        if (log)
            log->write("ERROR", error);
        if (!_is_retry_failure(error))
            throw KortavoError(_friendly_error(error));
        if (!browser_missing(error) || last_error.isEmpty())
            last_error = error;
    }
    throw KortavoError(last_error.isEmpty() ? NO_FILE : _friendly_error(last_error));
}

VideoInfo read_info(const QString &url)
{
    return with_cookie_fallback<VideoInfo>(
        [&](const QString &browser, std::optional<VideoInfo> &result, QString &error) {
            QStringList args = {"--no-playlist", "--dump-single-json", "--skip-download", "--no-warnings",
                                "--socket-timeout", "20"};
            if (!browser.isEmpty())
                args << "--cookies-from-browser" << browser;
            args << "--" << url;
            process_runner::Options o = ytdlp_options(args);
            o.timeout_ms = INFO_TIMEOUT_MS;
            QStringList errors;
            o.on_stderr_line = [&](const QString &line) {
                if (line.startsWith("ERROR:"))
                    errors << error_of(line);
            };
            const auto r = process_runner::run(o);
            job::current().throw_if_cancelled();
            const QJsonObject info = QJsonDocument::fromJson(r.stdout_data.trimmed()).object();
            if (r.exit_code == 0 && !info.isEmpty()) {
                VideoInfo v;
                v.title = info.value("title").toString();
                v.uploader = info.value("uploader").toString();
                if (v.uploader.isEmpty())
                    v.uploader = info.value("channel").toString();
                v.duration = info.value("duration").toDouble();
                v.thumbnail = info.value("thumbnail").toString();
                result = v;
                return;
            }
            error = r.timed_out ? QString("timed out") : failure_text(errors, r.stderr_tail, r.exit_code);
        },
        nullptr);
}

} // namespace

} // namespace youtube_downloader

using namespace youtube_downloader;

YouTubeDownloader::~YouTubeDownloader()
{
    download_runner_.cancel();
    info_runner_.cancel();
    download_runner_.wait();
    info_runner_.wait();
}

void YouTubeDownloader::download(const QString &url, const QString &mode, const QString &output_dir, Callbacks cb)
{
    download_runner_.start([url, mode, output_dir, cb = std::move(cb)](const CancelToken &) {
        const auto report = [&cb](const QString &text) {
            if (cb.on_progress)
                cb.on_progress(text);
        };
        QString path;
        try {
            const QString link = checked_url(url);
            const Format &format = format_of(mode);
            std::error_code ec;
            std::filesystem::create_directories(output_dir.toStdString(), ec);
            if (ec)
                throw KortavoError("Não foi possível criar a pasta " + output_dir + ": " + QString::fromStdString(ec.message()));
            DownloadLog log;
            ensure_installed(report);
            const QString ffmpeg_dir = _get_ffmpeg_dir();
            report("Conectando ao YouTube...");
            path = with_cookie_fallback<QString>(
                [&](const QString &browser, std::optional<QString> &result, QString &error) {
                    const Attempt a = run_download(link, format, QDir(output_dir).absolutePath(), ffmpeg_dir, browser, log, cb);
                    if (a.ok)
                        result = a.file;
                    else
                        error = a.error;
                },
                &log);
            job::current().throw_if_cancelled();
        } catch (const JobCancelled &) {
            if (cb.on_error)
                cb.on_error(CANCELLED);
            return;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "youtube: download failed: %s\n", e.what());
            if (cb.on_error)
                cb.on_error(job::current().cancelled() ? CANCELLED : job::error_message(e));
            return;
        }
        if (cb.on_done)
            cb.on_done(path);
    });
}

void YouTubeDownloader::get_info(const QString &url, std::function<void(const VideoInfo &)> on_done, TextFn on_error)
{
    info_runner_.start([url, on_done = std::move(on_done), on_error](const CancelToken &) {
        VideoInfo info;
        try {
            const QString link = checked_url(url);
            ensure_installed({});
            info = read_info(link);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "youtube: info failed: %s\n", e.what());
            if (on_error)
                on_error(job::error_message(e));
            return;
        }
        if (on_done)
            on_done(info);
    });
}

void YouTubeDownloader::cancel()
{
    download_runner_.cancel();
}

void YouTubeDownloader::wait()
{
    download_runner_.wait();
    info_runner_.wait();
}

bool YouTubeDownloader::busy() const
{
    return download_runner_.busy() || info_runner_.busy();
}
