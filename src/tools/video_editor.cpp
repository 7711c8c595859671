#include "tools/video_editor.h"

#include "platform/media_paths.h"
#include "tools/converter.h"
#include "tools/error.h"
#include "tools/frame_extractor.h"
#include "tools/process_runner.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace video_editor {

const char *const START_NOT_BEFORE_END = "Tempo de início precisa ser menor que o de fim.";
const char *const EDIT_FAILED = "O FFmpeg não conseguiu gerar o vídeo. Confira se os arquivos são vídeos válidos.";
const char *const NO_VIDEO_TRACK = "O arquivo não tem faixa de vídeo.";
const char *const UNREADABLE_AUDIO = "Não foi possível ler o áudio (formato não suportado?).";

namespace {

// MP4 carries these as they are; anything else (VP8/VP9 of a WebM, Vorbis,
// PCM of an AVI...) needs encoding.
const QStringList MP4_VIDEO_CODECS = {"h264", "hevc", "mpeg4", "av1"};
const QStringList MP4_AUDIO_CODECS = {"aac", "mp3", "ac3", "eac3", "opus", "alac"};

// The encoding every edit writes with.
QStringList video_encoding()
{
    return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-threads", "4"};
}

QStringList audio_encoding()
{
    return {"-c:a", "aac", "-b:a", "192k"};
}

QStringList mp4_output(const QString &output)
{
    // The temporary name does not end in ".mp4", so the container is named.
    return {"-movflags", "+faststart", "-f", "mp4", output};
}

QStringList common_head()
{
    return {"-y", "-hide_banner", "-nostdin", "-loglevel", "error"};
}

QString seconds(double value)
{
    return QString::number(std::max(0.0, value), 'f', 3);
}

QString factor(double value)
{
    return QString::number(std::max(0.0, value), 'f', 3);
}

} // namespace

QString fmt_time(double value)
{
    if (!(value > 0) || !std::isfinite(value))
        value = 0;
    const auto total = static_cast<long long>(std::floor(value));
    return QString("%1:%2:%3")
        .arg(total / 3600, 2, 10, QChar('0'))
        .arg((total / 60) % 60, 2, 10, QChar('0'))
        .arg(total % 60, 2, 10, QChar('0'));
}

MediaInfo _parse_media_info(const QString &report)
{
    static const QRegularExpression stream_re(R"(Stream #\d+:\d+\S*:\s*(Video|Audio):\s*([A-Za-z0-9_]+))");
    static const QRegularExpression fps_re(R"(,\s*(\d+(?:\.\d+)?)\s*fps)");
    MediaInfo info;
    info.duration = converter::_parse_duration(report).value_or(0.0);
    for (const QString &line : report.split('\n')) {
        const auto m = stream_re.match(line);
        if (!m.hasMatch())
            continue;
        if (m.captured(1) == "Video") {
            // The cover picture of a music file is not a video track.
            if (info.has_video || line.contains("(attached pic)"))
                continue;
            info.has_video = true;
            info.video_codec = m.captured(2);
            if (const auto size = frame_extractor::_parse_size(line)) {
                info.width = size->width();
                info.height = size->height();
            }
            if (const auto f = fps_re.match(line); f.hasMatch())
                info.fps = f.captured(1).toDouble();
        } else if (!info.has_audio) {
            info.has_audio = true;
            info.audio_codec = m.captured(2);
        }
    }
    return info;
}

bool _can_stream_copy(const MediaInfo &info)
{
    if (!info.has_video || !MP4_VIDEO_CODECS.contains(info.video_codec))
        return false;
    return !info.has_audio || MP4_AUDIO_CODECS.contains(info.audio_codec);
}

QStringList _cut_args(const QString &input, const QString &output, double start, double end, CutMode mode)
{
    // The seek stands before the input: FFmpeg jumps in the container and,
    // when encoding, decodes only from the key frame before the start and
    // drops what precedes it, so the cut is exact without reading the file
    // from the beginning. Copying keeps that key frame and what follows.
    QStringList args = common_head();
    args << "-ss" << seconds(start) << "-i" << input << "-t" << seconds(end - start) << "-map" << "0:v:0"
         << "-map" << "0:a:0?";
    if (mode == CutMode::StreamCopy)
        args << "-c" << "copy" << "-avoid_negative_ts" << "make_zero";
    else
        args << video_encoding() << audio_encoding();
    return args + mp4_output(output);
}

CommonFrame _common_frame(const std::vector<MediaInfo> &infos)
{
    CommonFrame frame;
    for (const MediaInfo &info : infos) {
        frame.width = std::max(frame.width, info.width);
        frame.height = std::max(frame.height, info.height);
        frame.fps = std::max(frame.fps, info.fps);
    }
    if (frame.width <= 0 || frame.height <= 0) {
        frame.width = 1280;
        frame.height = 720;
    }
    frame.width += frame.width % 2;
    frame.height += frame.height % 2;
    if (frame.fps <= 0)
        frame.fps = 30;
    frame.fps = std::min(frame.fps, 60.0);
    return frame;
}

QStringList _concat_args(const QStringList &inputs, const std::vector<MediaInfo> &infos, const QString &output)
{
    const CommonFrame frame = _common_frame(infos);
    bool any_audio = false;
    for (const MediaInfo &info : infos)
        any_audio = any_audio || info.has_audio;

    QStringList args = common_head();
    for (const QString &input : inputs)
        args << "-i" << input;
    // Every clip is fitted (never stretched) into the common frame and padded
    // with black, brought to one frame rate, and given a sound of one format;
    // a clip without sound gets silence of its own length, so the sound of the
    // next clips stays in step with their pictures.
    QStringList graph;
    QString pairs;
    const QString w = QString::number(frame.width), h = QString::number(frame.height);
    for (int i = 0; i < inputs.size(); ++i) {
        const MediaInfo &info = infos[static_cast<size_t>(i)];
        graph << QString("[%1:v:0]scale=%2:%3:force_original_aspect_ratio=decrease,"
                         "pad=%2:%3:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,fps=%4,format=yuv420p[v%1]")
                     .arg(i)
                     .arg(w, h, QString::number(frame.fps, 'f', 3));
        pairs += QString("[v%1]").arg(i);
        if (!any_audio)
            continue;
        if (info.has_audio)
            graph << QString("[%1:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a%1]").arg(i);
        else
            graph << QString("anullsrc=r=48000:cl=stereo:d=%2[a%1]").arg(i).arg(seconds(info.duration));
        pairs += QString("[a%1]").arg(i);
    }
    graph << QString("%1concat=n=%2:v=1:a=%3%4")
                 .arg(pairs)
                 .arg(inputs.size())
                 .arg(any_audio ? 1 : 0)
                 .arg(any_audio ? "[v][a]" : "[v]");
    args << "-filter_complex" << graph.join(';') << "-map" << "[v]";
    if (any_audio)
        args << "-map" << "[a]";
    args << video_encoding();
    if (any_audio)
        args << audio_encoding();
    return args + mp4_output(output);
}

QStringList _remove_audio_args(const QString &input, const QString &output)
{
    QStringList args = common_head();
    args << "-i" << input << "-map" << "0:v:0" << "-an" << video_encoding();
    return args + mp4_output(output);
}

QStringList _replace_audio_args(const QString &video, const MediaInfo &video_info, const QString &audio,
                                const QString &output, double keep_original_volume, double new_audio_volume)
{
    const QString length = seconds(video_info.duration);
    // The new sound is cut to the video's length, then padded with silence
    // up to it, so the result lasts exactly as long as the video.
    QString graph = QString("[1:a:0]atrim=end=%1,asetpts=PTS-STARTPTS,volume=%2,apad=whole_dur=%1")
                        .arg(length, factor(new_audio_volume));
    if (keep_original_volume > 0 && video_info.has_audio) {
        // normalize=0: amix would otherwise halve both sounds, and the volumes
        // the user chose would not be the ones heard.
        graph += QString("[new];[0:a:0]volume=%1[own];[own][new]amix=inputs=2:duration=longest:normalize=0[a]")
                     .arg(factor(keep_original_volume));
    } else {
        graph += "[a]";
    }
    // The picture goes through the graph as well: with FFmpeg 5.1, mapping it
    // straight from the file while the graph reads that file's sound starves
    // the graph, and amix loses the video's own sound halfway through.
    graph += ";[0:v:0]null[v]";
    QStringList args = common_head();
    args << "-i" << video << "-i" << audio << "-filter_complex" << graph << "-map" << "[v]" << "-map" << "[a]"
         << "-t" << length << video_encoding() << audio_encoding();
    return args + mp4_output(output);
}

QString _temp_output_for(const QString &output)
{
    const QFileInfo info(output);
    const QString hex = converter::_uuid_hex().left(12);
    bool ascii = true;
    for (const QChar c : output)
        ascii = ascii && c.unicode() <= 0x7F;
    if (platform::ffmpeg_needs_ascii_paths() && !ascii)
        return converter::_work_dir() + "/out_" + hex + ".mp4";
    // Short on purpose: a name longer than the result could pass the file-name
    // limit when the result itself still fits.
    return info.absolutePath() + "/.kortavo-" + hex + ".part";
}

} // namespace video_editor

namespace {

using Progress = std::function<void(const QString &)>;
using namespace video_editor;

void say(const Progress &progress, const QString &message)
{
    if (progress)
        progress(message);
}

// The inputs as FFmpeg gets them (absolute, ASCII-safe copies where the
// platform needs them); the copies go with the object.
class SafeInputs {
public:
    SafeInputs() = default;
    SafeInputs(const SafeInputs &) = delete;
    SafeInputs &operator=(const SafeInputs &) = delete;
    ~SafeInputs()
    {
        for (const QString &copy : copies_)
            converter::_remove_temp(copy);
    }
    QString add(const QString &path)
    {
        // Absolute, so that FFmpeg never takes a leading "name:" for a protocol.
        const auto safe = converter::_to_ascii_safe_path(QFileInfo(path).absoluteFilePath());
        if (!safe.second.isEmpty())
            copies_ << safe.second;
        return safe.first;
    }

private:
    QStringList copies_;
};

MediaInfo probe(const QString &exe, const QString &safe_path)
{
    const auto report = converter::_read_report(exe, safe_path);
    // A cancelled probe reads as an unreadable file; say why it stopped.
    job::current().throw_if_cancelled();
    return report ? _parse_media_info(*report) : MediaInfo{};
}

MediaInfo probe_video(const QString &exe, const QString &safe_path)
{
    const MediaInfo info = probe(exe, safe_path);
    if (!info.has_video && info.duration <= 0)
        throw KortavoError(frame_extractor::UNREADABLE_VIDEO);
    if (!info.has_video)
        throw KortavoError(NO_VIDEO_TRACK);
    return info;
}

QString absolute_output(const QString &output)
{
    const QFileInfo info(output);
    if (!info.absoluteDir().exists())
        throw KortavoError("A pasta de destino não existe: " + info.absolutePath());
    return info.absoluteFilePath();
}

// Runs FFmpeg into a temporary name and moves the result onto `output` once
// it is complete; on a failure or a cancel the temporary file is removed and
// whatever was at `output` before is left untouched.
QString write_mp4(const QString &exe, const QString &output, const std::function<QStringList(const QString &)> &args_for)
{
    const QString temp = video_editor::_temp_output_for(output);
    try {
        process_runner::Options o;
        o.program = exe;
        o.args = args_for(temp);
        const auto r = process_runner::run(o);
        if (r.cancelled)
            throw JobCancelled();
        if (r.exit_code != 0) {
            std::fprintf(stderr, "[video_editor] ffmpeg %s\nexit %d: %s\n", o.args.join(' ').toUtf8().constData(),
                         r.exit_code, r.stderr_tail.toUtf8().constData());
            throw KortavoError(EDIT_FAILED);
        }
        converter::_move_replace(temp, output);
    } catch (...) {
        converter::_remove_temp(temp);
        throw;
    }
    return output;
}

} // namespace

VideoEditor::~VideoEditor()
{
    runner_.cancel();
    runner_.wait();
}

void VideoEditor::cancel()
{
    runner_.cancel();
}

void VideoEditor::wait()
{
    runner_.wait();
}

bool VideoEditor::busy() const
{
    return runner_.busy();
}

void VideoEditor::start(std::function<QString(const Progress &)> work, Callbacks callbacks)
{
    runner_.start([work = std::move(work), cb = std::move(callbacks)](const CancelToken &) {
        QString output, error;
        try {
            output = work(cb.on_progress);
        } catch (const KortavoError &e) {
            error = e.text();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[video_editor] %s\n", e.what());
            error = job::error_message(e);
        }
        if (!error.isEmpty()) {
            if (cb.on_error)
                cb.on_error(error);
        } else if (cb.on_done) {
            cb.on_done(output);
        }
    });
}

void VideoEditor::cut(const QString &input, const QString &output, double start_s, double end_s, Callbacks callbacks,
                      CutMode mode)
{
    start([=](const Progress &p) { return _run_cut(input, output, start_s, end_s, mode, p); }, std::move(callbacks));
}

void VideoEditor::concat(const QStringList &inputs, const QString &output, Callbacks callbacks)
{
    start([=](const Progress &p) { return _run_concat(inputs, output, p); }, std::move(callbacks));
}

void VideoEditor::remove_audio(const QString &input, const QString &output, Callbacks callbacks)
{
    start([=](const Progress &p) { return _run_remove_audio(input, output, p); }, std::move(callbacks));
}

void VideoEditor::replace_audio(const QString &video, const QString &audio, const QString &output,
                                double keep_original_volume, double new_audio_volume, Callbacks callbacks)
{
    start([=](const Progress &p) {
        return _run_replace_audio(video, audio, output, keep_original_volume, new_audio_volume, p);
    },
          std::move(callbacks));
}

std::optional<bool> VideoEditor::can_stream_copy(const QString &input)
{
    try {
        const QString exe = converter::require_ffmpeg();
        SafeInputs safe;
        const MediaInfo info = probe(exe, safe.add(input));
        if (!info.has_video)
            return std::nullopt;
        return _can_stream_copy(info);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[video_editor] %s\n", e.what());
        return std::nullopt;
    }
}

void VideoEditor::check_stream_copy(const QString &input, std::function<void(std::optional<bool>)> on_result)
{
    runner_.start([input, on_result = std::move(on_result)](const CancelToken &token) {
        const auto answer = can_stream_copy(input);
        if (!token.cancelled() && on_result)
            on_result(answer);
    });
}

QString VideoEditor::_run_cut(const QString &input, const QString &output, double start_s, double end_s, CutMode mode,
                              const Progress &progress)
{
    say(progress, "Carregando vídeo...");
    const QString exe = converter::require_ffmpeg();
    const QString target = absolute_output(output);
    SafeInputs safe;
    const QString source = safe.add(input);
    const MediaInfo info = probe_video(exe, source);
    // No duration read (a broken index): the end cannot be checked, and
    // FFmpeg simply stops at the end of the file.
    const double duration = info.duration > 0 ? info.duration : std::max(end_s, 0.0);
    if (end_s <= 0 || end_s > duration)
        end_s = duration;
    if (start_s < 0)
        start_s = 0;
    if (start_s >= end_s)
        throw KortavoError(START_NOT_BEFORE_END);
    if (mode == CutMode::StreamCopy && !_can_stream_copy(info))
        throw KortavoError("Este vídeo não pode ser cortado sem recodificar. Use o corte exato.");
    say(progress, "Cortando de " + fmt_time(start_s) + " até " + fmt_time(end_s) + "...");
    say(progress, mode == CutMode::StreamCopy ? QString("Copiando as faixas sem recodificar...")
                                              : QString("Renderizando MP4 final..."));
    return write_mp4(exe, target, [&](const QString &temp) { return _cut_args(source, temp, start_s, end_s, mode); });
}

QString VideoEditor::_run_concat(const QStringList &inputs, const QString &output, const Progress &progress)
{
    const int n = static_cast<int>(inputs.size());
    if (n < 2)
        throw KortavoError("Adicione pelo menos 2 vídeos.");
    say(progress, QString("Carregando %1 vídeos...").arg(n));
    const QString exe = converter::require_ffmpeg();
    const QString target = absolute_output(output);
    SafeInputs safe;
    QStringList sources;
    std::vector<MediaInfo> infos;
    for (int i = 0; i < n; ++i) {
        say(progress, QString("Carregando vídeo %1/%2...").arg(i + 1).arg(n));
        sources << safe.add(inputs[i]);
        try {
            infos.push_back(probe_video(exe, sources.last()));
        } catch (const JobCancelled &) {
            throw;
        } catch (const KortavoError &e) {
            throw KortavoError(QFileInfo(inputs[i]).fileName() + ": " + e.text());
        }
        if (!infos.back().has_audio && infos.back().duration <= 0)
            throw KortavoError(QFileInfo(inputs[i]).fileName() + ": " + frame_extractor::UNREADABLE_VIDEO);
    }
    say(progress, "Unindo vídeos...");
    say(progress, "Renderizando MP4 final (pode demorar)...");
    return write_mp4(exe, target, [&](const QString &temp) { return _concat_args(sources, infos, temp); });
}

QString VideoEditor::_run_remove_audio(const QString &input, const QString &output, const Progress &progress)
{
    say(progress, "Carregando vídeo...");
    const QString exe = converter::require_ffmpeg();
    const QString target = absolute_output(output);
    SafeInputs safe;
    const QString source = safe.add(input);
    probe_video(exe, source);
    say(progress, "Salvando vídeo sem áudio...");
    return write_mp4(exe, target, [&](const QString &temp) { return _remove_audio_args(source, temp); });
}

QString VideoEditor::_run_replace_audio(const QString &video, const QString &audio, const QString &output,
                                        double keep_original_volume, double new_audio_volume, const Progress &progress)
{
    say(progress, "Carregando vídeo e áudio...");
    const QString exe = converter::require_ffmpeg();
    const QString target = absolute_output(output);
    SafeInputs safe;
    const QString video_source = safe.add(video);
    const MediaInfo info = probe_video(exe, video_source);
    if (info.duration <= 0)
        throw KortavoError(frame_extractor::UNREADABLE_VIDEO);
    const QString audio_source = safe.add(audio);
    if (!probe(exe, audio_source).has_audio)
        throw KortavoError(UNREADABLE_AUDIO);
    if (keep_original_volume > 0 && info.has_audio)
        say(progress, "Mixando áudio original com novo áudio...");
    else
        say(progress, "Substituindo áudio...");
    say(progress, "Renderizando MP4 final...");
    return write_mp4(exe, target, [&](const QString &temp) {
        return _replace_audio_args(video_source, info, audio_source, temp, keep_original_volume, new_audio_volume);
    });
}
