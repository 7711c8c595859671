#include "tools/whisper_model.h"

#include "tools/components.h"
#include "tools/engine_host.h"
#include "tools/error.h"
#include "tools/error_text.h"
#include "tools/job_runner.h"
#include "tools/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonObject>
#include <QMap>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

namespace {

qint64 expected_bytes(const QString &size)
{
    static const QMap<QString, qint64> sizes = {{"tiny", 77'000'000},       {"base", 148'000'000},
                                                {"small", 488'000'000},     {"medium", 1'530'000'000},
                                                {"large", 3'090'000'000LL}};
    return sizes.value(size, 500'000'000);
}

QString weights_dir(const QString &size)
{
    return QString::fromStdString((paths::home_dir() / ".cache" / "huggingface" / "hub").string()) + "/"
           + WhisperModel::_repo_name(size);
}

bool weights_downloaded(const QString &size)
{
    QDirIterator it(weights_dir(size), {"model.bin"}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext();
}

qint64 folder_bytes(const QString &dir)
{
    qint64 total = 0;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// While the engine host loads a model it is downloading, reports every half
// second how far the weights folder has grown. Lives strictly inside the
// loading call: its thread stops when the object goes or the job is cancelled.
class DownloadMonitor {
public:
    DownloadMonitor(const QString &size, const WhisperModel::Progress &progress)
        : cancelled_(job::current().on_cancel([stop = stop_] { stop.cancel(); })),
          thread_([stop = stop_, size, progress] {
              const qint64 expected = expected_bytes(size);
              while (stop.wait_for(std::chrono::milliseconds(500))) {
                  const qint64 bytes = folder_bytes(weights_dir(size));
                  const qint64 percent = std::min<qint64>(99, bytes * 100 / expected);
                  progress("Baixando modelo '" + size + "'... " + QString::number(percent) + "%  ("
                           + QString::number(std::llround(bytes / 1e6)) + " MB)");
              }
          })
    {
    }
    ~DownloadMonitor()
    {
        stop_.cancel();
        thread_.join();
    }
    DownloadMonitor(const DownloadMonitor &) = delete;
    DownloadMonitor &operator=(const DownloadMonitor &) = delete;

private:
    CancelToken stop_; // ends the reports; cancelled with the job too
    CancelToken::Subscription cancelled_;
    std::thread thread_;
};

} // namespace

WhisperModel::WhisperModel() : host_(std::make_unique<EngineHost>()) {}

WhisperModel::~WhisperModel() = default;

QString WhisperModel::engine_size(const QString &size)
{
    return size == "large" ? QStringLiteral("large-v3") : size;
}

QString WhisperModel::_repo_name(const QString &size)
{
    return "models--Systran--faster-whisper-" + engine_size(size);
}

QString WhisperModel::component_missing()
{
    return error_text::component_marker("transcricao-local") + " Transcrição offline ainda não baixada.";
}

void WhisperModel::load(const QString &size, const Progress &progress, bool announce)
{
    if (components::runtime_python().empty())
        throw KortavoError(component_missing());
    if (!loaded_size_.isEmpty() && loaded_size_ == size && host_->running())
        return;

    std::optional<DownloadMonitor> monitor;
    if (!weights_downloaded(size)) {
        if (progress) {
            progress("Baixando modelo '" + size + "'... 0%");
            monitor.emplace(size, progress);
        }
    } else if (progress && announce) {
        progress("Carregando modelo '" + size + "'...");
    }

    try {
        host_->request(QJsonObject{{"op", "whisper_load"}, {"size", engine_size(size)}, {"device", "cpu"}, {"compute_type", "int8"}});
        loaded_size_ = size;
    } catch (const KortavoError &e) {
        monitor.reset(); // no progress line after the failure
        loaded_size_.clear();
        const QString text = e.text();
        if (text.startsWith("ModuleNotFoundError") || text.startsWith("ImportError"))
            throw KortavoError(component_missing());
        throw;
    }
}
