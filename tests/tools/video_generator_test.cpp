/*
 * Runs VideoGenerator's background jobs from start to end and checks what their callbacks report:
 * which events come, in what order and with which job id. Each test starts one or more jobs, calls
 * wait() and only then compares what was collected, because the callbacks may run on another
 * thread while the test goes on. Storyboards, images and clips talk to the fake AI server; joining
 * a single clip or an empty list needs no server at all.
 */
#include "tools/video_generator.h"

#include "support/fake_ai_server.h"
#include "support/image_fixtures.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using JobId = VideoGenerator::JobId;

// Everything a batch reported, in order, as "<event> <id> <scene> <text>".
struct Log {
    // Guards `events`, which job threads append to while the test may be reading.
    std::mutex mutex;
    QStringList events;
    void add(const QString &event)
    {
        std::lock_guard lock(mutex);
        events << event;
    }
    // Returns a copy made under the lock, so the caller can compare it while a job might still be
    // adding to the list.
    QStringList all()
    {
        std::lock_guard lock(mutex);
        return events;
    }
};

// The callbacks hold a reference to `log`, so it must outlive the jobs. Tests declare the log
// before the engine, which means the engine is destroyed first.
VideoGenerator::SceneCallbacks logging(Log &log)
{
    VideoGenerator::SceneCallbacks cb;
    cb.on_scene_progress = [&log](JobId id, int n, const QString &line) {
        log.add(QString("progress %1 %2 %3").arg(id).arg(n).arg(line));
    };
    // Only the file name is logged, which keeps the expected lines free of the test's home folder.
    cb.on_scene_done = [&log](JobId id, int n, const QString &path) {
        log.add(QString("done %1 %2 %3").arg(id).arg(n).arg(QFileInfo(path).fileName()));
    };
    cb.on_scene_error = [&log](JobId id, int n, const QString &message) {
        // Keeps the first six words: "Não foi possível criar a pasta" stays and the variable rest
        // of the message, such as a path, is cut off.
        log.add(QString("error %1 %2 %3").arg(id).arg(n).arg(message.section(' ', 0, 5)));
    };
    // Counts scenes made out of scenes asked for, so "2/3" means that one failed.
    cb.on_done = [&log](JobId id, int made, int total) { log.add(QString("end %1 %2/%3").arg(id).arg(made).arg(total)); };
    cb.on_error = [&log](JobId id, const QString &message) { log.add(QString("failed %1 %2").arg(id).arg(message)); };
    return cb;
}

class VideoGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override { fake.use_in_settings(); }
    FakeAiServer fake;
    // Only Gemini has a key here, which is all the storyboard and image jobs in these tests need.
    const video_gen::Keys keys = {{"gemini", FakeAiServer::GEMINI_KEY}};
};

} // namespace

TEST_F(VideoGeneratorTest, StoryboardJobDeliversTheScenesWithItsId)
{
    fake.set({{"reply_text", R"({"scenes": [{"titulo": "Abertura", "image_prompt": "a", "motion_prompt": "b"}]})"}});
    // The engine is declared before the variables its callbacks write to, so it is destroyed after
    // them. Each job must therefore be waited for before the test can return.
    VideoGenerator engine;
    std::mutex mutex;
    std::vector<video_gen::Scene> scenes;
    QStringList lines;
    JobId seen = 0;
    VideoGenerator::StoryboardCallbacks cb;
    cb.on_progress = [&](JobId, const QString &line) {
        std::lock_guard lock(mutex);
        lines << line;
    };
    cb.on_done = [&](JobId id, const std::vector<video_gen::Scene> &s) {
        std::lock_guard lock(mutex);
        seen = id;
        scenes = s;
    };
    cb.on_error = [&](JobId, const QString &m) { ADD_FAILURE() << m.toStdString(); };
    // The request repeats the arguments of video_gen::storyboard in order: idea, number of scenes,
    // style, provider and keys.
    const JobId id = engine.storyboard({"um tênis", 1, "", "gemini", keys}, cb);
    engine.wait();
    // Read without the lock, since wait() has returned and the job can no longer write. The id the
    // callback got must be the one handed to the caller, which is how a caller tells its jobs
    // apart.
    EXPECT_EQ(seen, id);
    ASSERT_EQ(scenes.size(), 1u);
    EXPECT_EQ(scenes[0].titulo, "Abertura");
    EXPECT_EQ(lines, QStringList{"Processando com Gemini 2.5-flash..."});

    // A failed storyboard ends with on_error alone, and the next job has a new id.
    fake.set({{"reply_text", "sem json"}});
    QString error;
    JobId failed_id = 0;
    // The first job is over, so changing these callbacks affects only the second. Reaching on_done
    // now counts as a failure.
    cb.on_done = [&](JobId, const std::vector<video_gen::Scene> &) { ADD_FAILURE() << "on_done after a failure"; };
    cb.on_error = [&](JobId i, const QString &m) {
        std::lock_guard lock(mutex);
        failed_id = i;
        error = m;
    };
    const JobId second = engine.storyboard({"um tênis", 1, "", "gemini", keys}, cb);
    engine.wait();
    EXPECT_NE(second, id);
    // The failure carries the second job's id, so it cannot be mistaken for a late report about
    // the first.
    EXPECT_EQ(failed_id, second);
    EXPECT_EQ(error, "Resposta da IA não veio em formato válido.");
}

TEST_F(VideoGeneratorTest, OneSceneFailingDoesNotStopTheOthers)
{
    const fs::path out = test_env::home() / "Vídeos IA";
    // Scene 2's folder cannot be made: a file stands where it would be.
    test_env::write_file(out / "bloqueio", "arquivo");
    VideoGenerator::ImagesRequest request;
    request.keys = keys;
    // The scenes carry their own numbers, which is what the callbacks report, rather than a
    // position in the list.
    request.scenes = {{1, "cat", {}, QString::fromStdString((out / "cena_1.png").string())},
                      {2, "dog", {}, QString::fromStdString((out / "bloqueio" / "cena_2.png").string())},
                      {3, "cow", {}, QString::fromStdString((out / "cena_3.png").string())}};
    Log log;
    VideoGenerator engine;
    const JobId id = engine.images(request, logging(log));
    engine.wait();
    const QString n = QString::number(id);
    // Comparing the whole sequence proves that scenes run one after another, that each ends with
    // exactly one done or error, and that the batch still closes with its end event. Scene 2
    // reports progress before its folder fails, so a progress line does not promise a file.
    EXPECT_EQ(log.all(), (QStringList{
                             "progress " + n + " 1 Gerando imagem (gemini-3.1-flash-image)...",
                             "done " + n + " 1 cena_1.png",
                             "progress " + n + " 2 Gerando imagem (gemini-3.1-flash-image)...",
                             "error " + n + " 2 Não foi possível criar a pasta",
                             "progress " + n + " 3 Gerando imagem (gemini-3.1-flash-image)...",
                             "done " + n + " 3 cena_3.png",
                             "end " + n + " 2/3",
                         }));
    EXPECT_TRUE(fs::exists(out / "cena_3.png"));
}

TEST_F(VideoGeneratorTest, CancelEndsAClipBatchAtOnce)
{
    const QString image = image_fixtures::home_file("cena_1.png");
    ASSERT_TRUE(image_fixtures::photo(640, 360).save(image));
    // The task reports "processing" at every poll and never completes, so the job is certain to be
    // waiting between polls when it is cancelled.
    fake.set({{"kling_statuses", json::array({"processing"})}});
    VideoGenerator::ClipsRequest request;
    request.access_key = FakeAiServer::KLING_ACCESS_KEY;
    request.secret_key = FakeAiServer::KLING_SECRET_KEY;
    // The motion prompt is left empty on purpose, so the request shows the default text that
    // replaces it.
    for (int i = 1; i <= 3; ++i)
        request.scenes.push_back({i, "", image, image_fixtures::home_file(QString("clipes/cena_%1.mp4").arg(i))});
    Log log;
    VideoGenerator engine;
    const JobId id = engine.clips(request, logging(log)); // real 6 s waits between polls
    // Cancelling earlier might stop the batch before anything was sent. Once the first create
    // request has arrived, the job is known to be inside scene 1.
    ASSERT_TRUE(test_env::wait_until([&] { return fake.requests("kling.create").size() == 1; }, 10000));
    QElapsedTimer timer;
    timer.start();
    engine.cancel();
    engine.wait();
    // Well under the 6 seconds between polls, so this passes only if cancelling wakes the wait
    // instead of letting it run out.
    EXPECT_LT(timer.elapsed(), 3000);
    const QString n = QString::number(id);
    // A cancel ends the batch through on_error alone: no error for scene 1, no end event with a
    // count, and nothing about scenes 2 and 3.
    EXPECT_EQ(log.all(), (QStringList{"progress " + n + " 1 Enviando cena pro Kling...",
                                      "failed " + n + " Operação cancelada."}));
    // The scene without a motion prompt asked for the default one.
    EXPECT_EQ(fake.requests("kling.create").at(0)["body"]["prompt"], "smooth cinematic motion");
    EXPECT_EQ(fake.requests("kling.create").size(), 1u);
}

TEST_F(VideoGeneratorTest, JoinOfOneClipIsThatClip)
{
    const fs::path clip = test_env::home() / "cena_1.mp4";
    // Half a second of video is enough, as the clip is only passed through.
    ASSERT_TRUE(media_fixtures::silent_video(clip, 0.5));
    const QString output = QString::fromStdString((test_env::home() / "final.mp4").string());
    VideoGenerator engine;
    std::mutex mutex;
    QStringList events;
    VideoGenerator::JoinCallbacks cb;
    cb.on_progress = [&](JobId, const QString &line) {
        std::lock_guard lock(mutex);
        events << "progress " + line;
    };
    cb.on_done = [&](JobId, const QString &path) {
        std::lock_guard lock(mutex);
        events << "done " + path;
    };
    cb.on_error = [&](JobId, const QString &m) {
        std::lock_guard lock(mutex);
        events << "error " + m;
    };
    engine.join({QString::fromStdString(clip.string())}, output, cb);
    engine.join({}, output, cb);
    engine.wait();
    // The two jobs are independent and may finish in either order. Sorting puts "done" before
    // "error" whichever came first.
    events.sort();
    // A single clip is reported under its own path, with no progress line and no copy made, which
    // is why the output must not exist afterwards. Callers have to use the path they are given,
    // not the one they asked for.
    EXPECT_EQ(events, (QStringList{"done " + QString::fromStdString(clip.string()),
                                   "error Nenhum clipe pra juntar — gere os vídeos primeiro."}));
    EXPECT_FALSE(QFileInfo::exists(output));
}
