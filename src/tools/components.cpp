#include "tools/components.h"

#include "tools/config.h"
#include "tools/error.h"
#include "tools/http.h"
#include "tools/job_runner.h"
#include "tools/paths.h"
#include "tools/process_runner.h"
#include "tools/settings_keys.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <mutex>

namespace components {

namespace {

constexpr int PIP_TIMEOUT_MS = 3 * 60 * 60 * 1000; // the voice cloner is ~2.8 GB
constexpr int BOOTSTRAP_TIMEOUT_MS = 600 * 1000;
constexpr int PROBE_TIMEOUT_MS = 180 * 1000;       // importing torch is slow the first time

// Only one install at a time in the whole program: two pips writing the same
// libs folder would leave it half of each.
std::timed_mutex install_mutex;

void report(const StatusFn &status, const QString &line)
{
    if (status)
        status(line);
}

QString qpath(const std::filesystem::path &p)
{
    return QString::fromStdString(p.string());
}

std::filesystem::path python_root()
{
    return runtime_dir() / "python";
}

bool runtime_has_pip()
{
    for (const char *sub : {"lib/python3.11/site-packages", "lib/python3.11/dist-packages"}) {
        const QDir dir(qpath(python_root() / sub));
        if (!dir.entryList({"pip*"}, QDir::Dirs | QDir::Files).isEmpty())
            return true;
    }
    return false;
}

} // namespace

process_runner::Environment runtime_environment()
{
    process_runner::Environment env;
    env["PATH"] = qpath(python_root() / "bin").toStdString() + ":/usr/local/bin:/usr/bin:/bin";
    env["HOME"] = paths::home_dir().string();
    env["LANG"] = "C.UTF-8";
    env["PIP_CONFIG_FILE"] = "/dev/null";
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1";
    env["PIP_NO_INPUT"] = "1";
    env["PYTHONNOUSERSITE"] = "1";
    env["PYTHONIOENCODING"] = "utf-8";
    env["KMP_DUPLICATE_LIB_OK"] = "TRUE";
    env["OMP_NUM_THREADS"] = "4";
    // Read by the Whisper engine's model download.
    env["HF_HUB_DISABLE_SYMLINKS_WARNING"] = "1";
    env["HF_ENDPOINT"] = config::get(settings::HF_ENDPOINT, settings::HF_ENDPOINT_DEFAULT).toStdString();
    // Where the voice cloner keeps its model: the folders the program looks
    // in must be the ones the cloner downloads to.
    for (const char *name : {"TMPDIR", "TTS_HOME", "XDG_DATA_HOME"})
        if (const char *value = std::getenv(name); value && *value)
            env[name] = value;
    return env;
}

QString host_script()
{
    const QString beside = QCoreApplication::applicationDirPath() + "/engine_host/kortavo_engine_host.py";
    if (QFile::exists(beside))
        return beside;
    return QStringLiteral(KORTAVO_ENGINE_HOST_DIR "/kortavo_engine_host.py");
}

namespace {

QString last_chars(const QString &text, int n)
{
    const QString trimmed = text.trimmed();
    return trimmed.size() > n ? trimmed.right(n) : trimmed;
}

// _download_file: reports "Baixando <label>... N%" (or whole MB without a
// declared length) and turns failures into the messages the user reads.
void _download_file(const QString &url, const std::filesystem::path &dest, const StatusFn &status,
                    const QString &label = "arquivo")
{
    http::DownloadOptions options;
    options.stall_timeout_s = 30;
    options.connect_timeout_s = 30;
    options.chunk_size = 65536;
    QString last;
    options.on_progress = [&](std::int64_t done, std::int64_t total) {
        const QString line = total > 0 ? "Baixando " + label + "... " + QString::number(done * 100 / total) + "%"
                                       : "Baixando " + label + "... " + QString::number(done / 1000000) + " MB";
        if (line != last) {
            last = line;
            report(status, line);
        }
    };
    try {
        http::download_file(url.toStdString(), dest, options);
    } catch (const http::Cancelled &) {
        throw;
    } catch (const std::exception &e) {
        // The HTTP unit says what kind of failure it was; its text is already Portuguese.
        if (http::failure_of(e) == http::Failure::Timeout)
            throw KortavoError("Tempo esgotado baixando " + label + ". Verifique a internet.");
        throw KortavoError("Falha ao baixar " + label + ": " + QString::fromUtf8(e.what()));
    }
}

QString file_sha256(const std::filesystem::path &file)
{
    QFile f(qpath(file));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return QString::fromLatin1(hash.result().toHex());
}

// Makes sure the runtime and its package installer exist; returns the
// interpreter.
std::filesystem::path _bootstrap_embedded_python(const StatusFn &status)
{
    const auto python = python_root() / "bin" / "python3";
    if (std::filesystem::exists(python) && runtime_has_pip())
        return python;

    report(status, "Preparando instalador (1ª vez)... 0%");
    std::error_code ec;
    std::filesystem::create_directories(runtime_dir(), ec);
    const auto archive = runtime_dir() / "runtime.tar.gz";
    const QString label = "Python embutido";
    _download_file(config::get(settings::COMPONENT_RUNTIME_URL, settings::COMPONENT_RUNTIME_URL_DEFAULT), archive, status,
                   label);
    const QString expected =
        config::get(settings::COMPONENT_RUNTIME_SHA256, settings::COMPONENT_RUNTIME_SHA256_DEFAULT).trimmed().toLower();
    if (file_sha256(archive) != expected) {
        std::filesystem::remove(archive, ec);
        throw KortavoError("Falha ao baixar " + label + ": o arquivo recebido não confere com a assinatura esperada (SHA-256).");
    }
    // A half-extracted runtime from an earlier attempt is replaced whole.
    std::filesystem::remove_all(python_root(), ec);
    process_runner::Options tar;
    tar.program = "tar";
    tar.args = {"-xzf", qpath(archive), "-C", qpath(runtime_dir()), "--no-same-owner"};
    tar.timeout_ms = BOOTSTRAP_TIMEOUT_MS;
    const auto unpacked = process_runner::run(tar);
    std::filesystem::remove(archive, ec);
    job::current().throw_if_cancelled();
    if (unpacked.exit_code != 0 || !std::filesystem::exists(python))
        throw KortavoError("Falha ao baixar " + label + ": o arquivo não pôde ser descompactado ("
                           + last_chars(unpacked.stderr_tail, 200) + ")");

    if (!runtime_has_pip()) {
        report(status, "Configurando instalador...");
        process_runner::Options ensure;
        ensure.program = qpath(python);
        ensure.args = {"-I", "-m", "ensurepip", "--default-pip"};
        ensure.env = runtime_environment();
        ensure.timeout_ms = BOOTSTRAP_TIMEOUT_MS;
        const auto r = process_runner::run(ensure);
        job::current().throw_if_cancelled();
        if (r.exit_code != 0 || !runtime_has_pip())
            throw KortavoError("Falha ao preparar o pip: " + last_chars(r.stderr_tail, 200));
    }
    return python;
}

std::filesystem::path _python_exe(const StatusFn &status)
{
    return _bootstrap_embedded_python(status);
}

struct ProbeLine {
    QString module;
    bool ok = false;
    QString version;
    QString error_type;
    QString message;
};

// Loads modules in the runtime through the engine host's probe mode.
QVector<ProbeLine> probe_modules(const QStringList &modules, QString *python_version = nullptr)
{
    QVector<ProbeLine> lines;
    const auto python = runtime_python();
    if (python.empty()) {
        for (const QString &m : modules)
            lines.push_back({m, false, {}, "FileNotFoundError", "o ambiente dos componentes ainda não foi baixado"});
        return lines;
    }
    process_runner::Options o;
    o.program = qpath(python);
    o.args = QStringList{"-I", host_script(), libs_path(), "--probe"} + modules;
    o.env = runtime_environment();
    o.timeout_ms = PROBE_TIMEOUT_MS;
    // Why an installed module does not load (the host prints it) is for the log.
    o.on_stderr_line = [](const QString &line) { std::fprintf(stderr, "components: %s\n", qUtf8Printable(line)); };
    o.on_stdout_line = [&](const QString &line) {
        const QJsonObject obj = QJsonDocument::fromJson(line.toUtf8()).object();
        if (obj.value("event") == "runtime" && python_version)
            *python_version = obj.value("python").toString();
        if (obj.value("event") != "probe")
            return;
        lines.push_back({obj.value("module").toString(), obj.value("ok").toBool(), obj.value("version").toString(),
                         obj.value("error_type").toString(), obj.value("message").toString()});
    };
    try {
        const auto r = process_runner::run(o);
        if (r.exit_code != 0)
            std::fprintf(stderr, "components: probe exited %d: %s\n", r.exit_code, qPrintable(r.stderr_tail));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "components: probe failed: %s\n", e.what());
    }
    // Modules the host never answered for (it died on one) count as failed.
    for (const QString &m : modules) {
        bool seen = false;
        for (const auto &l : lines)
            seen = seen || l.module == m;
        if (!seen)
            lines.push_back({m, false, {}, "RuntimeError", "o ambiente dos componentes não respondeu"});
    }
    return lines;
}

QString index_url()
{
    return config::get(settings::COMPONENT_INDEX_URL, settings::COMPONENT_INDEX_URL_DEFAULT).trimmed();
}

void _download_model(const QString &id, const StatusFn &status)
{
    QString mode;
    if (id == "clonar-voz") {
        // The host says first whether the model is already in the cloner's
        // cache; only a real download is announced.
        mode = "xtts";
    } else if (id == "remover-fundo") {
        report(status, "Baixando modelo de recorte (~170 MB)...");
        mode = "u2net";
    } else {
        return; // Whisper weights are fetched at the first transcription
    }
    process_runner::Options o;
    o.program = qpath(runtime_python());
    o.args = {"-I", host_script(), libs_path(), "--prepare", mode};
    o.env = runtime_environment();
    o.timeout_ms = PIP_TIMEOUT_MS;
    o.on_stdout_line = [&](const QString &line) {
        if (QJsonDocument::fromJson(line.toUtf8()).object().value("event") == "downloading")
            report(status, "Baixando modelo de voz (~1.8 GB, pode demorar)...");
    };
    const auto r = process_runner::run(o);
    job::current().throw_if_cancelled();
    if (r.exit_code != 0)
        throw KortavoError("model download failed: " + last_chars(r.stderr_tail, 300));
}

} // namespace

const QVector<Component> &COMPONENTS()
{
    static const QVector<Component> table = {
        {"transcricao-local", "Transcrição offline (Whisper)", "Transcreva áudios sem internet e sem gastar créditos de IA.",
         250, {"faster_whisper", "ctranslate2"},
         {"faster-whisper==1.2.1", "ctranslate2==4.7.1", "onnxruntime==1.20.1", "numpy==2.4.6"}},
        {"remover-fundo", "Remover Fundo (IA local)", "Recorte de fotos com IA + modo logo/desenho.", 300, {"rembg", "scipy"},
         {"rembg==2.0.76", "onnxruntime==1.20.1", "scipy==1.16.3", "numpy==2.4.6", "cffi==2.0.0"}},
        {"clonar-voz", "Clonar Voz (XTTS v2)", "Clone vozes e gere falas em português — 100% local.", 2800, {"torch", "TTS"},
         {"torch==2.8.0", "torchaudio==2.8.0", "coqui-tts[codec]==0.27.5", "transformers==4.57.6", "numpy==2.4.6",
          "cffi==2.0.0"}},
    };
    return table;
}

const Component &find(const QString &id)
{
    for (const Component &c : COMPONENTS())
        if (c.id == id)
            return c;
    throw KortavoError("Componente desconhecido: " + id);
}

const QStringList &DIAG_MODULES()
{
    static const QStringList modules = {"faster_whisper", "ctranslate2", "torch",       "TTS",  "transformers",
                                        "rembg",          "onnxruntime", "numpy", "cffi"};
    return modules;
}

std::filesystem::path base_dir()
{
    return paths::config_dir();
}

std::filesystem::path libs_dir()
{
    return base_dir() / "libs";
}

std::filesystem::path runtime_dir()
{
    return base_dir() / "pyembed-311";
}

QString libs_path()
{
    return qpath(libs_dir());
}

std::filesystem::path runtime_python()
{
    const auto python = python_root() / "bin" / "python3";
    return std::filesystem::exists(python) ? python : std::filesystem::path();
}

void add_libs_to_path()
{
    // The engines run in the component runtime, never in this process: the
    // host script puts the libs folder first on its module path each time it
    // starts, and -I keeps any PYTHONPATH of the user's out. Nothing to record
    // here beyond making sure a stale import cache cannot hide a fresh install,
    // which the host handles with importlib.invalidate_caches().
}

bool is_installed(const QString &id)
{
    const Component &c = find(id);
    if (runtime_python().empty() || !std::filesystem::exists(libs_dir()))
        return false;
    for (const ProbeLine &line : probe_modules(c.check))
        if (!line.ok)
            return false;
    return true;
}

QMap<QString, bool> installed_states()
{
    QMap<QString, bool> states;
    for (const Component &c : COMPONENTS())
        states[c.id] = false;
    if (runtime_python().empty() || !std::filesystem::exists(libs_dir()))
        return states;
    QStringList modules;
    for (const Component &c : COMPONENTS())
        modules << c.check;
    modules.removeDuplicates();
    QSet<QString> loaded;
    for (const ProbeLine &line : probe_modules(modules))
        if (line.ok)
            loaded.insert(line.module);
    for (const Component &c : COMPONENTS()) {
        bool all = true;
        for (const QString &m : c.check)
            all = all && loaded.contains(m);
        states[c.id] = all;
    }
    return states;
}

namespace {

// Runs pip into the libs folder for `packages`, reporting its progress lines.
// The caller holds the install lock.
void run_pip(const std::filesystem::path &python, const QStringList &packages, const StatusFn &status, int timeout_ms)
{
    const CancelToken token = job::current();
    const QString index = index_url();
    http::check_url(index.toStdString()); // https, or http only on this machine
    QStringList args = {"-I", "-m", "pip", "install", "--target", libs_path(), "--upgrade", "--only-binary", ":all:",
                        "--no-binary", "docopt", "--no-warn-script-location", "--progress-bar", "off", "--index-url", index};
    const QUrl url(index);
    if (url.scheme() == "http")
        args << "--trusted-host" << url.host(); // loopback only, checked above
    // The extra CA the HTTP client trusts for loopback hosts (how a local
    // mirror or a test serves HTTPS) is handed to pip for those hosts too.
    const char *extra_ca = std::getenv(http::EXTRA_CA_ENV);
    if (url.scheme() == "https" && extra_ca && *extra_ca && http::is_loopback_host(url.host().toStdString()))
        args << "--cert" << QString::fromLocal8Bit(extra_ca);
    args << packages;

    process_runner::Options o;
    o.program = qpath(python);
    o.args = args;
    o.env = runtime_environment();
    o.merge_stderr = true;
    o.timeout_ms = timeout_ms;
    QString last;
    o.on_stdout_line = [&](const QString &raw) {
        const QString line = raw.trimmed();
        if (!line.startsWith("Collecting") && !line.startsWith("Downloading") && !line.startsWith("Installing"))
            return;
        QString text = line.contains("Downloading") ? line.mid(line.lastIndexOf('/') + 1) : line;
        if (text != last) {
            last = text;
            report(status, text.left(80));
        }
    };
    const auto r = process_runner::run(o);
    token.throw_if_cancelled();
    if (r.exit_code != 0 || r.timed_out) {
        std::fprintf(stderr, "components: pip exited %d%s:\n%s\n", r.exit_code, r.timed_out ? " (time-out)" : "",
                     r.stdout_data.right(4000).constData());
        throw KortavoError("Falha no download — verifique a internet e tente de novo.");
    }
}

// Waits for the one install that may run at a time, unless the job waiting
// is cancelled first (its window closed meanwhile).
std::unique_lock<std::timed_mutex> lock_installs()
{
    const CancelToken token = job::current();
    std::unique_lock lock(install_mutex, std::defer_lock);
    while (!lock.try_lock_for(std::chrono::milliseconds(100)))
        token.throw_if_cancelled();
    return lock;
}

} // namespace

bool install(const QString &id, const StatusFn &status)
{
    const Component &c = find(id);
    const CancelToken token = job::current();
    const auto lock = lock_installs();

    const auto python = _python_exe(status);
    std::error_code ec;
    std::filesystem::create_directories(libs_dir(), ec);
    report(status, "Baixando " + c.title + " (~" + QString::number(c.download_mb) + " MB)...");
    run_pip(python, c.packages, status, PIP_TIMEOUT_MS);

    add_libs_to_path();
    const bool loads = is_installed(id);
    token.throw_if_cancelled();
    if (!loads)
        throw KortavoError("Instalou mas não carregou — reinicie o programa.");

    try {
        _download_model(id, status);
    } catch (const JobCancelled &) {
        throw;
    } catch (const std::exception &e) {
        // The model is then fetched at first use.
        std::fprintf(stderr, "components: model of %s not fetched now: %s\n", qPrintable(id), e.what());
    }
    report(status, "✓ " + c.title + " instalado!");
    return true;
}

void install_packages(const QStringList &packages, const StatusFn &status, int timeout_ms)
{
    const auto lock = lock_installs();
    const auto python = _python_exe(status);
    std::error_code ec;
    std::filesystem::create_directories(libs_dir(), ec);
    run_pip(python, packages, status, timeout_ms);
}

namespace {

// The version of the runtime that the components will be loaded in, before it
// is downloaded: the archive's name says it (python-build-standalone names read
// "cpython-3.11.9+20240814-..."); an address that does not say is taken to hold
// the pinned one.
QString pinned_runtime_version()
{
    static const QRegularExpression version(R"(cpython-(\d+\.\d+\.\d+)[+-])");
    const QString addresses[] = {config::get(settings::COMPONENT_RUNTIME_URL),
                                 QString(settings::COMPONENT_RUNTIME_URL_DEFAULT)};
    for (const QString &url : addresses) {
        const QRegularExpressionMatch m = version.match(QUrl::fromPercentEncoding(url.toUtf8()));
        if (m.hasMatch())
            return m.captured(1);
    }
    return {};
}

} // namespace

QStringList diag_report()
{
    QString python_version;
    const QVector<ProbeLine> probes = probe_modules(DIAG_MODULES(), &python_version);
    if (python_version.isEmpty())
        python_version = pinned_runtime_version();
    QStringList lines;
    lines << "=== Kortavo diagnóstico ===";
    lines << "frozen=" + QString(QCoreApplication::applicationDirPath().startsWith("/usr") ? "True" : "False")
                 + "  py=" + (python_version.isEmpty() ? QString("?") : python_version);
    lines << "libs no path: " + libs_path() + " (existe=" + (std::filesystem::exists(libs_dir()) ? "True" : "False") + ")";
    for (const ProbeLine &p : probes) {
        if (p.ok)
            lines << "  [OK]   " + p.module + " " + (p.version.isEmpty() ? QString("?") : p.version);
        else
            lines << "  [FALHA] " + p.module + ": " + p.error_type + ": " + p.message;
    }
    return lines;
}

} // namespace components
