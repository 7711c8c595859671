/*
 * Turns a list of photos and clips, with optional narration and music, into one MP4 by a single
 * FFmpeg run. build_slideshow makes each item a Segment (a file in a private work folder plus its
 * length), and from those segments come the inputs, the filter graph and the total length, so all
 * three must use the same transition length and the same choice of cuts. FFmpeg's report lines
 * feed both the progress messages and the failure text. SlideshowBuilder runs this as a job and
 * passes the result to callbacks; the small functions that compute lengths and build arguments
 * touch no files.
 */
#include "tools/slideshow.h"

#include "tools/converter.h"
#include "tools/error.h"
#include "tools/image_codec.h"
#include "tools/process_runner.h"
#include "tools/video_editor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>

namespace slideshow {

// The first text is the label, the second goes unchanged into xfade's "transition=". CUT is the
// exception: build_slideshow compares against it and joins the segments with concat, so it does
// not reach xfade.
const std::vector<Transition> TRANSITIONS = {
    {"Fade (suave)", "fade"},
    {"Dissolver", "dissolve"},
    {"Deslizar p/ esquerda", "slideleft"},
    {"Deslizar p/ direita", "slideright"},
    {"Deslizar p/ cima", "slideup"},
    {"Abrir círculo", "circleopen"},
    {"Cortina", "wiperight"},
    {"Zoom suave", "smoothleft"},
    {"Girar", "rotate"},
    {"Sem transição (corte seco)", CUT},
};

// Both sides of each size are even, as H.264 in 4:2:0 needs; keep that when adding one.
const std::vector<FrameSize> SIZES = {
    {"Reels / TikTok / Stories (9:16)", 1080, 1920},
    {"Quadrado (1:1)", 1080, 1080},
    {"YouTube / TV (16:9)", 1920, 1080},
};

// Lower case and with the dot, because is_video lowers the suffix and puts a dot before it for the
// lookup.
const QStringList VIDEO_EXTS = {".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"};

const char *const NO_ITEMS = "Selecione pelo menos uma foto.";
const char *const BUILD_FAILED = "Falha ao gerar o vídeo:";

namespace {

// The lines of FFmpeg's report kept for a failure, and how many of them the
// message shows.
constexpr int KEPT_LINES = 30;
constexpr int SHOWN_LINES = 12;
constexpr int PHOTO_QUALITY = 92;

// Fixed notation with a decimal point whatever the locale: a comma would split a filter's
// arguments inside the graph.
QString secs3(double value)
{
    return QString::number(value, 'f', 3);
}

QString secs2(double value)
{
    return QString::number(value, 'f', 2);
}

void say(const Options &o, const QString &message)
{
    if (o.on_progress)
        o.on_progress(message);
}

// The work folder of one build; removed with everything in it whatever way
// the build ends.
class WorkFolder {
public:
    // The random part of the name keeps two builds running at once out of each other's folder.
    WorkFolder() : path_(converter::_work_dir() + "/slideshow_" + converter::_uuid_hex().left(8))
    {
        if (!QDir().mkpath(path_))
            throw KortavoError("Não foi possível criar a pasta temporária " + path_ + ".");
    }
    ~WorkFolder() { QDir(path_).removeRecursively(); }
    // A copy would remove the folder in its destructor while the other object still used it.
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;
    QString file(const QString &name) const { return path_ + "/" + name; }

private:
    QString path_;
};

// A copy under an ASCII name in the work folder, whatever the original's
// name: FFmpeg reads "name:" prefixes as protocols and some builds mangle
// non-ASCII paths.
QString ascii_copy(const WorkFolder &work, const QString &path)
{
    // The extension is kept, since it can help tell the format; the rest of the name is replaced
    // by random hex digits, so two sources with the same name do not collide.
    const QString suffix = QFileInfo(path).suffix();
    const QString copy = work.file("src_" + converter::_uuid_hex().left(10) + (suffix.isEmpty() ? ".bin" : "." + suffix));
    if (!QFileInfo(path).isFile())
        throw KortavoError("Arquivo não encontrado: " + QFileInfo(path).fileName() + ".");
    // With an error_code the copy reports failure here instead of throwing a filesystem error, so
    // the user gets a message with the file's own name.
    std::error_code ec;
    std::filesystem::copy_file(std::filesystem::path(path.toStdU16String()), std::filesystem::path(copy.toStdU16String()),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        std::fprintf(stderr, "[slideshow] copy %s: %s\n", qUtf8Printable(path), ec.message().c_str());
        throw KortavoError("Não foi possível copiar " + QFileInfo(path).fileName() + " ("
                           + QString::fromLocal8Bit(ec.message().c_str()) + ").");
    }
    // The copy takes over the original's modification time when it can; a failure here is ignored,
    // as the content is already complete.
    const auto stamp = std::filesystem::last_write_time(std::filesystem::path(path.toStdU16String()), ec);
    if (!ec)
        std::filesystem::last_write_time(std::filesystem::path(copy.toStdU16String()), stamp, ec);
    return copy;
}

bool is_heic(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == "heic" || suffix == "heif";
}

} // namespace

// Accepts a label or a name and gives the name, or an empty string for neither. build_slideshow
// does not call it: Options::transition must already hold the name.
QString transition_name(const QString &label_or_name)
{
    for (const Transition &t : TRANSITIONS)
        if (t.label == label_or_name || t.name == label_or_name)
            return t.name;
    return {};
}

// Judged by the extension alone, without opening the file; build_slideshow loads whatever is not a
// video here as a photo.
bool is_video(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return !suffix.isEmpty() && VIDEO_EXTS.contains("." + suffix);
}

// Solves _total_length for the length of one item, taking all items as equally long. With
// transitions, n items overlap n - 1 times, and that lost time is added back: 20 s of narration,
// no tail, 4 items and 1 s transitions give (20 + 3) / 4 = 5.75 s, and 4 * 5.75 - 3 is 20 again.
// Narration under 0.5 s counts as 0.5 s, and an item count below 1 as 1.
double fit_per_image(double narration_seconds, int n_items, double trans_dur, bool cut, double tail)
{
    const int n = std::max(1, n_items);
    const double target = std::max(0.5, narration_seconds) + tail;
    if (cut || n < 2)
        return target / n;
    return (target + (n - 1) * trans_dur) / n;
}

// Reads the first "Duration: H:M:S.fraction" of the report: "00:01:30.50" gives 90.5. A report
// without one, such as "Duration: N/A", gives 0.0, which the callers take as unknown.
double _report_duration(const QString &report)
{
    static const QRegularExpression re(R"(Duration: (\d+):(\d+):(\d+\.\d+))");
    const auto m = re.match(report);
    if (!m.hasMatch())
        return 0.0;
    return m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60 + m.captured(3).toDouble();
}

// Also used for the length of video clips, as the report has the same line for them. Every failure
// ends as 0.0, so callers need a fallback rather than a catch.
double audio_duration(const QString &path)
{
    const QString exe = converter::get_ffmpeg_exe();
    if (exe.isEmpty() || path.isEmpty())
        return 0.0;
    // Declared outside the try so that the temporary copy is removed after a failed read too.
    QString copy;
    double seconds = 0.0;
    try {
        // Absolute: FFmpeg would take a leading "name:" for a protocol.
        const auto safe = converter::_to_ascii_safe_path(QFileInfo(path).absoluteFilePath());
        copy = safe.second;
        if (const auto report = converter::_read_report(exe, safe.first))
            seconds = _report_duration(*report);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[slideshow] duration of %s: %s\n", qUtf8Printable(path), e.what());
        seconds = 0.0;
    }
    converter::_remove_temp(copy);
    return seconds;
}

// The zoom in closed form, the same as in the scale and crop chain of _ken_burns_chain: frame 0 is
// already one step above 1, and the value stays at ZOOM_MAX once reached. Change the two together.
double zoom_at(int frame)
{
    return std::min(1.0 + ZOOM_STEP * (frame + 1), ZOOM_MAX);
}

// Keeps a transition at least 0.2 s shorter than an item: 1.5 s asked with 1.2 s per item becomes
// 1.0 s. The lower bound is applied last, so the result is 0.2 s or more even for very short
// items.
double _clamp_transition(double trans_dur, double per_image)
{
    return std::max(0.2, std::min(trans_dur, per_image - 0.2));
}

// Each transition shows two segments at once, so it shortens the film by its own length: three 4 s
// segments with 1 s transitions last 12 - 2 = 10 s, with cuts 12 s.
double _total_length(const std::vector<Segment> &segments, double trans_dur, bool cuts)
{
    double total = 0;
    for (const Segment &s : segments)
        total += s.duration;
    if (!cuts && segments.size() > 1)
        total -= static_cast<double>(segments.size() - 1) * trans_dur;
    return total;
}

// When each transition starts, on the clock of the video joined so far. Every earlier overlap has
// already shortened that video, hence j times trans_dur: three 4 s segments with 1 s transitions
// give 4 - 1 = 3 and 8 - 2 = 6. One segment gives an empty list.
std::vector<double> _xfade_offsets(const std::vector<Segment> &segments, double trans_dur)
{
    std::vector<double> offsets;
    double joined = 0;
    for (size_t j = 1; j < segments.size(); ++j) {
        joined += segments[j - 1].duration;
        offsets.push_back(joined - static_cast<double>(j) * trans_dur);
    }
    return offsets;
}

// Expects frames already cropped to width x height and gives back the same size at `fps`. The
// expressions stand in single quotes because their commas would otherwise end the filter. In the
// second form, a width of 1080 at zoom 1.25 is scaled to 2 * 675 = 1350 and cut from x = 675 - 540
// = 135, the middle.
QString _ken_burns_chain(int width, int height, int fps, Motion motion)
{
    const QString w = QString::number(width), h = QString::number(height);
    // The zoom carries over from frame to frame through "pzoom", the zoom of
    // the previous input frame: with one output frame per input frame, the
    // filter's "zoom" starts afresh on every frame and would never grow.
    if (motion == Motion::Zoompan)
        return QString("zoompan=z='min(pzoom+%1,%2)':d=1:x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':s=%3x%4:fps=%5")
            .arg(ZOOM_STEP)
            .arg(ZOOM_MAX)
            .arg(w, h)
            .arg(fps);
    // The same zoom as a function of the frame number: the frame is enlarged
    // (to even sizes, as 4:2:0 needs) and its centre cut out.
    const QString zoom = QString("min(1+%1*(n+1),%2)").arg(ZOOM_STEP).arg(ZOOM_MAX);
    // The cut's position is spelled out: the crop filter keeps the input size
    // it was configured with, so its own centring would not follow.
    return QString("fps=%1,scale=w='2*trunc(%2*%4/2)':h='2*trunc(%3*%4/2)':eval=frame:flags=bilinear,"
                   "crop=w=%2:h=%3:x='trunc(%2*%4/2)-%2/2':y='trunc(%3*%4/2)-%3/2'")
        .arg(fps)
        .arg(w, h, zoom);
}

// One chain per input, then the joints. Size, pixel shape, frame rate and pixel format are made
// equal in every chain because concat and xfade refuse inputs that differ. The finished picture is
// labelled [vout] on each path, the label _build_args maps.
QString _build_filter(const std::vector<Segment> &segments, int width, int height, int fps, const QString &transition,
                      double trans_dur, bool cuts, Motion motion)
{
    const int n = static_cast<int>(segments.size());
    const QString w = QString::number(width), h = QString::number(height);
    QStringList chains;
    for (int i = 0; i < n; ++i) {
        QString chain = QString("[%1:v]scale=%2:%3:force_original_aspect_ratio=increase,crop=%2:%3,setsar=1")
                            .arg(i)
                            .arg(w, h);
        if (!segments[static_cast<size_t>(i)].video && segments[static_cast<size_t>(i)].ken_burns)
            chain += "," + _ken_burns_chain(width, height, fps, motion);
        else
            chain += QString(",fps=%1").arg(fps);
        // With a single segment there is no joint to produce [vout], so its own chain does.
        chain += n == 1 ? QString(",format=yuv420p[vout]") : QString(",format=yuv420p[v%1]").arg(i);
        chains << chain;
    }
    if (n == 1)
        return chains.join(';');
    if (cuts) {
        QString labels;
        for (int i = 0; i < n; ++i)
            labels += QString("[v%1]").arg(i);
        chains << labels + QString("concat=n=%1:v=1:a=0[vout]").arg(n);
        return chains.join(';');
    }
    const std::vector<double> offsets = _xfade_offsets(segments, trans_dur);
    // Each xfade takes the previous result and the next segment. For three segments: [v0][v1] give
    // [x1], then [x1][v2] give [vout].
    for (int j = 1; j < n; ++j) {
        const QString previous = j == 1 ? QString("[v0]") : QString("[x%1]").arg(j - 1);
        const QString out = j == n - 1 ? QString("[vout]") : QString("[x%1]").arg(j);
        chains << previous + QString("[v%1]").arg(j)
                      + QString("xfade=transition=%1:duration=%2:offset=%3")
                            .arg(transition, secs3(trans_dur), secs3(offsets[static_cast<size_t>(j - 1)]))
                      + out;
    }
    return chains.join(';');
}

// The inputs are FFmpeg input numbers, -1 for absent. The graph starts with ";" because it is
// appended to the video's graph. With both sounds, the mix lasts as long as the narration, its
// first input, and fade_out is not used. With neither, graph and map stay empty and the film has
// no sound track.
Sound _build_sound(int narration_input, int music_input, double music_volume, double total, double fade_out)
{
    Sound sound;
    if (narration_input >= 0 && music_input >= 0) {
        sound.graph = QString(";[%1:a]volume=1.0[na];[%2:a]volume=%3[bg];[na][bg]amix=inputs=2:duration=first:"
                              "dropout_transition=0[aout]")
                          .arg(narration_input)
                          .arg(music_input)
                          .arg(music_volume);
        sound.map = "[aout]";
    } else if (narration_input >= 0) {
        // A plain input stream, not a filter output, so it is mapped without brackets and needs no
        // graph.
        sound.map = QString("%1:a").arg(narration_input);
    } else if (music_input >= 0) {
        // The fade ends with the film: 30 s in total with a 2 s fade starts at 28.00. A fade
        // longer than the film starts at 0. Without a fade, anull passes the music through so the
        // map can be [aout] in both cases.
        const double fo = std::max(0.0, fade_out);
        if (fo > 0)
            sound.graph = QString(";[%1:a]afade=t=out:st=%2:d=%3[aout]")
                              .arg(music_input)
                              .arg(secs2(std::max(0.0, total - fo)), secs2(fo));
        else
            sound.graph = QString(";[%1:a]anull[aout]").arg(music_input);
        sound.map = "[aout]";
    }
    return sound;
}

QStringList _build_args(const std::vector<Segment> &segments, const QString &narration, const QString &music,
                        const QString &output, const Options &o, double trans_dur, bool cuts, Motion motion)
{
    const int fps = o.fps;
    QStringList args = {"-y", "-hide_banner"};
    // "-t" stands before "-i" and so limits how much of that input is read. A photo is a single
    // frame, which "-loop 1" repeats at the film's rate for its whole length.
    for (const Segment &s : segments) {
        if (s.video)
            args << "-t" << secs3(s.duration) << "-i" << s.file;
        else
            args << "-framerate" << QString::number(fps) << "-loop" << "1" << "-t" << secs3(s.duration) << "-i"
                 << s.file;
    }
    // FFmpeg numbers inputs in the order of their "-i", so this count must follow the order they
    // are added in. With three segments, narration is 3 and music 4; without narration, music is
    // 3.
    int next = static_cast<int>(segments.size());
    const int narration_input = narration.isEmpty() ? -1 : next++;
    if (narration_input >= 0)
        args << "-i" << narration;
    const int music_input = music.isEmpty() ? -1 : next++;
    if (music_input >= 0)
        args << "-i" << music;

    // Also given as an output "-t" when there is sound, so that narration or music longer than the
    // picture does not prolong the film.
    const double total = _total_length(segments, trans_dur, cuts);
    const Sound sound = _build_sound(narration_input, music_input, o.music_volume, total, o.fade_out);
    args << "-filter_complex"
         << _build_filter(segments, o.width, o.height, fps, o.transition, trans_dur, cuts, motion) + sound.graph
         << "-map" << "[vout]";
    if (!sound.map.isEmpty())
        args << "-map" << sound.map << "-t" << secs3(total) << "-c:a" << "aac" << "-b:a" << "192k";
    // The index goes to the front (faststart) so the file plays at once when
    // streamed. The container is named: the temporary name has no extension.
    args << "-r" << QString::number(fps) << "-c:v" << "libx264" << "-pix_fmt" << "yuv420p" << "-preset" << "veryfast"
         << "-crf" << "20" << "-movflags" << "+faststart" << "-f" << "mp4" << output;
    return args;
}

// Nothing for lines without a readable time, or when the total is unknown. 15 s done of 60 gives
// 25%. It stops at 99 because the file still has to be finished and moved into place.
std::optional<QString> _progress_message(const QString &line, double total)
{
    if (total <= 0)
        return std::nullopt;
    static const QRegularExpression re(R"(time=(\d+):(\d+):(\d+\.\d+))");
    const auto m = re.match(line);
    if (!m.hasMatch())
        return std::nullopt;
    const double done = m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60 + m.captured(3).toDouble();
    const int pct = std::min(99, static_cast<int>(std::trunc(100.0 * done / total)));
    return QString("Gerando vídeo... %1%").arg(std::max(0, pct));
}

// An empty or invalid `cover` leaves the photo at its own size. Throws what image_codec::load
// throws, except for HEIC files Qt cannot read.
QImage _prepare_photo(const QString &path, const QSize &cover)
{
    QImage image;
    try {
        image = image_codec::load(path);
    } catch (const KortavoError &) {
        // Neither Qt nor FFmpeg here decodes HEIC; say so instead of
        // "not an image".
        if (is_heic(path) && QFileInfo(path).isFile() && !QImageReader::supportedImageFormats().contains("heic"))
            throw KortavoError("A foto " + QFileInfo(path).fileName()
                               + " está em HEIC (formato do iPhone), que não dá para abrir aqui. Converta para JPG "
                                 "(ou no iPhone: Ajustes → Câmera → Formatos → Mais Compatível) e tente de novo.");
        throw;
    }
    // Without alpha: a JPEG has none, and the encoder would otherwise lay the
    // transparent parts on white.
    image = image.convertToFormat(QImage::Format_RGB32);
    // Fills the frame and cuts what sticks out evenly on both sides: a 4000x3000 photo for
    // 1080x1920 is scaled to 2560x1920 and cut from x = 740.
    if (cover.isValid() && !cover.isEmpty() && image.size() != cover) {
        const QImage scaled = image.scaled(cover, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        image = scaled.copy((scaled.width() - cover.width()) / 2, (scaled.height() - cover.height()) / 2,
                            cover.width(), cover.height());
    }
    return image;
}

// Fits the picture within a square of `side` without enlarging small ones. A video or an
// unreadable file gives a null image, not an exception.
QImage thumbnail(const QString &path, int side)
{
    if (is_video(path))
        return {};
    try {
        const QImage image = image_codec::load(path).convertToFormat(QImage::Format_RGB888);
        if (image.width() <= side && image.height() <= side)
            return image;
        return image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    } catch (const std::exception &) {
        return {};
    }
}

namespace {

// Runs FFmpeg, reporting its progress; FFmpeg's last lines make up the
// failure message.
void run_ffmpeg(const QString &exe, const QStringList &args, double total, const Options &o)
{
    std::deque<QString> last;
    process_runner::Options p;
    p.program = exe;
    p.args = args;
    // Captures by reference, so `last` and `o` must outlive the run; process_runner::run returns
    // only with the exit code.
    p.on_stderr_line = [&](const QString &line) {
        last.push_back(line);
        if (last.size() > static_cast<size_t>(KEPT_LINES))
            last.pop_front();
        if (o.on_progress)
            if (const auto message = _progress_message(line, total))
                o.on_progress(*message);
    };
    const auto r = process_runner::run(p);
    // Checked before the exit code, since a stopped process would otherwise be reported as a
    // failed build.
    if (r.cancelled)
        throw JobCancelled();
    if (r.exit_code != 0) {
        QStringList tail;
        // Starts at the last SHOWN_LINES lines: with 30 kept it begins at index 18, with 12 or
        // fewer at 0.
        for (size_t i = last.size() > static_cast<size_t>(SHOWN_LINES) ? last.size() - static_cast<size_t>(SHOWN_LINES) : 0; i < last.size(); ++i)
            tail << last[i];
        std::fprintf(stderr, "[slideshow] ffmpeg %s\nexit %d\n", qUtf8Printable(args.join(' ')), r.exit_code);
        throw KortavoError(QString(BUILD_FAILED) + "\n" + tail.join("\n"));
    }
}

} // namespace

// Blocks until the film is ready and returns its absolute path. Throws KortavoError on failure and
// JobCancelled on cancellation; in both cases the work folder goes with its WorkFolder object.
QString build_slideshow(const QStringList &items_in, const QString &output, const Options &o_in)
{
    QStringList items;
    for (const QString &item : items_in)
        if (!item.trimmed().isEmpty())
            items << item;
    if (items.isEmpty())
        throw KortavoError(NO_ITEMS);

    Options o = o_in;
    // Raised to the smallest values the graph can work with; an odd size is not corrected here.
    o.width = std::max(2, o.width);
    o.height = std::max(2, o.height);
    o.fps = std::max(1, o.fps);
    const double per_image = o.per_image;
    // Clamped once here, and this value is passed to both the arguments and the total length;
    // using o.trans_dur in one of them would put the offsets and the end out of step.
    const double trans_dur = _clamp_transition(o.trans_dur, per_image);
    bool cuts = o.transition == CUT;

    const QString exe = converter::require_ffmpeg();
    const CancelToken token = job::current();
    WorkFolder work;
    say(o, "Preparando fotos e vídeos...");

    std::vector<Segment> segments;
    int photos = 0;
    for (const QString &item : items) {
        // Asked before each item, as copying a clip or scaling a large photo takes time.
        token.throw_if_cancelled();
        Segment s;
        if (is_video(item)) {
            s.video = true;
            double d = audio_duration(item);
            // A clip whose length cannot be read is shown for as long as a photo.
            if (d <= 0)
                d = per_image;
            // A long clip is cut at video_max: 45 s with a limit of 10 gives 10 s. The 0.6 s
            // minimum is applied last and wins over a smaller limit.
            s.duration = std::max(0.6, std::min(d, o.video_max));
            s.file = ascii_copy(work, item);
        } else {
            // Scaled once here to exactly the frame, so FFmpeg's own scale
            // and crop of every frame have nothing left to do, and it decodes
            // a frame-sized picture instead of the camera's full size.
            const QImage image = _prepare_photo(item, QSize(o.width, o.height));
            s.file = work.file(QString("img%1.jpg").arg(photos++, 3, 10, QChar('0')));
            image_codec::write_file(
                s.file, image_codec::encode_jpeg(image, PHOTO_QUALITY, false, QFileInfo(item).fileName()));
            s.duration = per_image;
            s.ken_burns = o.ken_burns;
        }
        segments.push_back(s);
    }
    // A single segment has nothing to blend with, whatever transition was chosen.
    if (segments.size() < 2)
        cuts = true;

    const QString narration = o.narration.isEmpty() ? QString() : ascii_copy(work, o.narration);
    const QString music = o.music.isEmpty() ? QString() : ascii_copy(work, o.music);

    // Written aside and moved into place once complete, so a failed or
    // cancelled build never leaves half a video under the chosen name.
    const QFileInfo out_info(output);
    // Tested before FFmpeg starts, so a wrong folder does not cost a whole encode.
    if (!out_info.absoluteDir().exists())
        throw KortavoError("A pasta de destino não existe: " + out_info.absolutePath());
    const QString target = out_info.absoluteFilePath();
    const QString temp = video_editor::_temp_output_for(target);
    const QStringList args = _build_args(segments, narration, music, temp, o, trans_dur, cuts);
    try {
        run_ffmpeg(exe, args, _total_length(segments, trans_dur, cuts), o);
        converter::_move_replace(temp, target);
    } catch (...) {
        // Catches everything, cancellation included, to remove the partial file, then rethrows the
        // same exception for the caller to tell them apart.
        converter::_remove_temp(temp);
        throw;
    }
    return target;
}

} // namespace slideshow

// Cancelling first keeps the wait from lasting a whole encode; waiting keeps the job from
// outliving the runner.
SlideshowBuilder::~SlideshowBuilder()
{
    runner_.cancel();
    runner_.wait();
}

void SlideshowBuilder::cancel()
{
    runner_.cancel();
}

void SlideshowBuilder::wait()
{
    runner_.wait();
}

bool SlideshowBuilder::busy() const
{
    return runner_.busy();
}

// The job owns copies of the items and options, so the caller's may go away at once. The callbacks
// are called from inside the job; at most one of on_done and on_error is called, and either may be
// unset.
void SlideshowBuilder::build(const QStringList &items, const QString &output, slideshow::Options options,
                             Callbacks cb, bool fit_to_narration)
{
    runner_.start([items, output, options = std::move(options), cb = std::move(cb),
                   fit_to_narration](const CancelToken &) mutable {
        // Replaces any on_progress the caller had put in the options.
        options.on_progress = cb.on_progress;
        QString result, error;
        try {
            // Measured inside the job because it runs FFmpeg. If the length cannot be read, the
            // caller's per_image stays.
            if (fit_to_narration && !options.narration.isEmpty()) {
                const double seconds = slideshow::audio_duration(options.narration);
                if (seconds > 0)
                    options.per_image = slideshow::fit_per_image(seconds, static_cast<int>(items.size()),
                                                                 options.trans_dur,
                                                                 options.transition == slideshow::CUT);
            }
            result = slideshow::build_slideshow(items, output, options);
        } catch (const KortavoError &e) {
            error = e.text();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[slideshow] %s\n", e.what());
            error = job::error_message(e);
        }
        if (!error.isEmpty()) {
            if (cb.on_error)
                cb.on_error(error);
        } else if (cb.on_done) {
            cb.on_done(result);
        }
    });
}
