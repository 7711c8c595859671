/*
 * Turns a video into a few sharp stills, and a set of reference pictures into a saved character
 * folder. extract_best_frames samples the video, scores each still with _sharpness and lets
 * _choose_frames pick among them. create_character loads the references, copies them into the
 * character's folder, expands the labels through _poses, requests one picture per pose and writes
 * the metadata last. Both long calls check job::current() between steps, so a cancel takes effect
 * at the next sample or pose. The frames folder is shared by all extractions: a new one empties
 * it, and paths returned earlier no longer hold the same pictures.
 */
#include "tools/character_creator.h"

#include "tools/character_store.h"
#include "tools/error.h"
#include "tools/frame_extractor.h"
#include "tools/job_runner.h"
#include "tools/video_gen.h"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace character_creator {

namespace fs = std::filesystem;

const char *const BASE_PROMPT =
    "Professional character reference sheet photo of the SAME person from the reference image(s). "
    "Keep the exact same face, hair, skin tone and features. Plain neutral studio background, soft even "
    "lighting, photorealistic, head and shoulders. {desc}.";

namespace {

QString path_text(const fs::path &path)
{
    return QString::fromStdString(path.string());
}

// Population variance, summed in one pass with a shifted mean for accuracy.
struct Variance {
    double shift = 0;
    double sum = 0;
    double sum_sq = 0;
    double n = 0;
    void add(double x)
    {
        if (n == 0)
            shift = x;
        // Taking the first sample away keeps the squares small, so value() loses little precision,
        // and the shift does not change a variance. Samples 100, 102, 104 give d = 0, 2, 4, so sum
        // = 6, sum_sq = 20, and the result is 20/3 - 2*2, about 2.67.
        const double d = x - shift;
        sum += d;
        sum_sq += d * d;
        n += 1;
    }
    double value() const
    {
        // An image one pixel wide or high has no differences in one direction; this avoids
        // dividing zero by zero.
        if (n == 0)
            return 0;
        const double mean = sum / n;
        return sum_sq / n - mean * mean;
    }
};

void write_bytes(const fs::path &file, const QByteArray &bytes)
{
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // or short write leaves an existing reference untouched.
    QSaveFile out(path_text(file));
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw KortavoError("Não foi possível salvar " + path_text(file) + ": " + out.errorString());
}

} // namespace

double _sharpness(const QImage &image)
{
    if (image.isNull())
        return 0;
    // One byte per pixel, which is what lets the row pointers below be indexed directly by x.
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    Variance horizontal, vertical;
    const int w = grey.width();
    const int h = grey.height();
    for (int y = 0; y < h; ++y) {
        const uchar *row = grey.constScanLine(y);
        // The last row has nothing below it and adds horizontal differences only, just as the last
        // column adds vertical ones only.
        const uchar *below = y + 1 < h ? grey.constScanLine(y + 1) : nullptr;
        for (int x = 0; x < w; ++x) {
            if (x + 1 < w)
                horizontal.add(double(row[x + 1]) - double(row[x]));
            if (below)
                vertical.add(double(below[x]) - double(row[x]));
        }
    }
    // The variance ignores a steady gradient: grey values 10, 20, 30 differ by 10 and 10 and score
    // 0, while 0, 255, 0 differ by 255 and -255 and score 65025.
    return horizontal.value() + vertical.value();
}

std::vector<ScoredFrame> _choose_frames(std::vector<ScoredFrame> frames, int count, double min_gap)
{
    // Stable, so frames with equal scores keep the order they came in; from extract_best_frames
    // that means the earlier one wins.
    std::stable_sort(frames.begin(), frames.end(),
                     [](const ScoredFrame &a, const ScoredFrame &b) { return a.score > b.score; });
    std::vector<ScoredFrame> chosen;
    for (ScoredFrame &frame : frames) {
        if (static_cast<int>(chosen.size()) >= count)
            break;
        const bool apart = std::all_of(chosen.begin(), chosen.end(), [&](const ScoredFrame &kept) {
            // The comparison is strict, and a rejected frame is not reconsidered, so fewer than
            // count may be returned. With min_gap 5 and frames at 10 s, 13 s and 16 s in score
            // order, 10 is kept, 13 is dropped for being 3 s away, and 16 is kept.
            return std::abs(kept.time - frame.time) > min_gap;
        });
        if (apart)
            chosen.push_back(std::move(frame));
    }
    return chosen;
}

QString frames_dir()
{
    return path_text(character_store::characters_dir() / character_store::FRAMES_TMP);
}

QStringList extract_best_frames(const QString &video, int count, int sample, const Progress &progress)
{
    // At least one frame is requested, which also keeps the division by count further down away
    // from zero.
    count = std::max(1, count);
    FrameExtractor extractor(video);
    const fs::path tmp = character_store::characters_dir() / character_store::FRAMES_TMP;
    std::error_code ec;
    fs::remove_all(tmp, ec);
    fs::create_directories(tmp, ec);
    if (ec) {
        extractor.close();
        throw KortavoError("Não foi possível criar a pasta " + path_text(tmp) + ".");
    }

    const int n = std::max(count, sample);
    const double duration = extractor.duration;
    std::vector<ScoredFrame> frames;
    try {
        for (int i = 0; i < n; ++i) {
            job::current().throw_if_cancelled();
            if (progress)
                progress(QString("Analisando frames... %1/%2").arg(i + 1).arg(n));
            // Samples fall in the middle of n equal slices, away from the very start and end: 24 s
            // with n = 24 gives 0.5, 1.5, up to 23.5. Without a known duration they are taken at
            // 0, 1, 2... seconds.
            const double time = duration > 0 ? duration * (i + 0.5) / n : double(i);
            QImage frame = extractor.get_frame(time, QSize(FRAME_MAX_SIDE, FRAME_MAX_SIDE));
            // A time that yields no frame is skipped. Braced initialisers are evaluated left to
            // right, so _sharpness reads the frame before it is moved away.
            if (!frame.isNull())
                frames.push_back({_sharpness(frame), time, std::move(frame)});
        }
    } catch (...) {
        // Reached on a cancel too, so the extractor is closed on every way out of the loop.
        extractor.close();
        throw;
    }
    extractor.close();
    if (frames.empty())
        throw KortavoError("Não consegui ler frames do vídeo.");

    // Half the average spacing of count frames: 60 s and 6 frames give 5 s. With no duration the
    // samples are 1 s apart, and the strict comparison in _choose_frames then keeps two neighbours
    // from both being chosen.
    const double gap = duration > 0 ? duration / (2.0 * count) : 1.0;
    QStringList saved;
    int k = 0;
    for (const ScoredFrame &frame : _choose_frames(std::move(frames), count, gap)) {
        const QString path = path_text(tmp / QString("frame_%1.png").arg(++k).toStdString());
        if (!frame.image.save(path, "PNG"))
            throw KortavoError("Não foi possível salvar o frame " + path + ".");
        saved << path;
    }
    return saved;
}

std::vector<PoseKey> _poses(const std::optional<QStringList> &angles, const std::optional<QStringList> &expressions)
{
    std::vector<PoseKey> poses;
    const auto add = [&poses](const auto &table, const std::optional<QStringList> &chosen, const QString &prefix) {
        QStringList labels;
        // A list that is present but empty selects nothing from its table, unlike an absent one.
        if (chosen) {
            labels = *chosen;
        } else {
            for (const Pose &pose : table)
                labels << QString::fromUtf8(pose.label);
        }
        // The outer loop runs over the labels, so the caller's order wins over the table's. An
        // unknown label matches nothing and is dropped silently; a repeated one adds its pose
        // again.
        for (const QString &label : labels)
            for (const Pose &pose : table)
                if (label == QString::fromUtf8(pose.label))
                    poses.push_back({prefix + label, QString::fromUtf8(pose.description)});
    };
    add(ANGLES, angles, "angulo_");
    add(EXPRESSIONS, expressions, "expr_");
    return poses;
}

json_file::Json create_character(const QString &gemini_key, const QString &name, const QStringList &references,
                                 const std::optional<QStringList> &angles,
                                 const std::optional<QStringList> &expressions, const Progress &progress)
{
    // The stored name and the folder both come from safe_name, so they agree whatever was typed.
    const QString safe = character_store::safe_name(name);
    const fs::path folder = character_store::folder_for(name);

    // Every reference is read before any is written: recreating a character
    // from its own saved references would otherwise copy over ref_2 with a
    // ref_1 that was already replaced.
    std::vector<QByteArray> contents;
    for (const QString &ref : references) {
        QFile file(ref);
        if (!file.open(QIODevice::ReadOnly))
            throw KortavoError("Não foi possível ler a referência " + ref + ": " + file.errorString());
        contents.push_back(file.readAll());
    }

    std::error_code ec;
    // Creating "ref" creates the character's folder as well. An existing folder is reused, and old
    // files that are not overwritten stay there without being listed in the new metadata.
    fs::create_directories(folder / "ref", ec);
    if (ec)
        throw KortavoError("Não foi possível criar a pasta " + path_text(folder) + ".");
    QStringList copied;
    for (size_t i = 0; i < contents.size(); ++i) {
        const fs::path target = folder / "ref" / QString("ref_%1.png").arg(i + 1).toStdString();
        write_bytes(target, contents[i]);
        copied << path_text(target);
    }

    const std::vector<PoseKey> poses = _poses(angles, expressions);
    const video_gen::Keys keys = {{"gemini", gemini_key}};
    std::vector<std::pair<QString, QString>> images;
    int i = 0;
    for (const PoseKey &pose : poses) {
        job::current().throw_if_cancelled();
        ++i;
        // The key is copied first because replace() edits in place and the key is still needed as
        // it is: "angulo_frente" is shown as "angulo frente".
        if (progress)
            progress(QString("Gerando %1 (%2/%3)...")
                         .arg(QString(pose.key).replace('_', ' '))
                         .arg(i)
                         .arg(poses.size()));
        const QString output = path_text(folder / (pose.key + ".png").toStdString());
        QString prompt = QString::fromUtf8(BASE_PROMPT);
        prompt.replace("{desc}", pose.description);
        try {
            video_gen::generate_image(prompt, output, "gemini", keys, copied);
            images.emplace_back(pose.key, output);
        } catch (const JobCancelled &) {
            // Caught ahead of the general handler so that a cancel ends the whole call instead of
            // counting as one failed pose.
            throw;
        } catch (const std::exception &e) {
            // A request interrupted by a cancel may surface as some other exception; this check
            // turns it back into a cancel before it is reported as a failure.
            job::current().throw_if_cancelled();
            std::fprintf(stderr, "[character_creator] %s: %s\n", pose.key.toUtf8().constData(), e.what());
            if (progress)
                progress("Falhou " + pose.key + ": " + job::error_message(e));
        }
    }
    // Thrown before write_meta, so a new folder is left without character.json and is not listed
    // as a character, while an existing one keeps its previous metadata.
    if (images.empty())
        throw KortavoError("Nenhuma imagem foi gerada — verifique a chave Gemini/créditos.");

    character_store::write_meta(folder, safe, QDateTime::currentDateTime(), copied, images);
    // Read back from disk, so the caller receives what later readings of the file will see.
    const auto meta = json_file::read(character_store::_meta_file(folder));
    if (!meta)
        throw KortavoError("Não foi possível ler os dados do personagem " + safe + " (character.json).");
    return *meta;
}

} // namespace character_creator
