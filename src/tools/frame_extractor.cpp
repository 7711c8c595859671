#include "tools/frame_extractor.h"

#include "tools/converter.h"
#include "tools/error.h"
#include "tools/process_runner.h"

#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace frame_extractor {

const QRegularExpression _DURATION_RE(R"(Duration:\s*(\d+):(\d+):(\d+)\.(\d+))");
const QRegularExpression _SIZE_RE(R"(Video:.*?\s(\d{2,5})x(\d{2,5}))");

constexpr int THUMBNAIL_PARALLEL = 4;

const char *const UNREADABLE_VIDEO = "Não foi possível ler o vídeo (formato não suportado?).";

std::optional<QSize> _parse_size(const QString &report)
{
    // "." does not cross a line break, so the size must sit on the "Video:" line.
    const auto m = _SIZE_RE.match(report);
    if (!m.hasMatch())
        return std::nullopt;
    return QSize(m.captured(1).toInt(), m.captured(2).toInt());
}

} // namespace frame_extractor

FrameExtractor::FrameExtractor(const QString &video_path) : path(video_path)
{
    exe_ = converter::require_ffmpeg();
    // Absolute, so that FFmpeg never takes a leading "name:" for a protocol.
    const auto safe = converter::_to_ascii_safe_path(QFileInfo(video_path).absoluteFilePath());
    safe_path_ = safe.first;
    copy_ = safe.second;
    std::optional<QString> report;
    try {
        report = converter::_read_report(exe_, safe_path_);
    } catch (...) {
        close();
        throw;
    }
    if (report) {
        duration = converter::_parse_duration(*report).value_or(0.0);
        if (const auto size = frame_extractor::_parse_size(*report)) {
            width = size->width();
            height = size->height();
        }
    }
    if (width == 0 && height == 0 && duration == 0.0) {
        close();
        throw KortavoError(frame_extractor::UNREADABLE_VIDEO);
    }
}

FrameExtractor::~FrameExtractor()
{
    close();
}

QImage FrameExtractor::get_frame(double time_sec, std::optional<QSize> max_size) const
{
    if (closing_.cancelled())
        return {};
    // One flag for FFmpeg that either the extractor closing or the caller's
    // job being cancelled raises.
    const CancelToken grab;
    const auto on_close = closing_.on_cancel([grab] { grab.cancel(); });
    const auto on_job_cancel = job::current().on_cancel([grab] { grab.cancel(); });
    const double t = std::max(0.0, std::min(time_sec, duration - 0.05));
    process_runner::Options o;
    o.program = exe_;
    o.args = {"-ss", QString::number(t, 'f', 3), "-i", safe_path_, "-frames:v", "1", "-f", "image2pipe",
              "-vcodec", "bmp", "-"};
    o.timeout_ms = frame_extractor::GRAB_TIMEOUT_MS;
    o.cancel = grab.flag();
    process_runner::Result r;
    try {
        r = process_runner::run(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[frame_extractor] %s\n", e.what());
        return {};
    }
    if (r.timed_out || r.cancelled || r.stdout_data.isEmpty())
        return {};
    QImage image;
    if (!image.loadFromData(r.stdout_data, "BMP"))
        return {};
    if (max_size && max_size->isValid()
        && (image.width() > max_size->width() || image.height() > max_size->height())) {
        image = image.scaled(*max_size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

std::vector<std::pair<double, QImage>> FrameExtractor::get_thumbnails(int count, std::optional<QSize> max_size) const
{
    std::vector<std::pair<double, QImage>> frames;
    if (duration <= 0 || count <= 0)
        return frames;
    std::vector<QImage> images(static_cast<size_t>(count));
    // A grab is mostly waiting for FFmpeg to start (loading its many
    // libraries) and little CPU, so four at once hide most of that wait,
    // even on two cores, without flooding the machine.
    std::atomic<int> next{0};
    const CancelToken caller = job::current();
    auto grab = [&] {
        for (int i = next++; i < count && !caller.cancelled(); i = next++)
            images[static_cast<size_t>(i)] = get_frame(duration * (i + 0.5) / count, max_size);
    };
    const int helpers = std::min(count, frame_extractor::THUMBNAIL_PARALLEL) - 1;
    JobRunner runner;
    for (int h = 0; h < helpers; ++h) {
        runner.start([&grab, caller](const CancelToken &) {
            // The helpers' grabs stop with the caller's job.
            const job::ScopedToken scope(caller);
            grab();
        });
    }
    grab();
    runner.wait();
    for (int i = 0; i < count; ++i) {
        if (!images[static_cast<size_t>(i)].isNull())
            frames.emplace_back(duration * (i + 0.5) / count, std::move(images[static_cast<size_t>(i)]));
    }
    return frames;
}

void FrameExtractor::close()
{
    closing_.cancel();
    converter::_remove_temp(copy_);
    copy_.clear();
}
