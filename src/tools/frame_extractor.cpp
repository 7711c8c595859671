#include "tools/frame_extractor.h"

#include "tools/converter.h"
#include "tools/error.h"
#include "tools/process_runner.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace frame_extractor {

const QRegularExpression _DURATION_RE(R"(Duration:\s*(\d+):(\d+):(\d+)\.(\d+))");
const QRegularExpression _SIZE_RE(R"(Video:.*?\s(\d{2,5})x(\d{2,5}))");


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

process_runner::Result FrameExtractor::run_ffmpeg(const QStringList &args) const
{
    // One flag for FFmpeg that either the extractor closing or the caller's
    // job being cancelled raises.
    const CancelToken grab;
    const auto on_close = closing_.on_cancel([grab] { grab.cancel(); });
    const auto on_job_cancel = job::current().on_cancel([grab] { grab.cancel(); });
    process_runner::Options o;
    o.program = exe_;
    o.args = args;
    o.timeout_ms = frame_extractor::GRAB_TIMEOUT_MS;
    o.cancel = grab.flag();
    return process_runner::run(o);
}

double FrameExtractor::clamp_time(double time_sec) const
{
    return std::max(0.0, std::min(time_sec, duration - 0.05));
}

QImage FrameExtractor::fit(QImage image, std::optional<QSize> max_size)
{
    if (max_size && max_size->isValid() && !image.isNull()
        && (image.width() > max_size->width() || image.height() > max_size->height())) {
        image = image.scaled(*max_size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

QImage FrameExtractor::get_frame(double time_sec, std::optional<QSize> max_size) const
{
    if (closing_.cancelled())
        return {};
    const QStringList args = {"-ss", QString::number(clamp_time(time_sec), 'f', 3), "-i", safe_path_,
                              "-frames:v", "1", "-f", "image2pipe", "-vcodec", "bmp", "-"};
    process_runner::Result r;
    try {
        r = run_ffmpeg(args);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[frame_extractor] %s\n", e.what());
        return {};
    }
    if (r.timed_out || r.cancelled || r.stdout_data.isEmpty())
        return {};
    QImage image;
    if (!image.loadFromData(r.stdout_data, "BMP"))
        return {};
    return fit(std::move(image), max_size);
}

void FrameExtractor::grab_several(const std::vector<double> &times, std::vector<QImage> &images,
                                  std::optional<QSize> max_size) const
{
    // One FFmpeg for the whole batch: the file is opened once per frame, each
    // input seeked before it is read exactly as a single grab does, so the
    // frames are the same, but FFmpeg starts (and loads its libraries) once.
    // The frames go to files because several images on one pipe could not be
    // told apart once FFmpeg interleaves its writes.
    const QTemporaryDir dir(QDir::tempPath() + "/kortavo-frames-XXXXXX");
    if (dir.isValid() && !closing_.cancelled()) {
        QStringList args = {"-v", "error", "-y"};
        for (const double t : times)
            args << "-ss" << QString::number(clamp_time(t), 'f', 3) << "-i" << safe_path_;
        for (size_t k = 0; k < times.size(); ++k) {
            args << "-map" << QString("%1:v:0").arg(k) << "-frames:v" << "1" << "-update" << "1" << "-c:v" << "bmp"
                 << dir.filePath(QString("%1.bmp").arg(k));
        }
        try {
            const auto r = run_ffmpeg(args);
            if (r.cancelled || r.timed_out)
                return;
            if (r.exit_code != 0)
                std::fprintf(stderr, "[frame_extractor] %s\n", r.stderr_tail.toStdString().c_str());
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[frame_extractor] %s\n", e.what());
        }
        for (size_t k = 0; k < times.size(); ++k)
            images[k] = fit(QImage(dir.filePath(QString("%1.bmp").arg(k)), "BMP"), max_size);
    }
    // A frame the batch could not give (an input FFmpeg refused takes the whole
    // run with it) is tried once more on its own.
    for (size_t k = 0; k < times.size(); ++k) {
        if (images[k].isNull() && !closing_.cancelled() && !job::current().cancelled())
            images[k] = get_frame(times[k], max_size);
    }
}

std::vector<std::pair<double, QImage>> FrameExtractor::get_thumbnails(int count, std::optional<QSize> max_size) const
{
    std::vector<std::pair<double, QImage>> frames;
    if (duration <= 0 || count <= 0)
        return frames;
    const auto at = [&](int i) { return duration * (i + 0.5) / count; };
    const int batches = (count + frame_extractor::THUMBNAIL_BATCH - 1) / frame_extractor::THUMBNAIL_BATCH;
    std::vector<QImage> images(static_cast<size_t>(count));
    // Batches are dealt out to a few FFmpeg runs at once: a run is mostly one
    // core decoding, so one per core, and the last batch keeps the others
    // busy instead of one run doing everything.
    std::atomic<int> next{0};
    const CancelToken caller = job::current();
    auto work = [&] {
        for (int b = next++; b < batches && !caller.cancelled(); b = next++) {
            const int first = b * count / batches;
            const int last = (b + 1) * count / batches;
            std::vector<double> times;
            for (int i = first; i < last; ++i)
                times.push_back(at(i));
            std::vector<QImage> batch(times.size());
            grab_several(times, batch, max_size);
            for (size_t k = 0; k < batch.size(); ++k)
                images[static_cast<size_t>(first) + k] = std::move(batch[k]);
        }
    };
    const int helpers = std::min(batches, frame_extractor::THUMBNAIL_PARALLEL) - 1;
    JobRunner runner;
    for (int h = 0; h < helpers; ++h) {
        runner.start([&work, caller](const CancelToken &) {
            // The helpers' runs stop with the caller's job.
            const job::ScopedToken scope(caller);
            work();
        });
    }
    work();
    runner.wait();
    for (int i = 0; i < count; ++i) {
        if (!images[static_cast<size_t>(i)].isNull())
            frames.emplace_back(at(i), std::move(images[static_cast<size_t>(i)]));
    }
    return frames;
}

void FrameExtractor::close()
{
    closing_.cancel();
    converter::_remove_temp(copy_);
    copy_.clear();
}
