#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

#include "tools/job_runner.h"
#include "tools/transcriber.h"

// "Cortes Automáticos": one long spoken video becomes a few short clips. The
// speech is transcribed with word timings, the best moments are chosen by
// Gemini (or locally, without a key or credit), each is cut with FFmpeg,
// optionally cropped to 9:16, with big upper-case captions of up to four
// words burnt in.
namespace auto_cuts {

using Segment = Transcriber::Segment;
using Word = Transcriber::Word;

inline constexpr const char *PROVIDER_WHISPER = Transcriber::PROVIDER_WHISPER;
inline constexpr const char *PROVIDER_GEMINI = Transcriber::PROVIDER_GEMINI;

// The transcript sent for the choice of moments is cut to this many characters.
inline constexpr int TRANSCRIPT_CAP = 120000;

struct Highlight {
    double inicio = 0;
    double fim = 0;
    QString titulo;
    QString motivo;
};

struct Clip {
    QString path;
    QString titulo;
    QString motivo;
    double inicio = 0;
    double fim = 0;
};

extern const char *const GEMINI_TRANSCRIBE_TS_PROMPT;
QString highlights_prompt(int n_cuts, int min_dur, int max_dur, const QString &transcript);

// At most 40 characters of letters, digits, underscores, spaces and hyphens,
// spaces joined by "_"; "corte" when nothing is left.
QString _slug(const QString &title);
// "corte_01_<slug>.mp4".
QString _clip_name(int number, const QString &title);
// "Cortes - <stem>" beside the video.
QString _default_output_dir(const QString &video);

// One "[12.5 - 18.2] text" line per segment, cut to TRANSCRIPT_CAP characters.
QString _transcript_text(const QVector<Segment> &segments);
// The segments of a "[start - end] text" answer, each with its words given
// equal shares of its time.
QVector<Segment> _parse_timestamped(const QString &answer);
// The highlights of the model's answer (a JSON array, fenced or not).
// Throws KortavoError when the answer is no JSON.
QVector<Highlight> _parse_highlights(const QString &answer);
// The choice of moments without AI: one clip per equal region of the talk,
// growing segment by segment towards the middle of the allowed durations.
QVector<Highlight> _find_highlights_local(const QVector<Segment> &segments, int n_cuts, double min_dur,
                                          double max_dur);
// Highlights held to the video's length (when known): a moment that ends past
// the end is cut short, one that starts past it (or keeps less than half a
// second) is dropped.
QVector<Highlight> _clamp_to(const QVector<Highlight> &highlights, std::optional<double> duration);

// The caption file of a clip: groups of four words in big upper case.
// `words` are already shifted to the clip's time.
QByteArray _caption_document(const QVector<Word> &words, bool vertical, const QString &size);
// The words that belong to a clip (with 0.2 s of slack at each end), shifted
// so the clip starts at 0.
QVector<Word> _clip_words(const QVector<Word> &words, double start, double end);
// The -vf filters of a clip, in order.
QStringList _clip_filters(bool vertical, bool captions);

// Cuts one clip onto `output` on the calling thread (it stops when the job
// running on this thread is cancelled). Throws KortavoError with "ffmpeg
// falhou: " and the tail of FFmpeg's report, or when the result holds no
// picture.
void _cut_clip(const QString &video, const Highlight &h, const std::optional<QVector<Word>> &words, bool vertical,
               const QString &subtitle_size, const QString &output);

} // namespace auto_cuts

class AutoCuts {
public:
    struct Options {
        QString api_key;
        int n_cuts = 3;
        int min_dur = 30;
        int max_dur = 90;
        bool subtitles = true;
        bool vertical = false;
        QString subtitle_size = "médio";
        QString whisper_model = "small";
        QString provider = auto_cuts::PROVIDER_WHISPER;
        QString output_dir; // empty: "Cortes - <stem>" beside the video
    };

    struct Callbacks {
        std::function<void(const QString &message)> on_progress;
        std::function<void(const auto_cuts::Clip &clip, int number, int total)> on_clip_done;
        std::function<void(const QVector<auto_cuts::Clip> &clips, const QString &output_dir)> on_done;
        std::function<void(const QString &message)> on_error;
    };

    AutoCuts();
    ~AutoCuts();
    AutoCuts(const AutoCuts &) = delete;
    AutoCuts &operator=(const AutoCuts &) = delete;

    // Starts the job on a worker thread and returns at once. Exactly one of
    // on_done / on_error ends it; a cancelled job ends with "Cancelado.", and
    // the clips finished before stay.
    void process(const QString &video, const Options &options, Callbacks callbacks);

    // Stops the job at once: the FFmpeg run, engine host or Gemini request
    // under way is stopped too.
    void cancel();
    void wait();
    bool busy() const;

private:
    void _run(const QString &video, const Options &options, const Callbacks &cb);
    QVector<auto_cuts::Segment> _transcribe(const QString &video, const Options &options, const Callbacks &cb);
    QVector<auto_cuts::Segment> _transcribe_gemini(const QString &video, const QString &key, const Callbacks &cb);
    QVector<auto_cuts::Highlight> _find_highlights(const QVector<auto_cuts::Segment> &segments,
                                                   const Options &options, const Callbacks &cb);

    Transcriber transcriber_; // keeps the loaded Whisper model between jobs
    JobRunner runner_;        // last: its jobs end before anything else goes
};
