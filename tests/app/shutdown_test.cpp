/*
 * Puts the real main window into five long jobs, one per table row, then closes and deletes it
 * while the job is still going. Each row gets its own fake AI server and window, and its start
 * function returns only once the job is seen waiting or working. The loop then times the shutdown
 * and compares the child processes with a list taken before the window existed. The rows depend on
 * that order: settings first, then the process list, the window, the job and the close.
 */
#include "app/app.h"
#include "tools/config.h"
#include "tools/settings_keys.h"
#include "ui/audio_to_text_view.h"
#include "ui/ocr_view.h"
#include "ui/pdf_summary_view.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/video_editor_view.h"
#include "ui/video_to_audio_view.h"
#include "ui/widgets/status_line.h"

#include "support/child_processes.h"
#include "support/fake_ai_server.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

// Closing the main window while a long job runs must end the program at once:
// every engine calls its job off (network waits, quota waits, child
// processes) and nothing is left running behind it.

namespace {

QString home_path(const char *name)
{
    return QString::fromStdString((test_env::home() / name).string());
}

// One row of the table. A failed ASSERT inside `start` returns only from the lambda, so the loop
// has to ask for fatal failures itself.
struct Case {
    const char *name;
    // Starts the job on its screen; returns when it is in its long wait.
    std::function<void(App &, FakeAiServer &)> start;
};

// Navigates to the screen, then casts it to its concrete type so that a row can start the job
// through that screen's own methods. It uses EXPECT because ASSERT works only in functions that
// return void.
template <typename ViewT>
ViewT *open(App &app, const char *id)
{
    app.navigate(id);
    auto *view = dynamic_cast<ViewT *>(app.view(id));
    EXPECT_NE(view, nullptr) << id;
    return view;
}

// Polls until the fake server has recorded a request on `route`, which shows that the job has been
// sent and now depends on the reply. False means that none came within the limit.
bool requested(FakeAiServer &fake, const char *route)
{
    return test_env::wait_until([&] { return !fake.requests(route).empty(); }, 20000);
}

} // namespace

TEST(Shutdown, ClosingTheWindowMidJobEndsAtOnceAndLeavesNoChild)
{
    const Case cases[] = {
        {"resumo de PDF à espera do Gemini",
         [](App &app, FakeAiServer &fake) {
             // A 120-second hang is forty times the 3 seconds allowed for closing, so a shutdown
             // that sat out the reply would fail the timing. It is queued before the job starts,
             // so the request meets it.
             fake.enqueue("gemini.generate", {{"behaviour", "hang"}, {"seconds", 120}});
             test_env::write_file(test_env::home() / "ata.txt", "Reunião de planejamento. Decidimos o orçamento.");
             auto *view = open<PDFSummaryView>(app, "pdf_summary");
             view->set_document(home_path("ata.txt"));
             view->_summarize();
             ASSERT_TRUE(requested(fake, "gemini.generate"));
         }},
        {"OCR à espera do Gemini",
         [](App &app, FakeAiServer &fake) {
             fake.enqueue("gemini.generate", {{"behaviour", "hang"}, {"seconds", 120}});
             QImage image(240, 80, QImage::Format_RGB32);
             image.fill(Qt::white);
             // The temporary painter is destroyed at the end of this statement, so painting has
             // ended before the image is saved.
             QPainter(&image).drawText(image.rect(), Qt::AlignCenter, "Nota 123");
             ASSERT_TRUE(image.save(home_path("nota.png")));
             auto *view = open<OCRView>(app, "ocr");
             view->open_image(home_path("nota.png"));
             ASSERT_TRUE(test_env::wait_until([&] { return !view->loading(); }));
             view->_extract();
             ASSERT_TRUE(requested(fake, "gemini.generate"));
         }},
        {"transcrição na espera da cota",
         [](App &app, FakeAiServer &fake) {
             // Here the server does answer, with a refusal, so the wait that closing must cut
             // short is the program's own pause before another try.
             fake.enqueue("gemini.generate", {{"preset", "gemini_quota"}, {"retry_delay", "45s"}}, "gemini-2.5-flash");
             ASSERT_TRUE(media_fixtures::tone(test_env::home() / "aula.wav", 2));
             auto *view = open<AudioToTextView>(app, "audio_to_text");
             view->provider()->combo()->setCurrentIndex(0);
             // The provider was picked by position; a reordered list fails here at once instead of
             // as a timeout further down.
             ASSERT_EQ(view->provider()->get_provider(), "gemini");
             view->set_files({home_path("aula.wav")});
             view->start();
             ASSERT_TRUE(requested(fake, "gemini.generate"));
             // The quota reply has arrived and the 30-second wait begun.
             ASSERT_TRUE(test_env::wait_until([&] { return view->status()->text().contains("Cota atingida"); }));
         }},
        {"conversão de um arquivo longo",
         [](App &app, FakeAiServer &) {
             // Two hours of sound encode for far longer than the test lasts.
             ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=7200:r=8000", "-c:a", "pcm_u8"},
                                                test_env::home() / "longo.wav"));
             auto *view = open<VideoToAudioView>(app, "video_to_audio");
             view->_set_input(home_path("longo.wav"));
             view->_convert();
             ASSERT_TRUE(test_env::wait_until(
                 [] { return !media_fixtures::processes_with(home_path("longo.wav")).isEmpty(); }, 20000));
         }},
        {"junção de vídeos no editor",
         [](App &app, FakeAiServer &) {
             // Joined into a 1080p frame, 100 small seconds encode for long.
             ASSERT_TRUE(media_fixtures::clock_video(test_env::home() / "longo.mp4", 100));
             ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "color=size=1920x1080:rate=25:duration=1",
                                                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
                                                test_env::home() / "grande.mp4"));
             auto *view = open<VideoEditorView>(app, "video_editor");
             // Replaces the save dialog, which would otherwise wait for a person.
             view->choose_save_path = [](QWidget *, const QString &, const QString &) { return home_path("unido.mp4"); };
             view->add_join_videos({home_path("longo.mp4"), home_path("grande.mp4")});
             view->_join();
             // FFmpeg is writing the result under its temporary name.
             ASSERT_TRUE(test_env::wait_until(
                 [] { return !media_fixtures::entries(test_env::home()).filter(".part").isEmpty(); }, 30000));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAiServer fake;
        fake.use_in_settings();
        config::set_value(settings::GEMINI_API_KEY, FakeAiServer::GEMINI_KEY);
        // Processes already present at this point, before the window is built, are not blamed on
        // it.
        const auto before = test_env::children();

        auto *app = new App();
        app->show();
        c.start(*app, fake);
        // Reached when a start function failed an ASSERT. The window is on the heap, so it is
        // deleted before the whole test is abandoned.
        if (::testing::Test::HasFatalFailure()) {
            delete app;
            return;
        }
        // The measured time covers both the close and the destructor, since a job may be called
        // off in either.
        const auto begin = std::chrono::steady_clock::now();
        app->close();
        delete app;
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_LT(took, std::chrono::seconds(3))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

        // A child counts as left behind when its pid is missing from the earlier list; its command
        // line goes into the message.
        QStringList left;
        for (const auto &[pid, line] : test_env::children())
            if (!before.count(pid))
                left << line;
        EXPECT_TRUE(left.isEmpty()) << "children outlived the window: " << left.join(" | ").toStdString();
        EXPECT_TRUE(media_fixtures::processes_with(home_path("longo.wav")).isEmpty());
        EXPECT_TRUE(media_fixtures::processes_with(home_path("longo.mp4")).isEmpty());
    }
}
