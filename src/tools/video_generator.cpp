/*
 * Runs storyboard, stills, clips and join as jobs on one JobRunner, leaving the real work to the
 * video_gen functions. Each job is a lambda that owns its request and callbacks, so the caller
 * need not keep either alive. The work runs inside guarded, which turns an escaping exception into
 * on_error. Stills and clips also pass through run_batch, which deals with a scene's own failure,
 * so a cancel is what normally ends a batch early.
 */
#include "tools/video_generator.h"

#include "tools/error.h"
#include "tools/kling_video.h"

#include <cstdio>

namespace {

using JobId = VideoGenerator::JobId;

// Runs `work` and turns whatever escapes it into the job's one on_error.
template <typename ErrorFn>
void guarded(JobId id, const ErrorFn &on_error, const std::function<void()> &work)
{
    QString error;
    try {
        work();
        return;
    } catch (const std::exception &e) {
        // A KortavoError already carries text written for the user; other types also leave their
        // raw message in the log.
        if (!dynamic_cast<const KortavoError *>(&e))
            std::fprintf(stderr, "[video_gen] %s\n", e.what());
        error = job::error_message(e);
    }
    // Called outside the try block, so an exception from the callback itself is not caught here.
    if (on_error)
        on_error(id, error);
}

using MakeScene = std::function<QString(const VideoGenerator::SceneItem &scene,
                                        const std::function<void(const QString &)> &progress)>;

// Makes every scene in order; one scene's failure is reported and the next
// one goes on, but a cancel ends the whole batch.
void run_batch(JobId id, const std::vector<VideoGenerator::SceneItem> &scenes,
               const VideoGenerator::SceneCallbacks &cb, const MakeScene &make)
{
    int made = 0;
    for (const auto &scene : scenes) {
        // Stops a cancel that arrives between two scenes from starting another one.
        job::current().throw_if_cancelled();
        const auto progress = [&](const QString &line) {
            if (cb.on_scene_progress)
                cb.on_scene_progress(id, scene.number, line);
        };
        QString path, error;
        try {
            path = make(scene, progress);
        } catch (const JobCancelled &) {
            throw;
        } catch (const std::exception &e) {
            // A request cut short by a cancel fails in its own words; the
            // batch still ends as cancelled.
            job::current().throw_if_cancelled();
            std::fprintf(stderr, "[video_gen] cena %d: %s\n", scene.number, e.what());
            error = job::error_message(e);
        }
        // The done and error callbacks run outside the try block: an exception from one of them
        // ends the batch instead of counting as that scene's failure.
        if (!error.isEmpty()) {
            if (cb.on_scene_error)
                cb.on_scene_error(id, scene.number, error);
            continue;
        }
        ++made;
        if (cb.on_scene_done)
            cb.on_scene_done(id, scene.number, path);
    }
    // Reached even when scenes failed: three scenes with one failure report 2 of 3, and an empty
    // list reports 0 of 0.
    if (cb.on_done)
        cb.on_done(id, made, static_cast<int>(scenes.size()));
}

} // namespace

VideoGenerator::~VideoGenerator()
{
    // Cancel comes first, otherwise the wait would last as long as the running job.
    runner_.cancel();
    runner_.wait();
}

void VideoGenerator::cancel()
{
    runner_.cancel();
}

void VideoGenerator::wait()
{
    runner_.wait();
}

bool VideoGenerator::busy() const
{
    return runner_.busy();
}

VideoGenerator::JobId VideoGenerator::storyboard(StoryboardRequest request, StoryboardCallbacks callbacks)
{
    // Taken before the start because the worker may already report under this id before the caller
    // has received it.
    const JobId id = next_id();
    runner_.start([id, request = std::move(request), cb = std::move(callbacks)](const CancelToken &) {
        guarded(id, cb.on_error, [&] {
            const auto progress = [&](const QString &line) {
                if (cb.on_progress)
                    cb.on_progress(id, line);
            };
            const auto scenes = video_gen::storyboard(request.idea, request.n_scenes, request.style,
                                                      request.provider, request.keys, progress);
            if (cb.on_done)
                cb.on_done(id, scenes);
        });
    });
    return id;
}

VideoGenerator::JobId VideoGenerator::images(ImagesRequest request, SceneCallbacks callbacks)
{
    const JobId id = next_id();
    runner_.start([id, request = std::move(request), cb = std::move(callbacks)](const CancelToken &) {
        guarded(id, cb.on_error, [&] {
            // Provider, keys and references are the same for the whole batch; only prompt and
            // output change from scene to scene.
            run_batch(id, request.scenes, cb, [&](const SceneItem &scene, const auto &progress) {
                return video_gen::generate_image(scene.prompt, scene.output, request.provider, request.keys,
                                                 request.references, progress);
            });
        });
    });
    return id;
}

VideoGenerator::JobId VideoGenerator::clips(ClipsRequest request, SceneCallbacks callbacks)
{
    const JobId id = next_id();
    runner_.start([id, request = std::move(request), cb = std::move(callbacks)](const CancelToken &) {
        guarded(id, cb.on_error, [&] {
            run_batch(id, request.scenes, cb, [&](const SceneItem &scene, const auto &progress) {
                // A prompt of nothing but spaces counts as missing; any other is passed on
                // untrimmed.
                const QString motion = scene.prompt.trimmed().isEmpty() ? QString(DEFAULT_MOTION) : scene.prompt;
                return video_gen::kling_video(request.access_key.trimmed(), request.secret_key.trimmed(),
                                              scene.image, motion, scene.output, request.duration, request.model,
                                              progress, request.poll_sleeper);
            });
        });
    });
    return id;
}

VideoGenerator::JobId VideoGenerator::join(QStringList clips, QString output, JoinCallbacks callbacks)
{
    const JobId id = next_id();
    runner_.start([id, clips = std::move(clips), output = std::move(output),
                   cb = std::move(callbacks)](const CancelToken &) {
        guarded(id, cb.on_error, [&] {
            if (clips.isEmpty())
                throw KortavoError("Nenhum clipe pra juntar — gere os vídeos primeiro.");
            // With one clip, `output` is never written and on_done names the clip's own path, so
            // callers must use the reported path and not the one they asked for.
            QString result = clips.first();
            if (clips.size() > 1) {
                if (cb.on_progress)
                    cb.on_progress(id, "Juntando os clipes...");
                result = video_gen::concat(clips, output);
            }
            if (cb.on_done)
                cb.on_done(id, result);
        });
    });
    return id;
}
