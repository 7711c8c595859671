/*
 * Turns the speech of a video into subtitles drawn into its picture. A job transcribes the input,
 * measures its frame, writes an ASS script for that frame and has FFmpeg render it into a new MP4,
 * then records the result in the history and on the status bar. The size must be known before the
 * script is written, because font size and bottom margin are computed from the height. Text is
 * escaped before line breaks are added, since those breaks are themselves ASS codes. Failures
 * travel as exceptions up to the job, which turns them into one message for on_error.
 */
#include "tools/subtitler.h"

#include "tools/converter.h"
#include "tools/error.h"
#include "tools/frame_extractor.h"
#include "tools/history.h"
#include "tools/paths.h"
#include "tools/process_runner.h"
#include "tools/status_bus.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

namespace subtitler {

// Colours are ASS's &HAABBGGRR: alpha first, with 00 opaque, then blue, green and red, so
// &H0000FFFF is opaque yellow. Border style 1 draws an outline and shadow, 3 an opaque box; -1 is
// ASS's "true" for bold. The first entry is also what find_style falls back to.
const std::vector<Style> STYLES = {
    {"Clássico (branco c/ borda)", "&H00FFFFFF", "&H00000000", 3, 1, "&H00000000", 1, -1},
    {"TikTok (amarelo forte)", "&H0000FFFF", "&H00000000", 4, 1, "&H00000000", 1, -1},
    {"Caixa preta (YouTube)", "&H00FFFFFF", "&H00000000", 0, 0, "&HA0000000", 3, 0},
    {"Cinema (sutil)", "&H00FFFFFF", "&H80000000", 2, 0, "&H00000000", 1, 0},
};

// Each colour is held twice, in ASS byte order and as web hex, and the two must agree: orange
// #FFA500 is &H0000A5FF, with red and blue swapped.
const std::vector<Colour> COLORS = {
    {"Branco", "&H00FFFFFF", "#FFFFFF"}, {"Amarelo", "&H0000FFFF", "#FFFF00"}, {"Verde", "&H0000FF00", "#00FF00"},
    {"Ciano", "&H00FFFF00", "#00FFFF"},  {"Laranja", "&H0000A5FF", "#FFA500"}, {"Rosa", "&H00B469FF", "#FF69B4"},
};

// ASS alignments follow the numeric keypad: 2 is bottom centre, 5 the middle, 8 top centre.
const QVector<QPair<QString, int>> POSITIONS = {{"Embaixo", 2}, {"Meio", 5}, {"Topo", 8}};

const std::vector<SizePreset> SIZE_PRESETS = {
    {"Pequeno", 0.045}, {"Médio", 0.06}, {"Grande", 0.08}, {"Enorme", 0.1}};

const QStringList COMMON_FONTS = {"Arial",   "Arial Black",     "Calibri", "Verdana",       "Tahoma",
                                  "Georgia", "Times New Roman", "Impact",  "Comic Sans MS", "Trebuchet MS",
                                  "Segoe UI", "Bahnschrift"};

const QStringList VIDEO_EXTS = {".avi", ".m4v", ".mkv", ".mov", ".wmv", ".webm", ".mp4"};

// An unknown name gives the first style, so the caller always has a valid reference into STYLES.
const Style &find_style(const QString &name)
{
    for (const Style &s : STYLES)
        if (s.name == name)
            return s;
    return STYLES.front();
}

// Null for an unknown name; _ass_document then keeps the style's own text colour.
const Colour *find_colour(const QString &name)
{
    for (const Colour &c : COLORS)
        if (c.name == name)
            return &c;
    return nullptr;
}

int alignment_of(const QString &position)
{
    for (const auto &p : POSITIONS)
        if (p.first == position)
            return p.second;
    return 2;
}

double size_fraction(const QString &name)
{
    for (const SizePreset &p : SIZE_PRESETS)
        if (p.name == name)
            return p.fraction;
    // The same fraction as "Médio", for names that match no preset.
    return 0.06;
}

QString output_dir()
{
    return QString::fromStdString((paths::documents_dir() / "Kortavo" / "Legendados").string());
}

// Merges the given families with the common fonts into a sorted list without duplicates, leaving
// out names that end in a weight, slant or width word.
QStringList _fonts_from(const QStringList &families)
{
    static const QStringList variants = {"bold",     "italic", "negrito", "itálico", "italico",   "light",
                                         "semibold", "medium", "black",   "thin",    "condensed", "narrow"};
    // The common fonts go in unfiltered and whether or not they are installed, which is how "Arial
    // Black" stays although "black" is a rejected ending.
    std::set<QString> names(COMMON_FONTS.begin(), COMMON_FONTS.end());
    for (const QString &family : families) {
        QString name = family;
        // Registry-style names carry the format in parentheses ("Arial (TrueType)").
        const int paren = name.lastIndexOf('(');
        if (paren >= 0)
            name.truncate(paren);
        name = name.trimmed();
        if (name.isEmpty())
            continue;
        const QString lower = name.toLower();
        // A plain suffix test on the lower-case name: "DejaVu Sans Condensed" is dropped, while a
        // variant word in the middle of a name does not count.
        if (std::any_of(variants.begin(), variants.end(), [&](const QString &v) { return lower.endsWith(v); }))
            continue;
        names.insert(name);
    }
    // std::set<QString> orders by UTF-16 code units: upper case first.
    return QStringList(names.begin(), names.end());
}

QStringList list_fonts()
{
    // Qt's font database is fontconfig's list here; it needs the interface's
    // application object, which a command-line run does not have.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return _fonts_from({});
    return _fonts_from(QFontDatabase::families());
}

// Formats seconds as H:MM:SS.cc by way of whole hundredths: 3661.5 s is 366150 hundredths, giving
// "1:01:01.50". Negative times become zero.
QString _ass_time(double seconds)
{
    // A hair over the value, so 1.15 s (114.999... hundredths in binary) is
    // not truncated to 1.14.
    const qint64 cs = static_cast<qint64>(std::floor(std::max(0.0, seconds) * 100.0 + 1e-6));
    return QString("%1:%2:%3.%4")
        .arg(cs / 360000)
        .arg((cs / 6000) % 60, 2, 10, QChar('0'))
        .arg((cs / 100) % 60, 2, 10, QChar('0'))
        .arg(cs % 100, 2, 10, QChar('0'));
}

// Makes spoken text literal for libass, where braces open an override block and a backslash starts
// a code. Run it before any "\N" is added, or the break would be neutralised too.
QString _escape_ass_text(const QString &text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (c == '\\') {
            // libass has no escape for a backslash; a word joiner after it
            // (drawn as nothing) keeps "\N", "\n" and "\h" from being read as
            // codes.
            out += c;
            out += QChar(0x2060);
        } else if (c == '{' || c == '}') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

// Puts at most one break into a text longer than 42 UTF-16 units, after the word that reaches the
// middle. Eight five-letter words make 47 units, half is 23.5, and the running count 6, 12, 18, 24
// stops after four words, giving two lines of four. Runs of whitespace, line feeds included,
// become single spaces on this path; shorter texts come back unchanged.
QString _split_long(const QString &text)
{
    constexpr int LIMIT = 42;
    if (text.size() <= LIMIT)
        return text;
    static const QRegularExpression space(R"(\s+)");
    const QStringList words = text.split(space, Qt::SkipEmptyParts);
    const double half = text.size() / 2.0;
    int count = 0;
    qsizetype taken = 0;
    while (taken < words.size()) {
        count += static_cast<int>(words[taken].size()) + 1;
        ++taken;
        if (count >= half)
            break;
    }
    return words.mid(0, taken).join(' ') + "\\N" + words.mid(taken).join(' ');
}

// Builds everything up to the first event. The style values are joined by position, so they must
// match the 23 names of the Format line in number and order.
QString _ass_header(int play_w, int play_h, bool scaled_border, const QStringList &style_values)
{
    QStringList lines = {"[Script Info]", "ScriptType: v4.00+", "PlayResX: " + QString::number(play_w),
                         "PlayResY: " + QString::number(play_h), "WrapStyle: 0"};
    // Outline and shadow widths are then measured in script units, like the font, and scale with
    // the picture.
    if (scaled_border)
        lines << "ScaledBorderAndShadow: yes";
    lines << QString() << "[V4+ Styles]"
          << "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
             "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
             "Alignment, MarginL, MarginR, MarginV, Encoding"
          << "Style: " + style_values.join(',') << QString() << "[Events]"
          << "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text";
    return lines.join("\r\n") + "\r\n";
}

// The text is the last field, so commas in it do no harm. The three zero margins mean that those
// of the style apply.
QString _dialogue(double start, double end, const QString &style, const QString &text)
{
    return "Dialogue: 0," + _ass_time(start) + "," + _ass_time(end) + "," + style + ",,0,0,0,," + text;
}

// Builds the whole script in memory: one style named "Leg", then one event for each segment that
// has text. The style name must be the same here and in the events.
QByteArray _ass_document(const QVector<Segment> &segments, const AssOptions &options)
{
    const Style &style = find_style(options.style);
    const Colour *colour = options.color ? find_colour(*options.color) : nullptr;
    // Script units, with the fraction cut to a whole number: 1920 × 0.06 = 115.2 gives 115. A very
    // low picture, such as 144 lines at 0.06, would give 8 and is raised to 12.
    const int font_size = std::max(12, static_cast<int>(options.play_h * options.font_size_pct));
    const int margin_v = static_cast<int>(options.play_h * 0.06);
    const QStringList values = {"Leg",
                                options.font,
                                QString::number(font_size),
                                colour ? colour->ass : style.primary,
                                "&H000000FF",
                                style.outline_colour,
                                style.back_colour,
                                QString::number(style.bold),
                                "0",
                                "0",
                                "0",
                                "100",
                                "100",
                                "0",
                                "0",
                                QString::number(style.border_style),
                                QString::number(style.outline),
                                QString::number(style.shadow),
                                QString::number(alignment_of(options.position)),
                                "80",
                                "80",
                                QString::number(margin_v),
                                "1"};
    QString out = _ass_header(options.play_w, options.play_h, true, values);
    for (const Segment &segment : segments) {
        QString text = segment.text.trimmed();
        if (text.isEmpty())
            continue;
        // Upper-casing can lengthen a text ("ß" becomes "SS"), so it comes before the length is
        // measured for the split.
        if (options.uppercase)
            text = text.toUpper();
        text = _split_long(_escape_ass_text(text));
        // Only texts short enough to skip the split can still hold line breaks. The pair goes
        // first, otherwise one CR LF would turn into two breaks.
        text.replace("\r\n", "\\N");
        text.replace('\n', "\\N");
        text.replace('\r', "\\N");
        // Every subtitle stays at least 0.3 s, however short its segment.
        out += _dialogue(segment.start, std::max(segment.end, segment.start + 0.3), "Leg", text) + "\r\n";
    }
    return out.toUtf8();
}

// Replaces whatever is at the path; a file that cannot be opened and a short write both throw with
// the system's reason.
void write_ass(const QVector<Segment> &segments, const QString &path, const AssOptions &options)
{
    const QByteArray data = _ass_document(segments, options);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        throw KortavoError("Não foi possível gravar as legendas em " + path + ": " + file.errorString());
}

// Best effort: without FFmpeg, without a readable report or size, or on an exception, the answer
// is 1920 × 1080 and not an error, so the subtitles can still be laid out.
QSize _video_size(const QString &path)
{
    const QSize fallback(1920, 1080);
    const QString exe = converter::get_ffmpeg_exe();
    if (exe.isEmpty())
        return fallback;
    // Declared outside the try block so that the temporary copy can still be removed after an
    // exception.
    QString copy;
    QSize size = fallback;
    try {
        const auto safe = converter::_to_ascii_safe_path(path);
        copy = safe.second;
        if (const auto report = converter::_read_report(exe, safe.first))
            size = frame_extractor::_parse_size(*report).value_or(fallback);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[subtitler] size of %s: %s\n", path.toUtf8().constData(), e.what());
    }
    converter::_remove_temp(copy);
    return size;
}

// Escapes a path for the two parsers it passes through. A colon becomes "\:" for the option and
// then "\\:" for the graph; a single backslash ends up as four.
QString _filter_path(const QString &path)
{
    // First the option value: its own quoting and the ':' between options.
    QString value = path;
    // The backslash is replaced first; later it would double the ones added for quotes and colons.
    value.replace('\\', "\\\\").replace('\'', "\\'").replace(':', "\\:");
    // Then the filter graph, which reads ' [ ] , ; and backslashes again.
    QString graph;
    for (const QChar c : value) {
        if (QStringLiteral("\\'[],;").contains(c))
            graph += '\\';
        graph += c;
    }
    return graph;
}

// Renders the script into the picture and returns the output path, replacing an existing file of
// that name only once the new video is complete. Throws on failure and on cancellation.
QString burn(const QString &video, const QString &ass_path, const QString &output,
             const std::function<void(const QString &)> &on_status)
{
    const QString exe = converter::require_ffmpeg();
    const auto safe = converter::_to_ascii_safe_path(video);
    // The filter reads a copy of our own, so the user's folder names never
    // reach the filter parser.
    const QString temp_ass = QDir::tempPath() + "/leg_" + converter::_uuid_hex() + ".ass";
    // Declared before the copy is made, so the destructor removes both temporary files on each way
    // out, a failed copy or a thrown cancellation included.
    struct Cleanup {
        QString a, b;
        ~Cleanup()
        {
            converter::_remove_temp(a);
            converter::_remove_temp(b);
        }
    } cleanup{temp_ass, safe.second};
    if (!QFile::copy(ass_path, temp_ass))
        throw KortavoError("Falha ao gravar legendas: não foi possível copiar " + ass_path + ".");

    // The sound is copied when MP4 can hold it; the report also tells a file
    // FFmpeg cannot read at all, which then fails below with its own words.
    const QString report = converter::_read_report(exe, safe.first).value_or(QString());
    // Stops a job cancelled while the report was being read, before the long encode starts.
    job::current().throw_if_cancelled();
    if (on_status)
        on_status("Gravando legendas no vídeo...");

    // FFmpeg writes beside the result under a short hidden name, renamed once
    // complete: a failed or cancelled burn never leaves half a video under the
    // name the user will look for.
    const QString partial = QFileInfo(output).absolutePath() + "/.kortavo-" + converter::_uuid_hex().left(12) + ".part";
    struct PartialCleanup {
        QString path;
        ~PartialCleanup() { converter::_remove_temp(path); }
    } partial_cleanup{partial};

    process_runner::Options o;
    o.program = exe;
    // The picture has to be encoded again because the filter changes it. "-f mp4" is needed since
    // FFmpeg cannot tell the format from the ".part" ending.
    o.args = QStringList{"-y", "-i", safe.first, "-vf", "subtitles=filename=" + _filter_path(temp_ass)}
             + converter::_mp4_audio_args(report)
             + QStringList{"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-f", "mp4", partial};
    const auto r = process_runner::run(o);
    // Tested before the exit code, so that a stopped FFmpeg is reported as a cancellation and not
    // as a failed burn.
    if (r.cancelled)
        throw JobCancelled();
    // A zero exit code is not enough: a missing or empty result has size 0 and counts as a failure
    // too.
    if (r.exit_code != 0 || QFileInfo(partial).size() <= 0) {
        std::fprintf(stderr, "[subtitler] ffmpeg exit %d: %s\n", r.exit_code, r.stderr_tail.toUtf8().constData());
        throw KortavoError("Falha ao gravar legendas: " + r.stderr_tail.right(300).trimmed());
    }
    std::error_code ec;
    // The error_code form does not throw on a failed rename, which leaves room for a message
    // naming the folder; the partial file is then removed on the way out.
    std::filesystem::rename(partial.toStdString(), output.toStdString(), ec);
    if (ec) {
        std::fprintf(stderr, "[subtitler] rename to %s: %s\n", output.toUtf8().constData(), ec.message().c_str());
        throw KortavoError("Não foi possível salvar o vídeo legendado em " + QFileInfo(output).absolutePath() + ".");
    }
    return output;
}

} // namespace subtitler

Subtitler::Subtitler() = default;

// The job uses this object's members, so it must have ended before they are destroyed. Cancelling
// first keeps the wait from lasting a whole transcription and encode.
Subtitler::~Subtitler()
{
    runner_.cancel();
    runner_.wait();
}

void Subtitler::cancel()
{
    runner_.cancel();
}

void Subtitler::wait()
{
    runner_.wait();
}

void Subtitler::run(const QString &video, const subtitler::AssOptions &options, Callbacks callbacks,
                    const QString &output_dir, const QString &model_size)
{
    // Everything is captured by value because the job can outlive this call and its arguments. The
    // token goes unused; burn asks job::current() instead.
    runner_.start(
        [this, video, options, callbacks, output_dir, model_size](const CancelToken &) {
            _run(video, options, callbacks, output_dir, model_size);
        },
        callbacks.on_error);
}

// The job itself. The options are a private copy, since the frame size is filled in here. Results
// are only noted inside the try block, and one callback is chosen after it.
void Subtitler::_run(const QString &video, subtitler::AssOptions options, const Callbacks &cb,
                     const QString &output_dir, const QString &model_size)
{
    QString error;
    QString output;
    try {
        const QString input = QFileInfo(video).absoluteFilePath();
        if (cb.on_status)
            cb.on_status("Transcrevendo o áudio (Whisper)...");
        const auto result = transcriber_.transcribe_local(input, model_size, std::nullopt, false, {});
        // A video without recognised words stops here, before a folder or file is created.
        const bool any_speech = std::any_of(result.segments.begin(), result.segments.end(),
                                            [](const subtitler::Segment &s) { return !s.text.isEmpty(); });
        if (!any_speech)
            throw KortavoError("Não consegui captar fala no vídeo.");

        const QSize size = subtitler::_video_size(input);
        // With the script's resolution equal to the frame's, one script unit is one pixel of the
        // video.
        options.play_w = size.width();
        options.play_h = size.height();
        // An empty argument selects the default folder under the documents.
        const QString dir = output_dir.isEmpty() ? subtitler::output_dir() : output_dir;
        if (!QDir().mkpath(dir))
            throw KortavoError("Não foi possível criar a pasta " + dir + ".");
        // The script is ours alone (a unique name in the temporary folder), so
        // two burns into the same folder never share it, and it goes in every case.
        const QString ass = QDir::tempPath() + "/leg_src_" + converter::_uuid_hex() + ".ass";
        struct AssCleanup {
            QString path;
            ~AssCleanup() { converter::_remove_temp(path); }
        } ass_cleanup{ass};
        subtitler::write_ass(result.segments, ass, options);
        // completeBaseName drops only the last extension: "aula.parte1.mkv" gives a name starting
        // with "aula.parte1_legendado_".
        output = dir + "/" + QFileInfo(input).completeBaseName() + "_legendado_"
                 + QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss") + ".mp4";
        subtitler::burn(input, ass, output, cb.on_status);
        // Reached only after burn has renamed the finished file, so the history never lists a
        // failed run.
        history::add("Legendar Vídeo", output, QFileInfo(input).fileName());
        status_bus::publish("Vídeo legendado com sucesso", status_bus::GREEN);
    } catch (const KortavoError &e) {
        error = e.text();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[subtitler] %s\n", e.what());
        error = job::error_message(e);
    }
    // Outside the try block, so an exception from a callback is not caught by the handlers above
    // and taken for a failed burn.
    if (!error.isEmpty()) {
        if (cb.on_error)
            cb.on_error(error);
        return;
    }
    if (cb.on_done)
        cb.on_done(output);
}
