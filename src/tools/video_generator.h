#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "tools/job_runner.h"
#include "tools/video_gen.h"

// The jobs of "Gerar Vídeo IA" on worker threads: the storyboard, the scene
// stills, the clips and the join. Each call returns at once with the job's id;
// every callback gets that id first, so a screen that started a newer job can
// drop what an older one still reports. Callbacks run on the worker thread and
// every job ends with exactly one of on_done / on_error ("Operação cancelada."
// after cancel()). A scene that fails does not stop the others: it is
// reported through on_scene_error and the batch goes on.
class VideoGenerator {
public:
    using JobId = std::uint64_t;

    struct StoryboardRequest {
        QString idea;
        int n_scenes = 3;
        QString style;
        QString provider = "gemini";
        video_gen::Keys keys;
    };
    struct StoryboardCallbacks {
        std::function<void(JobId, const QString &line)> on_progress;
        std::function<void(JobId, const std::vector<video_gen::Scene> &scenes)> on_done;
        std::function<void(JobId, const QString &message)> on_error;
    };

    // One scene of a batch: its number as the screen shows it, what it is
    // made from (the image prompt for a still, the motion prompt and the still
    // for a clip) and the file it becomes.
    struct SceneItem {
        int number = 0;
        QString prompt;
        QString image;
        QString output;
    };
    struct ImagesRequest {
        std::vector<SceneItem> scenes;
        QString provider = "gemini";
        video_gen::Keys keys;
        QStringList references;
    };
    struct ClipsRequest {
        std::vector<SceneItem> scenes;
        QString access_key;
        QString secret_key;
        QString duration = "5";
        QString model = "kling-v1-6";
        // Waits between Kling polls (tests make them instant); empty: real waits.
        std::function<void(int seconds)> poll_sleeper;
    };
    struct SceneCallbacks {
        std::function<void(JobId, int number, const QString &line)> on_scene_progress;
        std::function<void(JobId, int number, const QString &path)> on_scene_done;
        std::function<void(JobId, int number, const QString &message)> on_scene_error;
        // The batch is over: how many scenes succeeded out of how many.
        std::function<void(JobId, int made, int total)> on_done;
        std::function<void(JobId, const QString &message)> on_error;
    };
    struct JoinCallbacks {
        std::function<void(JobId, const QString &line)> on_progress;
        std::function<void(JobId, const QString &path)> on_done;
        std::function<void(JobId, const QString &message)> on_error;
    };

    // A motion prompt for a scene that has none.
    static constexpr const char *DEFAULT_MOTION = "smooth cinematic motion";

    VideoGenerator() = default;
    VideoGenerator(const VideoGenerator &) = delete;
    VideoGenerator &operator=(const VideoGenerator &) = delete;
    ~VideoGenerator();

    JobId storyboard(StoryboardRequest request, StoryboardCallbacks callbacks);
    JobId images(ImagesRequest request, SceneCallbacks callbacks);
    JobId clips(ClipsRequest request, SceneCallbacks callbacks);
    // Joins the clips in order into `output`; a single clip is the result
    // itself (no FFmpeg run).
    JobId join(QStringList clips, QString output, JoinCallbacks callbacks);

    void cancel();
    void wait();
    bool busy() const;

private:
    JobId next_id() { return ++last_id_; }

    std::atomic<JobId> last_id_{0};
    JobRunner runner_; // last: its jobs end before anything else goes
};
