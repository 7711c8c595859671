/*
 * The tests remove backgrounds from small generated images, in a logo mode and in a photo mode
 * that needs an installable component, and check the files, the callbacks and the history. A batch
 * usually goes through run(), which starts it with callbacks bound to a BatchRun and waits for the
 * end, after which the test reads that BatchRun. Only the cancel test starts a batch itself,
 * because it has to act while the first image is held in progress. Expected locations mostly come
 * from output_path(), whose naming rule is tested first with literal paths.
 */
#include "tools/bg_remover.h"

#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"
#include "tools/error_text.h"
#include "tools/history.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

using namespace bg_remover;

namespace {

using image_fixtures::logo_png;

// Collects what one batch reports. The callbacks come from a thread other than the one that called
// process(), so they write under the mutex; tests read the fields only after wait(). Nothing
// resets the fields, so a second batch needs a BatchRun of its own.
struct BatchRun {
    std::mutex mutex;
    QStringList statuses;
    bool done = false;
    // Stays at -1 unless on_done runs, so a batch that ended in an error differs from one that
    // finished with no outputs.
    int count = -1;
    QStringList written;
    QString first_output;
    QImage first_result;
    QString error;

    // The lambdas hold a pointer to this object, which must therefore outlive the batch. The mutex
    // member also makes the struct impossible to copy or move, so that pointer cannot be left
    // behind by a move.
    BgRemover::Callbacks callbacks()
    {
        BgRemover::Callbacks cb;
        cb.on_status = [this](const QString &t) {
            std::lock_guard lock(mutex);
            statuses << t;
        };
        cb.on_done = [this](const QStringList &outputs, const QImage &img) {
            std::lock_guard lock(mutex);
            written = outputs;
            count = outputs.size();
            // value(0) gives an empty string for an empty list, where indexing would be out of
            // bounds.
            first_output = outputs.value(0);
            first_result = img;
            done = true;
        };
        cb.on_error = [this](const QString &e) {
            std::lock_guard lock(mutex);
            error = e;
            // An error counts as an ending too: done says that the batch is over, and error says
            // which way it went.
            done = true;
        };
        return cb;
    }
};

// Runs one batch to its end. The ASSERT leaves only this helper when it fails, not the calling
// test, so the caller's own checks still run afterwards.
void run(BgRemover &remover, const QStringList &files, BgRemover::Mode mode, BatchRun &r, int tolerance = 30)
{
    remover.process(files, mode, tolerance, r.callbacks());
    remover.wait();
    ASSERT_TRUE(r.done);
}

// Loads a result and insists that it really is PNG data. The conversion gives every result the
// same layout with an alpha channel, so corner and centre colours compare alike; a file that
// cannot be read comes back as a null image.
QImage read_png(const QString &path)
{
    QImageReader reader(path);
    EXPECT_EQ(reader.format(), "png") << path.toStdString();
    return reader.read().convertToFormat(QImage::Format_RGBA8888);
}

} // namespace

TEST(BgRemoverHelpers, OutputPathAndImageFilter)
{
    // Only the last extension is dropped, whatever its case: "foto.final.JPG" keeps "foto.final"
    // and gains the suffix and ".png".
    EXPECT_EQ(output_path("/a/b/foto.final.JPG"), "/a/b/foto.final_sem_fundo.png");
    EXPECT_EQ(output_path("/a/logo.png"), "/a/logo_sem_fundo.png");

    // The filter ignores case but returns the paths as they were spelled and in their order. A
    // name without an extension is left out, just like the PDF.
    EXPECT_EQ(image_files({"/d/relatorio.pdf", "/d/a.PNG", "/d/b.png", "/d/semext", "/d/c.tiff"}),
              (QStringList{"/d/a.PNG", "/d/b.png", "/d/c.tiff"}));
}

TEST(BgRemover, LogoBatchWritesEveryResultAndRecordsIt)
{
    const QStringList files = {logo_png("imgs/um.png"), logo_png("imgs/dois.png", 60), logo_png("outra/tres.png")};
    BgRemover remover;
    BatchRun r;
    run(remover, files, BgRemover::Mode::Logo, r);
    ASSERT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.statuses, (QStringList{"Processando 1/3...", "Processando 2/3...", "Processando 3/3..."}));
    EXPECT_EQ(r.first_output, output_path(files[0]));
    EXPECT_EQ(r.first_result.size(), QSize(40, 40));

    for (const QString &f : files) {
        const QImage out = read_png(output_path(f));
        ASSERT_FALSE(out.isNull());
        EXPECT_EQ(out.pixelColor(0, 0).alpha(), 0);
        // QColor equality includes alpha, so the centre has to be black and fully opaque, while
        // the corner only has to be transparent.
        EXPECT_EQ(out.pixelColor(out.width() / 2, out.height() / 2), QColor(Qt::black));
    }
    const auto entries = history::get_all();
    ASSERT_EQ(entries.size(), 3);
    // The history lists the newest entry first, so entry 0 belongs to the last file of the batch.
    // Its label is the output's file name without the folder.
    EXPECT_EQ(entries[0].tool, "Remover Fundo");
    EXPECT_EQ(entries[0].path, output_path(files[2]));
    EXPECT_EQ(entries[0].label, "tres_sem_fundo.png");

    // An existing result is overwritten by the next run.
    BatchRun again;
    run(remover, {files[0]}, BgRemover::Mode::Logo, again, 80);
    EXPECT_EQ(again.count, 1);
    EXPECT_EQ(read_png(output_path(files[0])).pixelColor(0, 0).alpha(), 0);
}

// Names that meet within one batch: "logo.png" and "logo.jpg" would both
// give logo_sem_fundo.png, and "a.png" would write over the next source,
// "a_sem_fundo.png", before it is read. Every result gets a file of its own,
// no source is touched, and the count and the history hold exactly what was
// written. The sides tell which source a result came from.
TEST(BgRemover, NamesMeetingInOneBatchNeverOverwriteAnything)
{
    const QString logo = logo_png("mesmo/logo.png", 40);
    const QString logo_jpg = image_fixtures::home_file("mesmo/logo.jpg");
    // The JPEG is made from a 60-pixel logo kept in another folder, so it shares its base name
    // with the 40-pixel logo.png but not its size.
    ASSERT_TRUE(QImage(logo_png("outro/grande.png", 60)).save(logo_jpg, "JPEG", 95));
    const QString a = logo_png("mesmo/a.png", 48);
    const QString a_out_named = logo_png("mesmo/a_sem_fundo.png", 56);
    // Read before the batch starts, to be compared byte for byte afterwards.
    const std::string untouched = test_env::read_file(a_out_named.toStdString());

    BgRemover remover;
    BatchRun r;
    run(remover, {logo, logo_jpg, a, a_out_named}, BgRemover::Mode::Logo, r);
    ASSERT_TRUE(r.error.isEmpty()) << r.error.toStdString();

    const QString dir = image_fixtures::home_file("mesmo");
    // In batch order: logo.png takes logo_sem_fundo.png; logo.jpg wants the same name and gets _2;
    // a.png wants a_sem_fundo.png, which is a source, and also gets _2; a_sem_fundo.png simply
    // gains a second suffix. The four sides differ, so a swapped result would show.
    const struct {
        QString output;
        int side;
    } expected[] = {{dir + "/logo_sem_fundo.png", 40},
                    {dir + "/logo_sem_fundo_2.png", 60},
                    {dir + "/a_sem_fundo_2.png", 48},
                    {dir + "/a_sem_fundo_sem_fundo.png", 56}};
    QStringList outputs;
    for (const auto &e : expected) {
        outputs << e.output;
        const QImage out = read_png(e.output);
        EXPECT_EQ(out.size(), QSize(e.side, e.side)) << e.output.toStdString();
        EXPECT_EQ(out.pixelColor(0, 0).alpha(), 0) << e.output.toStdString();
    }
    EXPECT_EQ(r.written, outputs);
    EXPECT_EQ(r.count, 4);
    // By now the results exist on disk, yet the names come out the same: numbering depends on the
    // batch and not on files left by an earlier run.
    EXPECT_EQ(bg_remover::output_paths({logo, logo_jpg, a, a_out_named}), outputs);
    EXPECT_EQ(test_env::read_file(a_out_named.toStdString()), untouched) << "a source of the batch was overwritten";

    // get_all() gives the newest entry first, so prepending restores the order in which the
    // results were written.
    QStringList recorded;
    for (const auto &entry : history::get_all())
        recorded.prepend(entry.path);
    EXPECT_EQ(recorded, outputs);
}

TEST(BgRemover, UnreadableFileStopsTheBatchAndEarlierResultsStay)
{
    const QString good = logo_png("lote/a.png");
    const QString bad = image_fixtures::home_file("lote/b.png");
    // The name ends in .png, so only the content can reveal that this is no image.
    test_env::write_file(bad.toStdString(), "isto não é uma imagem");
    const QString never = logo_png("lote/c.png");

    BgRemover remover;
    BatchRun r;
    run(remover, {good, bad, never}, BgRemover::Mode::Logo, r);
    EXPECT_FALSE(r.error.isEmpty());
    // Still -1: on_done never ran, although one result had been written before the failure.
    EXPECT_EQ(r.count, -1);
    EXPECT_TRUE(QFileInfo::exists(output_path(good)));
    EXPECT_FALSE(QFileInfo::exists(output_path(bad)));
    EXPECT_FALSE(QFileInfo::exists(output_path(never)));
    ASSERT_EQ(history::get_all().size(), 1);
}

// A cancel lets the image in progress finish and ends the batch with one
// on_error before the next image; the finished output stays recorded.
TEST(BgRemover, CancelStopsTheBatchBeforeTheNextImage)
{
    const QStringList files = {logo_png("parar/a.png"), logo_png("parar/b.png"), logo_png("parar/c.png")};
    BgRemover remover;
    BatchRun r;
    int endings = 0;
    // The first image waits until the cancel has been made, as a user's
    // click would come while it is being processed.
    std::promise<void> reached, cancelled;
    std::shared_future<void> go = cancelled.get_future().share();
    BgRemover::Callbacks cb = r.callbacks();
    // Replaces the recording callback and repeats its work, then holds the worker at the first
    // image. The lock is released before the wait. The size check lets set_value() run once only,
    // since a second call on the same promise throws.
    cb.on_status = [&](const QString &t) {
        {
            std::lock_guard lock(r.mutex);
            r.statuses << t;
        }
        if (r.statuses.size() == 1) {
            reached.set_value();
            go.wait();
        }
    };
    // The init-capture copies the old callback before the assignment replaces it. Calling
    // cb.on_done from inside the lambda instead would make it call itself.
    cb.on_done = [&, done = cb.on_done](const QStringList &outputs, const QImage &img) {
        ++endings;
        done(outputs, img);
    };
    cb.on_error = [&, error = cb.on_error](const QString &e) {
        ++endings;
        error(e);
    };
    remover.process(files, BgRemover::Mode::Logo, 30, cb);
    // The order matters from here: the worker is known to be inside the first image, the cancel is
    // made, and only then is the worker released. Releasing it first could let the second image
    // start, and calling wait() first would never return.
    reached.get_future().wait();
    remover.cancel();
    cancelled.set_value();
    remover.wait();
    EXPECT_EQ(endings, 1);
    EXPECT_EQ(r.error, "Operação cancelada.");
    EXPECT_EQ(r.statuses, QStringList{"Processando 1/3..."});
    EXPECT_TRUE(QFileInfo::exists(output_path(files[0])));
    EXPECT_FALSE(QFileInfo::exists(output_path(files[1])));
    EXPECT_FALSE(QFileInfo::exists(output_path(files[2])));
    EXPECT_EQ(history::get_all().size(), 1);
}

TEST(BgRemover, PhotoModeWithoutTheComponentAsksForIt)
{
    const QString file = logo_png("foto.png");
    BgRemover remover;
    BatchRun r;
    run(remover, {file}, BgRemover::Mode::Photo, r);
    // The error text carries the identifier of the component it asks for; a plain error would give
    // an empty optional here.
    EXPECT_EQ(error_text::component_id(r.error), std::optional<QString>("remover-fundo")) << r.error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(output_path(file)));
}

TEST(BgRemover, PhotoModeRunsTheModelAndKeepsItLoaded)
{
    install_component_standin("remover-fundo");
    const QStringList files = {logo_png("fotos/pessoa.png", 20), logo_png("fotos/produto.png", 30)};

    BgRemover remover;
    BatchRun first;
    run(remover, files, BgRemover::Mode::Photo, first);
    ASSERT_TRUE(first.error.isEmpty()) << first.error.toStdString();
    EXPECT_EQ(first.count, 2);
    // The loading message comes once, before the first image, and is not part of the x/2 count.
    EXPECT_EQ(first.statuses, (QStringList{"Carregando modelo de IA (1ª vez baixa ~170 MB)...", "Processando 1/2...",
                                            "Processando 2/2..."}));

    // The stand-in model cuts away the left half and paints the rest green.
    for (const QString &f : files) {
        const QImage out = read_png(output_path(f));
        const int w = QImage(f).width();
        ASSERT_EQ(out.size(), QSize(w, w));
        EXPECT_EQ(out.pixelColor(0, w / 2).alpha(), 0);
        EXPECT_EQ(out.pixelColor(w - 1, w / 2), QColor(0, 255, 0));
    }
    // Column 19 is the right edge of the 20-pixel first image, so it lies in the half painted
    // green.
    EXPECT_EQ(first.first_result.pixelColor(19, 0), QColor(0, 255, 0));
    EXPECT_EQ(history::get_all().size(), 2);

    BatchRun second;
    run(remover, {files[0]}, BgRemover::Mode::Photo, second);
    // The same remover is used again and no loading message appears, so the model outlives a
    // batch.
    EXPECT_EQ(second.statuses, QStringList{"Processando 1/1..."});
    const std::string calls = test_env::read_file(test_env::home() / "rembg_calls.jsonl");
    // The whole log is compared: one new_session followed by three removes, for files 0, 1 and
    // then 0 again. A second load or an extra call would fail the test. The byte counts equal the
    // sizes of the source files on disk.
    EXPECT_EQ(calls,
              "{\"call\": \"new_session\", \"model\": \"u2net\"}\n"
              "{\"call\": \"remove\", \"bytes\": " + std::to_string(QFileInfo(files[0]).size()) +
                  ", \"model\": \"u2net\"}\n"
              "{\"call\": \"remove\", \"bytes\": " + std::to_string(QFileInfo(files[1]).size()) +
                  ", \"model\": \"u2net\"}\n"
              "{\"call\": \"remove\", \"bytes\": " + std::to_string(QFileInfo(files[0]).size()) +
                  ", \"model\": \"u2net\"}\n");

    // A file the model cannot read fails the run with a readable message.
    const QString bad = image_fixtures::home_file("fotos/ruim.png");
    test_env::write_file(bad.toStdString(), "nada");
    BatchRun third;
    run(remover, {bad}, BgRemover::Mode::Photo, third);
    EXPECT_FALSE(third.error.isEmpty());
    // No component identifier here, so a bad image is not mistaken for a missing component.
    EXPECT_FALSE(error_text::component_id(third.error).has_value());
}
