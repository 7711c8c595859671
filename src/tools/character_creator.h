#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "tools/json_file.h"

// The character creator: the sharpest, well-spread frames of a video of one
// person become face references, and the Gemini image model draws that face
// in a set of poses (angles and expressions) that are saved as a character
// (character_store.h). Every call blocks: run it on a worker thread.
// Failures throw KortavoError with the Portuguese text the user reads.
namespace character_creator {

using Progress = std::function<void(const QString &line)>;

struct Pose {
    const char *label;       // as the screen shows it: "3/4 esquerda"
    const char *description; // sent to the image model
};

inline constexpr std::array<Pose, 4> ANGLES = {{
    {"frente", "front view, looking straight at camera, neutral expression"},
    {"3/4 esquerda", "three-quarter view facing slightly left, neutral expression"},
    {"3/4 direita", "three-quarter view facing slightly right, neutral expression"},
    {"perfil", "side profile view"},
}};
inline constexpr std::array<Pose, 4> EXPRESSIONS = {{
    {"sorrindo", "front view, smiling happily, friendly"},
    {"sério", "front view, serious confident expression"},
    {"surpreso", "front view, surprised expression, eyes wide"},
    {"falando", "front view, mouth open as if talking"},
}};

// Every pose's prompt; "{desc}" becomes the pose's description.
extern const char *const BASE_PROMPT;

inline constexpr int DEFAULT_FRAMES = 6;
inline constexpr int DEFAULT_SAMPLES = 24;
// Frames are scored scaled down to fit this square.
inline constexpr int FRAME_MAX_SIDE = 900;
inline constexpr int MAX_PHOTOS = 6;

// How much fine detail an image has: the variance of the differences between
// horizontally adjacent grey pixels plus that of vertically adjacent ones. A
// blurred or out-of-focus frame scores low.
double _sharpness(const QImage &image);

// A sampled frame and its score.
struct ScoredFrame {
    double score = 0;
    double time = 0;
    QImage image;
};

// The frames to keep, best score first, each more than `min_gap` seconds
// from every frame kept before it; at most `count`.
std::vector<ScoredFrame> _choose_frames(std::vector<ScoredFrame> frames, int count, double min_gap);

// characters/_frames_tmp, where extracted frames are written.
QString frames_dir();

// Samples max(count, sample) frames spread over the video, scores them and
// saves the `count` sharpest that are well apart in time as
// _frames_tmp/frame_<k>.png (the folder is emptied first). Returns their
// paths, sharpest first. Progress: "Analisando frames... i/n".
QStringList extract_best_frames(const QString &video, int count = DEFAULT_FRAMES, int sample = DEFAULT_SAMPLES,
                                const Progress &progress = {});

// "angulo_<label>" for each chosen angle label that exists, in the order
// given, then "expr_<label>" for each chosen expression label. Absent lists
// mean all of them.
struct PoseKey {
    QString key;
    QString description;
};
std::vector<PoseKey> _poses(const std::optional<QStringList> &angles, const std::optional<QStringList> &expressions);

// Creates (or overwrites) the character: copies the references to
// ref/ref_<i>.png, draws every pose with Gemini keeping that face and writes
// character.json. A pose that fails is reported ("Falhou <key>: <message>")
// and the others go on; none at all throws. Returns the metadata written.
json_file::Json create_character(const QString &gemini_key, const QString &name, const QStringList &references,
                                 const std::optional<QStringList> &angles = std::nullopt,
                                 const std::optional<QStringList> &expressions = std::nullopt,
                                 const Progress &progress = {});

} // namespace character_creator
