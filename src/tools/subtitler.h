#pragma once

#include <QSize>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>
#include <vector>

#include "tools/job_runner.h"
#include "tools/transcriber.h"

// "Legendar Vídeo": the subtitle styles, the installed fonts, the ASS writer,
// the picture-size probe and the burner that draws an ASS file into a new
// H.264 video with FFmpeg (libass). The automatic cuts write their captions
// with the same layout through the helpers below.
namespace subtitler {

using Segment = Transcriber::Segment;

struct Style {
    QString name;
    QString primary;
    QString outline_colour;
    int outline;
    int shadow;
    QString back_colour;
    int border_style; // 1 outline and shadow, 3 an opaque box in the back colour
    int bold;         // -1 on, 0 off
};
// In the order of the screen's drop-down; the first is the fallback.
extern const std::vector<Style> STYLES;
const Style &find_style(const QString &name);

struct Colour {
    QString name;
    QString ass;     // &HAABBGGRR
    QString preview; // #RRGGBB, for the screen's mock-up
};
extern const std::vector<Colour> COLORS;
// The entry of a colour name, or null.
const Colour *find_colour(const QString &name);

// Position name → ASS alignment (numeric-keypad layout); others give 2.
extern const QVector<QPair<QString, int>> POSITIONS;
int alignment_of(const QString &position);

struct SizePreset {
    QString name;
    double fraction; // of the picture height
};
extern const std::vector<SizePreset> SIZE_PRESETS;
// The fraction of a preset name; "Médio" for an unknown one.
double size_fraction(const QString &name);

// Always offered, whatever the system has installed.
extern const QStringList COMMON_FONTS;
// Extensions a dropped video may have (lower case, with the dot).
extern const QStringList VIDEO_EXTS;

// Documents/Kortavo/Legendados (not created here).
QString output_dir();

// The font names to offer: COMMON_FONTS plus the installed families (Qt's
// font database, fontconfig's list; only with a QGuiApplication) whose names
// are not a weight or width variant, without duplicates, sorted by character
// code.
QStringList list_fonts();
// The filter of list_fonts over a list of family names (tests feed it).
QStringList _fonts_from(const QStringList &families);

struct AssOptions {
    QString font = "Arial";
    double font_size_pct = 0.06;
    QString position = "Embaixo";
    QString style = "Clássico (branco c/ borda)";
    std::optional<QString> color; // a COLORS name; none keeps the style's colour
    bool uppercase = false;
    int play_w = 1920;
    int play_h = 1080;
};

// H:MM:SS.CC, hundredths truncated.
QString _ass_time(double seconds);
// Text that libass draws as written: "{" and "}" would open and close
// override blocks, and a backslash before N, n or h would be a line break or
// a hard space.
QString _escape_ass_text(const QString &text);
// A text over 42 characters becomes two lines joined by "\N", split near the
// middle at a word boundary.
QString _split_long(const QString &text);
// The whole subtitle file (CR LF line ends).
QByteArray _ass_document(const QVector<Segment> &segments, const AssOptions &options);
// Writes _ass_document as UTF-8 without a byte-order mark. Throws KortavoError.
void write_ass(const QVector<Segment> &segments, const QString &path, const AssOptions &options = {});
// The [Script Info] and [V4+ Styles] sections with one style line (no
// "ScaledBorderAndShadow" line when `scaled_border` is off), then the
// [Events] header: what a caption file starts with. Lines end in CR LF.
QString _ass_header(int play_w, int play_h, bool scaled_border, const QStringList &style_values);
// One Dialogue line (without the line end).
QString _dialogue(double start, double end, const QString &style, const QString &text);

// The picture size FFmpeg reports, or 1920 × 1080 when it cannot be read.
QSize _video_size(const QString &path);

// A path written so that FFmpeg's filter parser hands it to the subtitles
// filter unchanged: escaped once for the option value and once for the
// filter graph.
QString _filter_path(const QString &path);

// Burns the subtitle file into a new H.264 video on the calling thread (it
// stops when the job running on this thread is cancelled) and gives the
// output path. Throws KortavoError with "Falha ao gravar legendas: " and the
// tail of FFmpeg's report.
QString burn(const QString &video, const QString &ass_path, const QString &output,
             const std::function<void(const QString &)> &on_status = {});

} // namespace subtitler

// The job of the "Legendar Vídeo" screen and of `kortavo-cli subtitle`:
// transcribe with the local engine, lay the subtitles out for the picture,
// burn them in, record the result in the history.
class Subtitler {
public:
    struct Callbacks {
        std::function<void(const QString &message)> on_status;
        std::function<void(const QString &output)> on_done;
        std::function<void(const QString &message)> on_error;
    };

    Subtitler();
    ~Subtitler();
    Subtitler(const Subtitler &) = delete;
    Subtitler &operator=(const Subtitler &) = delete;

    // Starts the job on a worker thread and returns at once; exactly one of
    // on_done / on_error ends it ("Operação cancelada." when cancelled).
    // An empty output folder means subtitler::output_dir().
    void run(const QString &video, const subtitler::AssOptions &options, Callbacks callbacks,
             const QString &output_dir = {}, const QString &model_size = "small");

    void cancel();
    void wait();

private:
    void _run(const QString &video, subtitler::AssOptions options, const Callbacks &cb, const QString &output_dir,
              const QString &model_size);

    Transcriber transcriber_; // keeps the loaded model between jobs
    JobRunner runner_;        // last: its jobs end before anything else goes
};
