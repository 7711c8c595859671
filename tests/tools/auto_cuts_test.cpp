/*
 * Checks the automatic cutting of long videos, first helper by helper with times worked out by
 * hand, then as whole jobs on videos that FFmpeg generates. The job tests drive AutoCuts::process
 * through transcription, choice of moments and cutting, with a substitute for Whisper and a fake
 * server that answers Gemini requests from a queue. Replies therefore have to be queued before
 * process is called. The callbacks write into an Outcome, which must outlive the job and is read
 * after wait() has returned.
 */
#include "tools/auto_cuts.h"

#include "support/fake_ai_server.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"
#include "tools/converter.h"
#include "tools/error.h"
#include "tools/frame_extractor.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <mutex>

namespace fs = std::filesystem;
using namespace auto_cuts;
using media_fixtures::ScopedTmpDir;
using nlohmann::json;

namespace {

// fromStdString decodes UTF-8, so accented file names survive where the path's narrow form is
// UTF-8.
QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// Segments of `step` seconds from 0 to `total`, texts "s0", "s1", ...
QVector<Segment> even_segments(double total, double step)
{
    QVector<Segment> out;
    int i = 0;
    // The 1e-9 absorbs the rounding that repeated addition builds up, so the last segment is not
    // lost. A remainder shorter than `step` gives no segment: 600 s in steps of 5 gives exactly s0
    // to s119.
    for (double t = 0; t + step <= total + 1e-9; t += step, ++i)
        out.push_back({t, t + step, "s" + QString::number(i)});
    return out;
}

} // namespace

TEST(AutoCutsNames, SlugsAndClipNames)
{
    // Punctuation disappears, each run of blanks or tabs becomes one underscore and blanks at the
    // ends vanish, while accents, hyphens and underscores stay. Titles are cut at 40 characters,
    // and one with nothing left falls back to "corte", so a file name never lacks its slug.
    const std::vector<std::pair<QString, QString>> slugs = {
        {"Dica de ouro: não faça isso!", "Dica_de_ouro_não_faça_isso"},
        {"  muitos    espaços\taqui ", "muitos_espaços_aqui"},
        {"hífen-e_sublinhado", "hífen-e_sublinhado"},
        {"?!...", "corte"},
        {"", "corte"},
        {QString(60, 'a'), QString(40, 'a')},
    };
    for (const auto &[title, slug] : slugs)
        EXPECT_EQ(_slug(title), slug) << title.toStdString();
    // The number is padded to two digits, which keeps the clips in order when a folder is sorted
    // by name.
    EXPECT_EQ(_clip_name(3, "?!"), "corte_03_corte.mp4");
    // Equal slugs still give different files through their numbers.
    EXPECT_NE(_clip_name(1, "Mesma coisa!"), _clip_name(2, "Mesma coisa?"));
    // The output folder sits beside the video and takes its name without the extension.
    EXPECT_EQ(_default_output_dir("/v/Minha live.mp4"), "/v/Cortes - Minha live");
}

// The local choice's arithmetic: regions of total / n, a 60 s aim for 30-90,
// the previous clip's end pushing the next search, clips under 0.6 × minimum
// dropped.
TEST(AutoCutsLocalChoice, Arithmetic)
{
    struct Case {
        const char *name;
        QVector<Segment> segments;
        int n;
        double min, max;
        std::vector<std::pair<double, double>> expected;
    };
    QVector<Segment> with_gap = even_segments(600, 5);
    // From 400 s on, only one 10 s segment and then silence until 560 s.
    with_gap.erase(std::remove_if(with_gap.begin(), with_gap.end(),
                                  [](const Segment &s) { return s.start >= 410 && s.start < 560; }),
                   with_gap.end());
    QVector<Segment> long_first = {{0, 100, "longo"}, {100, 105, "a"}, {105, 170, "b"}};
    // With 600 s and 3 cuts a region is 200 s, so the searches start at 0, 200 and 400, and each
    // clip grows by whole segments until it reaches 60 s.
    const std::vector<Case> cases = {
        {"10 minutes, 3 cuts", even_segments(600, 5), 3, 30, 90, {{0, 60}, {200, 260}, {400, 460}}},
        // The search for the second clip starts where the first one ended.
        {"previous end wins", even_segments(90, 5), 3, 30, 90, {{0, 60}, {60, 90}}},
        // 400-405 and 405-410 only, then the next segment would pass 90 s: 10 s < 18 s.
        {"short clip dropped", with_gap, 3, 30, 90, {{0, 60}, {200, 260}}},
        // A first segment longer than the maximum gives nothing; the next region starts later.
        {"segment over the maximum", long_first, 2, 30, 90, {{100, 170}}},
        {"minimum 5, maximum 6", even_segments(30, 1), 2, 5, 6, {{0, 6}, {15, 21}}},
    };
    // Only the times are gathered into pairs, so one comparison covers both the number of clips
    // and their limits, and a failure prints the whole list beside the case name.
    for (const Case &c : cases) {
        const auto got = _find_highlights_local(c.segments, c.n, c.min, c.max);
        std::vector<std::pair<double, double>> times;
        for (const Highlight &h : got) {
            times.emplace_back(h.inicio, h.fim);
            EXPECT_EQ(h.motivo, "Seleção automática local (sem IA)");
        }
        EXPECT_EQ(times, c.expected) << c.name;
    }
    // The title takes the first six words of the clip, running on across segments: three from the
    // first, three from the second, and "sete oito" is left out.
    const auto titled = _find_highlights_local(
        {{0, 20, "um dois três"}, {20, 40, "quatro cinco seis sete oito"}, {40, 70, ""}}, 1, 30, 90);
    ASSERT_EQ(titled.size(), 1);
    EXPECT_EQ(titled[0].titulo, "um dois três quatro cinco seis");
    // Segments without words, or with blanks only, give no title, so the clip is called after its
    // number.
    const auto untitled = _find_highlights_local({{0, 10, ""}, {10, 20, ""}, {30, 80, " "}}, 2, 10, 60);
    ASSERT_FALSE(untitled.isEmpty());
    EXPECT_EQ(untitled[0].titulo, "corte 1");
}

TEST(AutoCutsGemini, AnswersAreParsedAsTheModelGaveThem)
{
    // Three of the six entries survive. Numbers written as strings are accepted; an entry of zero
    // length, one whose time is not a number and one without a start are dropped singly, without
    // failing the others. A numeric title becomes text.
    const auto h = _parse_highlights(
        "```json\n[{\"inicio\": 12.5, \"fim\": 58.2, \"titulo\": \"Gancho\", \"motivo\": \"bom\"},"
        " {\"inicio\": \"60\", \"fim\": \"90.5\"},"
        " {\"inicio\": 100, \"fim\": 100},"
        " {\"inicio\": \"abc\", \"fim\": 20},"
        " {\"fim\": 20},"
        " {\"inicio\": 5, \"fim\": 9, \"titulo\": 42}]\n```");
    ASSERT_EQ(h.size(), 3);
    EXPECT_EQ(h[0].titulo, "Gancho");
    EXPECT_DOUBLE_EQ(h[0].fim, 58.2);
    EXPECT_DOUBLE_EQ(h[1].inicio, 60);
    // A missing title becomes "corte", while a missing reason just stays empty.
    EXPECT_EQ(h[1].titulo, "corte");
    EXPECT_EQ(h[1].motivo, "");
    EXPECT_EQ(h[2].titulo, "42");
    // An empty list inside the code fence is a valid answer with no moments, unlike the prose
    // below, which must throw.
    EXPECT_EQ(_parse_highlights("```\n[]\n```").size(), 0);
    try {
        _parse_highlights("Claro! Aqui estão os cortes: [");
        FAIL() << "prose is no JSON";
    } catch (const KortavoError &e) {
        EXPECT_TRUE(e.text().startsWith("A IA não respondeu com um JSON válido")) << e.what();
    }

    // Two of the five lines become segments: the line without a time range, the one of zero length
    // and the one without text are skipped. Blanks around the line and its text are trimmed, and
    // the brackets may hold whole numbers or no spaces.
    const auto segs = _parse_timestamped("[0.0 - 4.0] Olá pessoal tudo bem\n"
                                         "  [4.5-6.5]   segunda  \n"
                                         "[7.0 - 7.0] vazio no tempo\n"
                                         "comentário solto\n"
                                         "[8 - 9]   \n");
    ASSERT_EQ(segs.size(), 2);
    EXPECT_EQ(segs[0].text, "Olá pessoal tudo bem");
    ASSERT_EQ(segs[0].words.size(), 4);
    // The segment's time is split evenly among its words: 4 s over four words gives 1 s each, so
    // the second word runs from 1.0 to 2.0.
    EXPECT_DOUBLE_EQ(segs[0].words[1].start, 1.0);
    EXPECT_DOUBLE_EQ(segs[0].words[1].end, 2.0);
    EXPECT_EQ(segs[0].words[3].text, "bem");
    EXPECT_DOUBLE_EQ(segs[1].start, 4.5);
    EXPECT_EQ(segs[1].words.size(), 1);

    // Every line has more than 50 characters, so the 5000 segments make over 250,000. The text is
    // cut to exactly TRANSCRIPT_CAP, even in the middle of a line, and it is the beginning that is
    // kept.
    QVector<Segment> many;
    for (int i = 0; i < 5000; ++i)
        many.push_back({i * 1.0, i + 1.0, QString(40, 'x')});
    const QString transcript = _transcript_text(many);
    EXPECT_EQ(transcript.size(), TRANSCRIPT_CAP);
    EXPECT_TRUE(transcript.startsWith("[0.0 - 1.0] xxxx"));
    // Times are rounded to one decimal, 18.24 to 18.2, and lines are joined without a newline
    // after the last.
    EXPECT_TRUE(_transcript_text({{12.5, 18.24, "Olá pessoal"}, {20, 21, "b"}}) == "[12.5 - 18.2] Olá pessoal\n[20.0 - 21.0] b");
}

TEST(AutoCutsCaptions, LayoutGroupsAndWordWindow)
{
    struct SizeCase {
        bool vertical;
        QString size;
        QString values; // font size ... of the Cap style
    };
    // Fields follow the ASS style order: the font size first, the outline width after the border
    // style, the bottom margin second to last. The sizes fit 0.045, 0.06 and 0.075 of the picture
    // height, rounded down: 0.06 × 1920 = 115.2 gives 115 and 0.06 × 1080 = 64.8 gives 64. An
    // unknown size name, "outro", gets the medium proportion.
    const std::vector<SizeCase> sizes = {
        {true, "pequeno", "86,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,6,1,2,60,60,345,1"},
        {true, "médio", "115,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,8,1,2,60,60,345,1"},
        {true, "grande", "144,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,10,1,2,60,60,345,1"},
        {false, "pequeno", "48,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,3,1,2,60,60,194,1"},
        {false, "outro", "64,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,4,1,2,60,60,194,1"},
        {false, "grande", "81,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,5,1,2,60,60,194,1"},
    };
    for (const SizeCase &c : sizes) {
        const QString doc = QString::fromUtf8(_caption_document({{0, 1, "a"}}, c.vertical, c.size));
        EXPECT_TRUE(doc.contains("Style: Cap,Arial," + c.values + "\r\n")) << doc.toStdString();
        // The script resolution has to match the orientation, because font sizes and margins are
        // measured in its units.
        EXPECT_TRUE(doc.contains(c.vertical ? "PlayResX: 1080\r\nPlayResY: 1920\r\nWrapStyle: 0\r\n\r\n"
                                            : "PlayResX: 1920\r\nPlayResY: 1080\r\nWrapStyle: 0\r\n\r\n"));
        EXPECT_FALSE(doc.contains("ScaledBorderAndShadow"));
    }

    // The first four words share one event from the first start to the last end, 0.0 to 1.2 s; the
    // fifth comes 0.8 s later and gets its own.
    const QVector<Word> words = {{0.0, 0.3, "olá"}, {0.3, 0.6, "pessoal,"}, {0.6, 0.9, "{isso}"}, {0.9, 1.2, "é"},
                                 {2.0, 2.05, "ação"}};
    const QString doc = QString::fromUtf8(_caption_document(words, true, "médio"));
    QStringList events;
    for (const QString &line : doc.split("\r\n"))
        if (line.startsWith("Dialogue: "))
            events << line;
    ASSERT_EQ(events.size(), 2);
    // Text is put in capitals, accents included. Braces are escaped because ASS reads {...} as a
    // formatting block and would not show the word.
    EXPECT_EQ(events[0], "Dialogue: 0,0:00:00.00,0:00:01.20,Cap,,0,0,0,,OLÁ PESSOAL, \\{ISSO\\} É");
    // The last group is shorter and stays at least 0.2 s.
    EXPECT_EQ(events[1], "Dialogue: 0,0:00:02.00,0:00:02.20,Cap,,0,0,0,,AÇÃO");

    // Words may stick out of the clip a little: one that starts at 9.85 or ends at 20.2 is kept
    // for the clip 10 to 20, while one that ends at 20.3 is dropped.
    const auto kept = _clip_words({{9.85, 10.1, "antes"}, {9.9, 10.5, "dentro"}, {19.5, 20.2, "fim"},
                                   {19.9, 20.3, "fora"}, {5, 6, "longe"}},
                                  10, 20);
    ASSERT_EQ(kept.size(), 3);
    EXPECT_EQ(kept[0].text, "antes");
    // Kept times count from the clip's start, 9.85 - 10 = -0.15, and are not raised to zero at
    // this stage.
    EXPECT_NEAR(kept[0].start, -0.15, 1e-9);
    EXPECT_EQ(kept[2].text, "fim");
    // The crop comes first, so captions are laid out on the vertical picture and not cut off with
    // its sides. The caption file is named without a folder, so FFmpeg has to run in the folder
    // that holds it.
    EXPECT_EQ(_clip_filters(true, true), (QStringList{"crop=ih*9/16:ih", "ass=subs.ass"}));
    EXPECT_EQ(_clip_filters(false, false), QStringList{});
}

TEST(AutoCutsClamp, TimesStayInsideTheVideo)
{
    // In a 60 s video the first moment becomes 0 to 20 and the second 50 to 60. The third starts
    // past the end, and the fourth would keep only 0.2 s, so both are dropped.
    const QVector<Highlight> in = {{-3, 20, "a", ""}, {50, 75, "b", ""}, {61, 90, "c", ""}, {59.8, 62, "d", ""}};
    const auto out = _clamp_to(in, 60.0);
    ASSERT_EQ(out.size(), 2);
    EXPECT_DOUBLE_EQ(out[0].inicio, 0);
    EXPECT_DOUBLE_EQ(out[1].fim, 60);
    EXPECT_EQ(out[1].titulo, "b");
    // Without a known duration there is no end to hold the moments to, so none is dropped.
    EXPECT_EQ(_clamp_to(in, std::nullopt).size(), 4);
}

namespace {

// Collects what a job reports. The mutex allows callbacks to arrive from another thread, and
// `endings` counts done and error together, so a test can demand exactly one ending.
struct Outcome {
    std::mutex mutex;
    QStringList progress;
    QVector<Clip> clips;
    QVector<std::pair<int, int>> numbers;
    QString dir, error;
    int endings = 0;
};

// The callbacks keep a reference to `out`, so it must live until the job has ended; the tests
// declare it before the AutoCuts object for that reason.
AutoCuts::Callbacks callbacks_into(Outcome &out, std::function<void(int)> after_clip = {})
{
    AutoCuts::Callbacks cb;
    cb.on_progress = [&out](const QString &m) {
        std::lock_guard lock(out.mutex);
        out.progress << m;
    };
    cb.on_clip_done = [&out, after_clip](const Clip &c, int i, int n) {
        {
            std::lock_guard lock(out.mutex);
            out.clips << c;
            out.numbers.push_back({i, n});
        }
        // Called after the lock is released: std::mutex is not recursive, so a callback set off
        // from here on the same thread, for example by cancel(), would otherwise deadlock.
        if (after_clip)
            after_clip(i);
    };
    cb.on_done = [&out](const QVector<Clip> &clips, const QString &dir) {
        std::lock_guard lock(out.mutex);
        // The final list must hold as many clips as were reported one by one.
        EXPECT_EQ(clips.size(), out.clips.size());
        out.dir = dir;
        ++out.endings;
    };
    cb.on_error = [&out](const QString &e) {
        std::lock_guard lock(out.mutex);
        out.error = e;
        ++out.endings;
    };
    return cb;
}

// A 60 s 1920 × 1080 test picture with a tone, at 5 frames a second (cheap to cut).
fs::path talk_video(const fs::path &file)
{
    // EXPECT and not ASSERT, since the ASSERT macros return without a value and cannot be used in
    // a function that returns a path.
    EXPECT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=5:duration=60", "-f",
                                        "lavfi", "-i", "sine=f=440:d=60", "-c:v", "libx264", "-preset", "ultrafast",
                                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
                                       file));
    return file;
}

} // namespace

// The whole job with the stand-in Whisper (one segment a second, with words)
// and the local choice: three vertical captioned clips of the planned length.
TEST(AutoCutsJob, ThreeVerticalClipsFromALongVideo)
{
    install_whisper_standin();
    ScopedTmpDir tmp(test_env::home() / "tmp");
    const fs::path video = talk_video(test_env::home() / "Live longa.mp4");
    Outcome out;
    {
        // The number of cuts is left at its default, which has to give the three clips checked
        // below.
        AutoCuts cuts;
        AutoCuts::Options o;
        o.min_dur = 10;
        o.max_dur = 20;
        o.vertical = true;
        o.whisper_model = "tiny";
        cuts.process(q(video), o, callbacks_into(out));
        cuts.wait();
    }
    ASSERT_EQ(out.endings, 1);
    ASSERT_TRUE(out.error.isEmpty()) << out.error.toStdString();
    EXPECT_EQ(out.dir, q(test_env::home() / "Cortes - Live longa"));
    ASSERT_EQ(out.clips.size(), 3);
    EXPECT_EQ(out.numbers, (QVector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    // Regions of 20 s, each clip aiming at 15 s.
    const double starts[] = {0, 20, 40};
    for (int i = 0; i < 3; ++i) {
        const Clip &c = out.clips[i];
        EXPECT_DOUBLE_EQ(c.inicio, starts[i]);
        EXPECT_DOUBLE_EQ(c.fim, starts[i] + 15);
        // The substitute numbers its segments from 1, so the one that starts at 20 s says "trecho
        // 21". Six title words cover three segments, which puts three numbers into each file name.
        EXPECT_EQ(QFileInfo(c.path).fileName(),
                  QString("corte_0%1_trecho_%2_trecho_%3_trecho_%4.mp4")
                      .arg(i + 1)
                      .arg(starts[i] + 1)
                      .arg(starts[i] + 2)
                      .arg(starts[i] + 3));
        const QString report = media_fixtures::report(c.path.toStdString());
        // 1080 × 9 / 16 is 607.5, which comes out as a width of 608.
        EXPECT_TRUE(report.contains(" 608x1080")) << report.toStdString();
        const auto seconds = converter::probe_duration(c.path);
        ASSERT_TRUE(seconds.has_value());
        // One frame lasts 0.2 s at 5 frames a second, so the tolerance stays below two frames.
        EXPECT_NEAR(*seconds, 15.0, 0.35);
    }
    EXPECT_TRUE(out.progress.contains("1/3 — Transcrevendo vídeo (Whisper local)..."));
    // Which of the two messages appears depends on whether the model still has to be downloaded,
    // so either is accepted.
    EXPECT_TRUE(out.progress.contains("Carregando modelo Whisper 'tiny'...") ||
                out.progress.filter(QRegularExpression("^Baixando modelo 'tiny'")).size() > 0);
    EXPECT_TRUE(out.progress.contains("Sem API key — selecionando trechos automaticamente (modo local)..."));
    EXPECT_TRUE(out.progress.contains("3/3 — Gerando corte 2/3: trecho 21 trecho 22 trecho 23"));
    EXPECT_FALSE(out.progress.filter(QRegularExpression("^1/3 — Transcrevendo\\.\\.\\. \\d+%$")).isEmpty());
    // Work folders are gone.
    EXPECT_TRUE(media_fixtures::entries(tmp.work_dir()).isEmpty()) << media_fixtures::entries(tmp.work_dir()).join(",").toStdString();
    // Whisper was asked in Portuguese with word timings.
    const QString log = QString::fromStdString(test_env::read_file(test_env::home() / "whisper_calls.jsonl"));
    EXPECT_TRUE(log.contains("\"word_timestamps\": true")) << log.toStdString();
    EXPECT_TRUE(log.contains("\"language\": \"pt\"")) << log.toStdString();
}

// Captions are drawn while their words are spoken, at clip time; a moment
// outside the picture is an error instead of an empty "clip".
TEST(AutoCutsCut, CaptionsOnlyWhileWordsAndNoClipOutsideThePicture)
{
    ScopedTmpDir tmp(test_env::home() / "tmp");
    const fs::path video = test_env::home() / "preto.mp4";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=640x360:r=5:d=8", "-c:v", "libx264",
                                        "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
                                       video));
    // Times are those of the whole video. The clip starts at 1 s, so these words show from 1.0 to
    // 2.0 s of clip time.
    const QVector<Word> words = {{2.0, 2.5, "grande"}, {2.5, 3.0, "legenda"}};
    const fs::path with = test_env::home() / "com.mp4";
    _cut_clip(q(video), {1, 5, "com", ""}, words, false, "grande", q(with));
    FrameExtractor clip(q(with));
    // The picture is plain black, so bright pixels can come only from the white caption text.
    auto bright = [](const QImage &f) {
        int n = 0;
        for (int y = 0; y < f.height(); ++y)
            for (int x = 0; x < f.width(); ++x)
                n += qGray(f.pixel(x, y)) > 180;
        return n;
    };
    EXPECT_GT(bright(clip.get_frame(1.5)), 100); // 2.5 s of the video
    // 3.5 s of the clip is 4.5 s of the video, well after the last word ended at 3.0.
    EXPECT_EQ(bright(clip.get_frame(3.5)), 0);
    clip.close();

    // Past the end of the picture: an error, never a clip.
    const fs::path none = test_env::home() / "nada.mp4";
    try {
        // The video lasts 8 s, so nothing exists between 30 and 40. No words are passed, which
        // leaves the missing picture as the only reason to fail.
        _cut_clip(q(video), {30, 40, "Fora", ""}, std::nullopt, true, "médio", q(none));
        FAIL() << "a moment past the end gives no clip";
    } catch (const KortavoError &e) {
        // FFmpeg exits 0 here with a file that holds no stream at all.
        EXPECT_EQ(e.text(), "O corte \"Fora\" saiu sem imagem — o trecho de 30.0 a 40.0 s existe no vídeo?");
    }
    // The stream-less file must not stay behind, or it would look like a finished clip.
    EXPECT_FALSE(fs::exists(none));
    EXPECT_TRUE(media_fixtures::entries(tmp.work_dir()).isEmpty());
}

// Times from the model past the video's end are held to it; a moment wholly
// past the end is no clip at all.
TEST(AutoCutsJob, GeminiMomentsAreClampedToTheVideo)
{
    install_whisper_standin();
    FakeAiServer fake;
    fake.use_in_settings();
    const fs::path video = test_env::home() / "curto.mp4";
    ASSERT_TRUE(media_fixtures::video_with_tone(video, 12));
    // nlohmann reads a list of pairs that begin with a string as an object; the additional brace
    // level around it makes the one-element arrays that `candidates` and `parts` need.
    const json answer = {
        {"status", 200},
        {"body",
         {{"candidates",
           {{{"content",
              {{"role", "model"},
               {"parts",
                {{{"text", "```json\n[{\"inicio\": 2, \"fim\": 40, \"titulo\": \"Longo demais\", \"motivo\": \"x\"},"
                           " {\"inicio\": 50, \"fim\": 70, \"titulo\": \"Fora\"}]\n```"}}}}}},
             {"finishReason", "STOP"}}}}}}};
    fake.enqueue("gemini.generate", answer);
    Outcome out;
    AutoCuts cuts;
    AutoCuts::Options o;
    // With a key but no provider set, Whisper still transcribes and Gemini only picks the moments,
    // hence the single request expected below.
    o.api_key = FakeAiServer::GEMINI_KEY;
    o.n_cuts = 2;
    o.min_dur = 5;
    o.max_dur = 6;
    o.subtitles = false;
    o.whisper_model = "tiny";
    cuts.process(q(video), o, callbacks_into(out));
    cuts.wait();
    ASSERT_TRUE(out.error.isEmpty()) << out.error.toStdString();
    ASSERT_EQ(out.clips.size(), 1);
    // The model's 2 to 40 is cut at the video's end and gives about 10 s. That is above max_dur =
    // 6, so the duration limits are not enforced on the model's answer, only the video's length.
    EXPECT_DOUBLE_EQ(out.clips[0].inicio, 2);
    EXPECT_NEAR(out.clips[0].fim, 12, 0.05);
    EXPECT_NEAR(*converter::probe_duration(out.clips[0].path), 10, 0.35);

    // The prompt went out exactly, with the transcript of the stand-in.
    const auto requests = fake.requests("gemini.generate");
    ASSERT_EQ(requests.size(), 1u);
    const std::string sent = requests[0]["body"]["contents"][0]["parts"][0]["text"];
    // Rebuilds what the substitute says for 12 s, one segment a second, so that the prompt can be
    // compared whole.
    QVector<Segment> segments;
    for (int i = 0; i < 12; ++i)
        segments.push_back({double(i), double(i + 1), "trecho " + QString::number(i + 1)});
    EXPECT_EQ(QString::fromStdString(sent), highlights_prompt(2, 5, 6, _transcript_text(segments)));
}

TEST(AutoCutsJob, QuotaFallsBackToTheLocalChoiceAndCancelKeepsFinishedClips)
{
    install_whisper_standin();
    FakeAiServer fake;
    fake.use_in_settings();
    // Eight refusals, so that a request repeated by the job meets the same answer again and not an
    // empty queue.
    for (int i = 0; i < 8; ++i)
        fake.enqueue("gemini.generate", {{"preset", "gemini_depleted"}});
    const fs::path video = test_env::home() / "aula.mp4";
    ASSERT_TRUE(media_fixtures::video_with_tone(video, 30));
    Outcome out;
    AutoCuts cuts;
    AutoCuts::Options o;
    o.api_key = FakeAiServer::GEMINI_KEY;
    o.n_cuts = 3;
    o.min_dur = 5;
    o.max_dur = 8;
    o.whisper_model = "tiny";
    // Cancelled as the first clip is reported: the job stops before the second.
    cuts.process(q(video), o, callbacks_into(out, [&cuts](int i) {
                     if (i == 1)
                         cuts.cancel();
                 }));
    cuts.wait();
    // Cancelling ends the job through on_error, once, and on_done does not follow.
    EXPECT_EQ(out.endings, 1);
    EXPECT_EQ(out.error, "Cancelado.");
    EXPECT_TRUE(out.progress.contains(
        "⚠️ Gemini sem créditos — selecionando trechos automaticamente (modo local)..."));
    ASSERT_EQ(out.clips.size(), 1);
    EXPECT_TRUE(fs::exists(out.clips[0].path.toStdString()));
    // Exactly one entry: the finished clip stays and no half-written second one lies beside it.
    EXPECT_EQ(media_fixtures::entries(test_env::home() / "Cortes - aula").size(), 1);
}

namespace {

// Wraps a text as a successful Gemini answer with one candidate and one part; "STOP" marks a
// normal end of generation.
json text_reply(const std::string &text)
{
    return {{"status", 200},
            {"body",
             {{"candidates",
               {{{"content", {{"role", "model"}, {"parts", {{{"text", text}}}}}}, {"finishReason", "STOP"}}}}}}};
}

} // namespace

// Gemini transcribes a 96 kb/s extract uploaded with the timestamp prompt;
// its lines become segments whose words share their time, which the captions use.
TEST(AutoCutsJob, GeminiTranscriptionWithTimestamps)
{
    FakeAiServer fake;
    fake.use_in_settings();
    ScopedTmpDir tmp(test_env::home() / "tmp");
    const fs::path video = test_env::home() / "entrevista.mp4";
    ASSERT_TRUE(media_fixtures::video_with_tone(video, 12));
    // Both requests go to the same endpoint and take replies in queue order, so the transcript has
    // to be queued before the choice of moments.
    fake.enqueue("gemini.generate", text_reply("[0.0 - 4.0] primeira frase bem aqui\n"
                                               "[4.0 - 8.0] segunda frase longa agora\n"
                                               "nota solta do modelo\n"
                                               "[8.0 - 11.0] fim do vídeo"));
    fake.enqueue("gemini.generate", text_reply("[{\"inicio\": 0, \"fim\": 8, \"titulo\": \"Começo\", \"motivo\": \"m\"}]"));
    Outcome out;
    AutoCuts cuts;
    AutoCuts::Options o;
    o.api_key = FakeAiServer::GEMINI_KEY;
    // Gemini does the transcription here too, which is why this test installs no Whisper.
    o.provider = PROVIDER_GEMINI;
    o.n_cuts = 1;
    o.min_dur = 5;
    o.max_dur = 10;
    cuts.process(q(video), o, callbacks_into(out));
    cuts.wait();
    ASSERT_TRUE(out.error.isEmpty()) << out.error.toStdString();
    ASSERT_EQ(out.clips.size(), 1);
    EXPECT_EQ(QFileInfo(out.clips[0].path).fileName(), "corte_01_Começo.mp4");
    for (const char *m : {"1/3 — Transcrevendo com Gemini (melhor qualidade)...", "1/3 — Extraindo áudio do vídeo...",
                          "1/3 — Enviando áudio pro Gemini...", "2/3 — IA analisando os melhores momentos..."})
        EXPECT_TRUE(out.progress.contains(m)) << m;

    const auto requests = fake.requests("gemini.generate");
    ASSERT_EQ(requests.size(), 2u);
    const json parts = requests[0]["body"]["contents"][0]["parts"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["text"], GEMINI_TRANSCRIBE_TS_PROMPT);
    // rfind with position 0 only matches at the start, so this asks for some audio type without
    // fixing which.
    EXPECT_EQ(parts[1]["fileData"]["mimeType"].get<std::string>().rfind("audio/", 0), 0u) << parts[1].dump();
    // The choice of moments saw the parsed lines only.
    const std::string prompt = requests[1]["body"]["contents"][0]["parts"][0]["text"];
    // The loose note between the second and third lines is gone, and the times are written out
    // again from the parsed segments.
    EXPECT_NE(prompt.find("Transcrição:\n[0.0 - 4.0] primeira frase bem aqui\n[4.0 - 8.0] segunda frase longa "
                          "agora\n[8.0 - 11.0] fim do vídeo\n"),
              std::string::npos)
        << prompt;
    // The uploaded audio must be deleted from the server once the job is over, as the local work
    // folders are.
    EXPECT_TRUE(fake.files().empty()) << fake.files().dump();
    EXPECT_TRUE(media_fixtures::entries(tmp.work_dir()).isEmpty());
}
