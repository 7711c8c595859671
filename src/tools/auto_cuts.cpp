/*
 * Runs a job in three stages on one worker thread: speech becomes timed segments, segments become
 * highlights, and each highlight becomes one file. The free functions do the parsing, choosing and
 * caption layout without touching job state, while the AutoCuts methods add the network calls, the
 * progress messages and the fallbacks. Times stay in seconds of the source video until _clip_words
 * shifts them to the clip. Highlights must pass through _clamp_to before cutting, because neither
 * way of choosing them knows the real length. Errors travel as exceptions up to _run, which turns
 * them into a single final callback.
 */
#include "tools/auto_cuts.h"

#include "tools/converter.h"
#include "tools/error.h"
#include "tools/gemini_client.h"
#include "tools/gemini_service.h"
#include "tools/process_runner.h"
#include "tools/subtitler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace auto_cuts {

// The line format asked for here is the one _parse_timestamped matches, and a line in another
// shape is dropped there without notice. Change the two together.
const char *const GEMINI_TRANSCRIBE_TS_PROMPT =
    "Transcreva este áudio em PORTUGUÊS BRASILEIRO com timestamps.\n"
    "\n"
    "REGRAS:\n"
    "- Uma frase por linha, no formato exato: [inicio - fim] texto\n"
    "- inicio e fim em segundos com 1 casa decimal (ex: [12.5 - 18.2] Olá pessoal)\n"
    "- Timestamps devem ser PRECISOS e cobrir o áudio inteiro\n"
    "- Não adicione comentários, só as linhas da transcrição\n"
    "\n"
    "Exemplo de saída:\n"
    "[0.0 - 4.2] Olá pessoal, sejam bem-vindos ao canal.\n"
    "[4.5 - 9.8] Hoje vamos falar sobre um assunto muito importante.\n";

// The four JSON keys named in the format are the ones _parse_highlights looks up, so renaming one
// here without the other loses that value. The limits on duration and overlap are only requests to
// the model.
QString highlights_prompt(int n_cuts, int min_dur, int max_dur, const QString &transcript)
{
    QString p = "Você é um editor de vídeos virais (TikTok/Reels/Shorts).\n"
                "\n"
                "Abaixo está a transcrição de um vídeo com timestamps em segundos.\n"
                "Escolha os {n_cuts} MELHORES trechos para virar cortes virais.\n"
                "\n"
                "Critérios de um bom corte:\n"
                "- Começa com gancho (frase que prende atenção)\n"
                "- Tem ideia completa (começo, meio e fim — não corta no meio de um raciocínio)\n"
                "- Momentos de emoção, polêmica, dica valiosa, história ou humor\n"
                "- Duração entre {min_dur} e {max_dur} segundos\n"
                "\n"
                "REGRAS DE RESPOSTA:\n"
                "- Responda APENAS com JSON válido, sem comentários nem markdown\n"
                "- Use os timestamps reais da transcrição (ajuste início/fim pra fronteiras de frases)\n"
                "- Os cortes NÃO podem se sobrepor\n"
                "- Formato:\n"
                "[\n"
                "  {\"inicio\": 12.5, \"fim\": 58.2, \"titulo\": \"titulo curto chamativo\", \"motivo\": \"por que esse "
                "trecho é bom\"},\n"
                "  ...\n"
                "]\n"
                "\n"
                "Transcrição:\n"
                "{transcript}\n";
    // The transcript goes in last, so braces in the speech are never taken
    // for a placeholder.
    p.replace("{n_cuts}", QString::number(n_cuts));
    p.replace("{min_dur}", QString::number(min_dur));
    p.replace("{max_dur}", QString::number(max_dur));
    p.replace("{transcript}", transcript);
    return p;
}

// The letter test is Unicode-wide, so accents survive, while slashes, dots, colons and quotes go.
// A title therefore cannot add a folder level or an extension to the file name: "Olá, mundo: 3
// dicas!" gives "Olá_mundo_3_dicas".
QString _slug(const QString &title)
{
    QString kept;
    for (const QChar c : title)
        if (c.isLetterOrNumber() || c == '_' || c.isSpace() || c == '-')
            kept += c;
    static const QRegularExpression spaces(R"(\s+)");
    // Trimming comes before the replacement so outer spaces do not turn into underscores. The cut
    // to 40 comes last and counts the joined text, so it can fall inside a word.
    QString slug = kept.trimmed().replace(spaces, "_").left(40);
    return slug.isEmpty() ? QStringLiteral("corte") : slug;
}

QString _clip_name(int number, const QString &title)
{
    // The number is padded to two digits, so names sort in clip order up to 99. It also keeps two
    // clips of one job apart when their titles give the same slug.
    return QString("corte_%1_%2.mp4").arg(number, 2, 10, QChar('0')).arg(_slug(title));
}

QString _default_output_dir(const QString &video)
{
    const QFileInfo info(video);
    // completeBaseName drops only the last suffix: "aula.parte1.mp4" gives "Cortes - aula.parte1".
    return info.absolutePath() + "/Cortes - " + info.completeBaseName();
}

QString _transcript_text(const QVector<Segment> &segments)
{
    QStringList lines;
    for (const Segment &s : segments)
        lines << "[" + QString::number(s.start, 'f', 1) + " - " + QString::number(s.end, 'f', 1) + "] " + s.text;
    // The cut counts characters, not lines, so the last line may end halfway. Speech past the cap
    // is not shown to the model, which then has no basis for choosing moments there.
    return lines.join('\n').left(TRANSCRIPT_CAP);
}

QVector<Segment> _parse_timestamped(const QString &answer)
{
    // The bracket must open the line, and times are plain seconds with an optional dot part. "[4 -
    // 9.8] texto" matches, while "[1:04 - 1:09] texto" and "[4,5 - 9,8] texto" do not and are
    // skipped.
    static const QRegularExpression line_re(R"(^\[\s*(\d+(?:\.\d+)?)\s*-\s*(\d+(?:\.\d+)?)\s*\]\s*(.+))");
    static const QRegularExpression space(R"(\s+)");
    QVector<Segment> segments;
    for (const QString &raw : answer.split('\n')) {
        const auto m = line_re.match(raw.trimmed());
        if (!m.hasMatch())
            continue;
        const double start = m.captured(1).toDouble();
        const double end = m.captured(2).toDouble();
        const QString text = m.captured(3).trimmed();
        // A span of zero or negative length would give its words no time or backward times, so the
        // whole line is left out.
        if (end <= start || text.isEmpty())
            continue;
        Segment s{start, end, text};
        const QStringList words = text.split(space, Qt::SkipEmptyParts);
        // Trimmed text that is not empty holds at least one word, so the divisor is never zero.
        // For "[4.0 - 6.0] um dois três quatro" the share is 0.5 s, and "dois" runs from 4.5 to
        // 5.0.
        const double share = (end - start) / words.size();
        for (qsizetype j = 0; j < words.size(); ++j)
            s.words.push_back({start + j * share, start + (j + 1) * share, words[j]});
        segments.push_back(s);
    }
    return segments;
}

namespace {

// Accepts a time written as a number or as a quoted number, since a model may answer either way.
// "12.5" in quotes is read, but "12.5s" fails the conversion and gives no value.
std::optional<double> number_of(const QJsonValue &v)
{
    if (v.isDouble())
        return v.toDouble();
    if (v.isString()) {
        bool ok = false;
        const double d = v.toString().trimmed().toDouble(&ok);
        if (ok)
            return d;
    }
    return std::nullopt;
}

// Keeps a title that came back as another plain type, so 10 becomes "10". Null, a missing key, an
// array or an object takes the fallback.
QString text_of(const QJsonValue &v, const QString &fallback)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toDouble());
    if (v.isBool())
        return v.toBool() ? "True" : "False";
    return fallback;
}

} // namespace

QVector<Highlight> _parse_highlights(const QString &answer)
{
    static const QRegularExpression lead(R"(^```(?:json)?\s*)");
    static const QRegularExpression trail(R"(\s*```$)");
    QString body = answer.trimmed();
    // Only a code fence at the very start or end is removed. Prose around the array stays in and
    // makes the JSON parse fail.
    body.remove(lead);
    body.remove(trail);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        std::fprintf(stderr, "[auto_cuts] answer is no JSON (%s): %s\n", error.errorString().toUtf8().constData(),
                     body.left(300).toUtf8().constData());
        throw KortavoError("A IA não respondeu com um JSON válido (erro no caractere "
                           + QString::number(error.offset) + ").");
    }
    QVector<Highlight> out;
    // Valid JSON that is not an array yields an empty list here rather than an error, and _run
    // then reports that no moment was found. An item that is not an object becomes an empty one
    // and falls out at the missing times.
    for (const QJsonValue &item : doc.array()) {
        const QJsonObject o = item.toObject();
        const auto inicio = number_of(o.value("inicio"));
        const auto fim = number_of(o.value("fim"));
        // Only the order of the two times is checked at this point; the video's length is applied
        // later by _clamp_to.
        if (!inicio || !fim || *fim <= *inicio)
            continue;
        out.push_back({*inicio, *fim, text_of(o.value("titulo"), "corte"), text_of(o.value("motivo"), QString())});
    }
    return out;
}

// Splits the time up to the last segment's end into n_cuts regions and grows one clip from the
// first segment that starts in each. Segments must be in time order, because the last one gives
// the total and the search takes the first match. With 600 s, 3 cuts and limits of 30 and 90,
// regions begin at 0, 200 and 400 and the target is 60 s.
QVector<Highlight> _find_highlights_local(const QVector<Segment> &segments, int n_cuts, double min_dur,
                                          double max_dur)
{
    QVector<Highlight> out;
    if (segments.isEmpty() || n_cuts <= 0)
        return out;
    const double total = segments.back().end;
    const double region = total / n_cuts;
    const double target = (min_dur + max_dur) / 2.0;
    double last_end = 0;
    static const QRegularExpression space(R"(\s+)");
    for (int i = 0; i < n_cuts; ++i) {
        // A clip may run past its own region, so the next search begins no earlier than the last
        // clip's end. This keeps the clips from overlapping.
        const double search = std::max(i * region, last_end);
        const auto first = std::find_if(segments.begin(), segments.end(),
                                        [&](const Segment &s) { return s.start >= search; });
        // The search point does not move back, so when no segment starts after it, later regions
        // would find none either.
        if (first == segments.end())
            break;
        const double start = first->start;
        double end = start;
        QStringList texts;
        for (auto it = first; it != segments.end(); ++it) {
            // The upper limit is tested before the segment is taken, the target after. With target
            // 60 and limit 90, segments ending at 25, 50 and 72 s give a 72 s clip, but if the
            // third ended at 95 the clip would stop at 50.
            if (it->end - start > max_dur)
                break;
            end = it->end;
            texts << it->text;
            if (end - start >= target)
                break;
        }
        // Too little speech was gathered: with a minimum of 30, anything under 18 s is skipped, so
        // fewer than n_cuts clips can come back. A first segment longer than max_dur also ends
        // here, as nothing was added and the length is still 0.
        if (end - start < 0.6 * min_dur)
            continue;
        const QStringList words = texts.join(' ').split(space, Qt::SkipEmptyParts);
        // The first six spoken words serve as the title, which later feeds both the progress
        // message and the file name.
        const QString title = words.isEmpty() ? "corte " + QString::number(i + 1) : words.mid(0, 6).join(' ');
        out.push_back({start, end, title, "Seleção automática local (sem IA)"});
        last_end = end;
    }
    return out;
}

QVector<Highlight> _clamp_to(const QVector<Highlight> &highlights, std::optional<double> duration)
{
    // Without a known length there is nothing to clamp against, so the highlights pass unchanged.
    if (!duration || *duration <= 0)
        return highlights;
    QVector<Highlight> out;
    for (Highlight h : highlights) {
        h.inicio = std::clamp(h.inicio, 0.0, *duration);
        h.fim = std::clamp(h.fim, 0.0, *duration);
        // For a 100 s video, 95 to 120 becomes 95 to 100 and stays. A moment from 110 to 130
        // collapses to 100 to 100 and is dropped, as is 99.8 to 130 with only 0.2 s left.
        if (h.fim - h.inicio >= 0.5)
            out.push_back(h);
    }
    return out;
}

// Lays the captions out on a virtual canvas of 1080x1920 or 1920x1080, so sizes do not depend on
// the source resolution. The canvas has the shape that _clip_filters crops to when vertical is
// set, so both must get the same flag.
QByteArray _caption_document(const QVector<Word> &words, bool vertical, const QString &size)
{
    const int play_w = vertical ? 1080 : 1920;
    const int play_h = vertical ? 1920 : 1080;
    // Any size other than "pequeno" or "grande" counts as medium, including the default. Medium
    // gives a font of 115 on the vertical canvas (1920 * 0.06 = 115.2, truncated) and 64 on the
    // horizontal one.
    const double fraction = size == "pequeno" ? 0.045 : size == "grande" ? 0.075 : 0.06;
    const int font_size = static_cast<int>(play_h * fraction);
    const int margin_v = static_cast<int>(play_h * 0.18);
    // The values are positional and follow the field order of an ASS V4+ style line, so none may
    // be added, dropped or moved. Alignment "2" is bottom centre, which makes margin_v the
    // distance from the lower edge. The outline grows with the font: 115 / 14 gives 8.
    const QStringList style = {"Cap",
                               "Arial",
                               QString::number(font_size),
                               "&H00FFFFFF",
                               "&H00FFFFFF",
                               "&H00000000",
                               "&H80000000",
                               "-1",
                               "0",
                               "0",
                               "0",
                               "100",
                               "100",
                               "0",
                               "0",
                               "1",
                               QString::number(std::max(2, font_size / 14)),
                               "1",
                               "2",
                               "60",
                               "60",
                               QString::number(margin_v),
                               "1"};
    QString out = subtitler::_ass_header(play_w, play_h, false, style);
    // Ten words make groups of 4, 4 and 2. A group ignores segment borders, so it can join the end
    // of one sentence to the start of the next.
    for (qsizetype i = 0; i < words.size(); i += 4) {
        const auto group = words.mid(i, 4);
        QStringList texts;
        for (const Word &w : group)
            texts << w.text;
        // _clip_words lets a word begin slightly before the clip, which would be a negative
        // caption time.
        const double start = std::max(0.0, group.front().start);
        // Holds each caption on screen for at least 0.2 s, even when its words have almost no
        // duration.
        const double end = std::max(start + 0.2, group.back().end);
        // Upper-casing happens before escaping so it cannot alter anything the escape step
        // inserts.
        const QString text = subtitler::_escape_ass_text(texts.join(' ').trimmed().toUpper());
        out += subtitler::_dialogue(start, end, "Cap", text) + "\r\n";
    }
    return out.toUtf8();
}

// Both ends of a word must fit within the slack, so a word cut through by the border is left out.
// For a clip from 10 to 40, a word at 9.85 to 10.2 is kept as -0.15 to 0.2, while one at 9.7 to
// 10.1 is not.
QVector<Word> _clip_words(const QVector<Word> &words, double start, double end)
{
    QVector<Word> out;
    for (const Word &w : words)
        if (w.start >= start - 0.2 && w.end <= end + 0.2)
            out.push_back({w.start - start, w.end - start, w.text});
    return out;
}

QStringList _clip_filters(bool vertical, bool captions)
{
    QStringList filters;
    // The crop keeps the full height and, by FFmpeg's default, the centre. It comes before the
    // captions so they are drawn on the narrow picture and not trimmed with its sides.
    if (vertical)
        filters << "crop=ih*9/16:ih";
    if (captions)
        filters << "ass=subs.ass";
    return filters;
}

// Builds the clip as out.mp4 in a private folder and moves it to `output` only after FFmpeg
// succeeded and the result was found to hold a video stream. A failed or cancelled run thus leaves
// no half-written clip at the destination.
void _cut_clip(const QString &video, const Highlight &h, const std::optional<QVector<Word>> &words, bool vertical,
               const QString &subtitle_size, const QString &output)
{
    const QString exe = converter::require_ffmpeg();
    // A folder of its own: the caption file is found by a bare relative name,
    // so no path ever needs filter escaping.
    const QString folder = converter::_work_dir() + "/" + converter::_uuid_hex();
    if (!QDir().mkpath(folder))
        throw KortavoError("Não foi possível criar a pasta temporária " + folder + ".");
    // Cleanup is tied to scope because many paths out of this function are exceptions. The folder
    // goes last, after the `copy` guard declared further down.
    struct RemoveFolder {
        QString path;
        ~RemoveFolder() { QDir(path).removeRecursively(); }
    } cleanup{folder};

    bool captions = false;
    if (words) {
        const QVector<Word> kept = _clip_words(*words, h.inicio, h.fim);
        // With no words in the clip no caption file is written, so the filter must be left out too
        // or FFmpeg would fail to open it.
        if (!kept.isEmpty()) {
            // The file object ends with this block, which closes it and flushes the text before
            // FFmpeg reads it.
            QFile file(folder + "/subs.ass");
            const QByteArray doc = _caption_document(kept, vertical, subtitle_size);
            if (!file.open(QIODevice::WriteOnly) || file.write(doc) != doc.size())
                throw KortavoError("Não foi possível gravar as legendas do corte: " + file.errorString());
            captions = true;
        }
    }
    const auto safe = converter::_to_ascii_safe_path(QFileInfo(video).absoluteFilePath());
    struct RemoveCopy {
        QString path;
        ~RemoveCopy() { converter::_remove_temp(path); }
    } copy{safe.second};

    // -ss and -to stand before -i, so both are positions in the source and the output clock
    // restarts at 0. That is why the caption times were shifted by h.inicio.
    QStringList args = {"-y", "-ss", QString::number(h.inicio, 'f', 2), "-to", QString::number(h.fim, 'f', 2),
                        "-i", safe.first};
    const QStringList filters = _clip_filters(vertical, captions);
    if (!filters.isEmpty())
        args << "-vf" << filters.join(',');
    args << "-c:v" << "libx264" << "-preset" << "fast" << "-crf" << "21" << "-c:a" << "aac" << "-b:a" << "160k"
         << "out.mp4";
    process_runner::Options o;
    o.program = exe;
    o.args = args;
    // Both "subs.ass" and "out.mp4" are relative names and resolve only because FFmpeg runs in
    // this folder.
    o.workdir = folder;
    const auto r = process_runner::run(o);
    // Tested before the exit code, so a run stopped on purpose is not reported as an FFmpeg
    // failure.
    if (r.cancelled)
        throw JobCancelled();
    if (r.exit_code != 0) {
        std::fprintf(stderr, "[auto_cuts] ffmpeg exit %d: %s\n", r.exit_code, r.stderr_tail.toUtf8().constData());
        throw KortavoError("ffmpeg falhou: " + r.stderr_tail.right(400).trimmed());
    }
    // A moment outside the picture gives FFmpeg nothing to encode, and it may
    // still exit 0 with a file that holds no video.
    const QString made = folder + "/out.mp4";
    const QString report = QFileInfo::exists(made) ? converter::_read_report(exe, made).value_or(QString()) : QString();
    // A missing file gives an empty report and so ends in the same error as a file without a
    // picture.
    if (!report.contains(QRegularExpression(R"(Stream #\S+.*Video:)")))
        throw KortavoError("O corte \"" + h.titulo + "\" saiu sem imagem — o trecho de "
                           + QString::number(h.inicio, 'f', 1) + " a " + QString::number(h.fim, 'f', 1)
                           + " s existe no vídeo?");
    converter::_move_replace(made, output);
}

} // namespace auto_cuts

using namespace auto_cuts;

AutoCuts::AutoCuts() = default;

AutoCuts::~AutoCuts()
{
    // The job uses `this`, so it must have ended before the members go. Cancelling first keeps the
    // wait short.
    runner_.cancel();
    runner_.wait();
}

void AutoCuts::cancel()
{
    runner_.cancel();
}

void AutoCuts::wait()
{
    runner_.wait();
}

bool AutoCuts::busy() const
{
    return runner_.busy();
}

void AutoCuts::process(const QString &video, const Options &options, Callbacks callbacks)
{
    // The video path, options and callbacks are captured by value, since the caller's own may be
    // gone while the worker still runs.
    runner_.start([this, video, options, callbacks](const CancelToken &) { _run(video, options, callbacks); },
                  callbacks.on_error);
}

namespace {

const char *CANCELLED = "Cancelado.";

// Recognises an exhausted quota from the error's wording alone. A match makes _run fall back to
// Whisper after a failed Gemini transcription.
bool quota_text(const QString &text)
{
    const QString lower = text.toLower();
    return lower.contains("quota") || lower.contains("429") || lower.contains("resource_exhausted");
}

void say(const AutoCuts::Callbacks &cb, const QString &message)
{
    if (cb.on_progress)
        cb.on_progress(message);
}

} // namespace

QVector<Segment> AutoCuts::_transcribe(const QString &video, const Options &options, const Callbacks &cb)
{
    const QString size = options.whisper_model;
    // The transcriber's own loading lines, in this tool's words.
    auto progress = [&cb, size](const QString &message) {
        // Messages are recognised by how they begin, so this depends on the transcriber's exact
        // wording. Those matching neither prefix are not shown.
        if (message.startsWith("Carregando modelo '"))
            say(cb, "Carregando modelo Whisper '" + size + "'...");
        else if (message.startsWith("Baixando modelo"))
            say(cb, message);
    };
    QVector<Segment> kept;
    const CancelToken token = job::current();
    transcriber_.transcribe_local(video, size, QStringLiteral("pt"), true, progress,
                                  [&](const Segment &segment, double duration) {
                                      if (!segment.text.isEmpty())
                                          kept.push_back(segment);
                                      // Progress follows segments without text too, and a length
                                      // of zero is left out to avoid dividing by it. At 57 s of 60
                                      // the result is 95%; the cap of 99 also covers a segment
                                      // that ends past the stated duration.
                                      if (duration > 0 && !token.cancelled()) {
                                          const int pct = std::min(
                                              99, static_cast<int>(std::floor(100.0 * segment.end / duration)));
                                          say(cb, "1/3 — Transcrevendo... " + QString::number(pct) + "%");
                                      }
                                  });
    return kept;
}

// Sends only the sound: FFmpeg extracts a small audio file, which is uploaded and then named in
// the request beside the prompt. Guards remove the local files and the upload on the way out.
QVector<Segment> AutoCuts::_transcribe_gemini(const QString &video, const QString &key, const Callbacks &cb)
{
    say(cb, "1/3 — Extraindo áudio do vídeo...");
    const QString exe = converter::require_ffmpeg();
    const QString audio = converter::_work_dir() + "/cuts_" + converter::_uuid_hex() + ".m4a";
    struct RemoveAudio {
        QString path;
        ~RemoveAudio() { converter::_remove_temp(path); }
    } cleanup{audio};
    const auto safe = converter::_to_ascii_safe_path(QFileInfo(video).absoluteFilePath());
    struct RemoveCopy {
        QString path;
        ~RemoveCopy() { converter::_remove_temp(path); }
    } copy{safe.second};
    process_runner::Options o;
    o.program = exe;
    o.args = {"-y", "-i", safe.first, "-vn", "-c:a", "aac", "-b:a", "96k", audio};
    const auto r = process_runner::run(o);
    if (r.cancelled)
        throw JobCancelled();
    if (r.exit_code != 0 || !QFileInfo::exists(audio)) {
        std::fprintf(stderr, "[auto_cuts] audio extract exit %d: %s\n", r.exit_code,
                     r.stderr_tail.toUtf8().constData());
        throw KortavoError("Falha ao extrair áudio do vídeo.");
    }

    say(cb, "1/3 — Enviando áudio pro Gemini...");
    const gemini::FileHandle file = gemini_client::upload_file(key, audio.toStdString());
    const gemini::Contents contents(
        std::vector<gemini::Part>{gemini::Part::from_text(GEMINI_TRANSCRIBE_TS_PROMPT), gemini::Part::from_file(file)});
    // The upload is only needed for this answer: removed afterwards, however
    // the request ends (not when cancelled, since closing must not wait on
    // the network; the service drops it after two days).
    struct RemoveUpload {
        // Declared only once the upload exists. Its destructor swallows and logs errors, because
        // one thrown from there would end the program.
        QString key;
        gemini::FileHandle file;
        ~RemoveUpload()
        {
            if (job::current().cancelled())
                return;
            try {
                gemini::Client(key.toStdString()).delete_file(file);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "[auto_cuts] could not delete %s: %s\n", file.name.c_str(), e.what());
            }
        }
    } upload{key, file};
    const QString answer = gemini_client::generate(key, contents, cb.on_progress);
    const QVector<Segment> segments = _parse_timestamped(answer);
    // This text has none of the words quota_text looks for, so _run ends the job with it instead
    // of switching to Whisper.
    if (segments.isEmpty())
        throw KortavoError("Gemini não retornou transcrição com timestamps — tente o Whisper local.");
    return segments;
}

QVector<Highlight> AutoCuts::_find_highlights(const QVector<Segment> &segments, const Options &options,
                                              const Callbacks &cb)
{
    const QString key = options.api_key.trimmed();
    if (key.isEmpty()) {
        say(cb, "Sem API key — selecionando trechos automaticamente (modo local)...");
        return _find_highlights_local(segments, options.n_cuts, options.min_dur, options.max_dur);
    }
    try {
        const QString prompt =
            highlights_prompt(options.n_cuts, options.min_dur, options.max_dur, _transcript_text(segments));
        return _parse_highlights(gemini_client::generate(key, prompt.toStdString(), cb.on_progress));
    } catch (const JobCancelled &) {
        throw;
    } catch (const std::exception &e) {
        // Only a quota error leads to the local choice; any other failure goes up to _run and ends
        // the job.
        if (!gemini_client::is_quota_error(e))
            throw;
        std::fprintf(stderr, "[auto_cuts] highlights: %s\n", e.what());
        say(cb, "⚠️ Gemini sem créditos — selecionando trechos automaticamente (modo local)...");
        return _find_highlights_local(segments, options.n_cuts, options.min_dur, options.max_dur);
    }
}

// Runs the whole job and calls the callbacks from its own thread. Whatever fails inside the try
// block is reduced to one message, so only one of the two final callbacks follows.
void AutoCuts::_run(const QString &video, const Options &options, const Callbacks &cb)
{
    const CancelToken token = job::current();
    const QString input = QFileInfo(video).absoluteFilePath();
    QString error;
    QVector<Clip> clips;
    QString dir;
    try {
        dir = options.output_dir.isEmpty() ? _default_output_dir(input) : options.output_dir;
        if (!QDir().mkpath(dir))
            throw KortavoError("Não foi possível criar a pasta " + dir + ".");

        QVector<Segment> segments;
        if (options.provider == PROVIDER_GEMINI) {
            say(cb, "1/3 — Transcrevendo com Gemini (melhor qualidade)...");
            try {
                segments = _transcribe_gemini(input, options.api_key.trimmed(), cb);
            } catch (const JobCancelled &) {
                throw;
            } catch (const std::exception &e) {
                // A cancelled job must not go on to a long Whisper run, even if the error reads
                // like a quota problem.
                if (!quota_text(QString::fromUtf8(e.what())) || token.cancelled())
                    throw;
                std::fprintf(stderr, "[auto_cuts] gemini transcription: %s\n", e.what());
                say(cb, "⚠️ Cota do Gemini esgotada — usando Whisper local (grátis)...");
                segments = _transcribe(input, options, cb);
            }
        } else {
            say(cb, "1/3 — Transcrevendo vídeo (Whisper local)...");
            segments = _transcribe(input, options, cb);
        }
        // Comes before the empty check, so a cancel that left no segments is not reported as a
        // video without speech.
        token.throw_if_cancelled();
        if (segments.isEmpty())
            throw KortavoError("Nenhuma fala detectada no vídeo.");

        say(cb, "2/3 — IA analisando os melhores momentos...");
        QVector<Highlight> highlights = _find_highlights(segments, options, cb);
        token.throw_if_cancelled();
        // Neither the model's times nor a transcript's are bound to the
        // video's real length.
        highlights = _clamp_to(highlights, converter::probe_duration(input));
        token.throw_if_cancelled();
        if (highlights.isEmpty())
            throw KortavoError("Não encontrei trechos com fala suficiente pro corte.");

        QVector<Word> words;
        // Collects the words of the whole video once; _cut_clip picks out those of each clip.
        for (const Segment &s : segments)
            words += s.words;
        const int n = static_cast<int>(highlights.size());
        for (int i = 0; i < n; ++i) {
            token.throw_if_cancelled();
            const Highlight &h = highlights[i];
            say(cb, "3/3 — Gerando corte " + QString::number(i + 1) + "/" + QString::number(n) + ": " + h.titulo);
            const QString path = dir + "/" + _clip_name(i + 1, h.titulo);
            _cut_clip(input, h, options.subtitles ? std::optional<QVector<Word>>(words) : std::nullopt,
                      options.vertical, options.subtitle_size, path);
            const Clip clip{path, h.titulo, h.motivo, h.inicio, h.fim};
            clips.push_back(clip);
            if (cb.on_clip_done)
                cb.on_clip_done(clip, i + 1, n);
        }
    } catch (const std::exception &e) {
        // The token is asked as well, because stopping a process or request midway may surface as
        // an ordinary error.
        if (dynamic_cast<const JobCancelled *>(&e) || token.cancelled()) {
            error = CANCELLED;
        } else {
            std::fprintf(stderr, "[auto_cuts] %s\n", e.what());
            error = job::error_message(e);
        }
    }
    if (!error.isEmpty()) {
        if (cb.on_error)
            cb.on_error(error);
        return;
    }
    if (cb.on_done)
        cb.on_done(clips, dir);
}
