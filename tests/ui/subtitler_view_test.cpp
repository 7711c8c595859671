/*
 * Drives a SubtitlerView through its widgets and hooks and checks the texts, button states and
 * options it gives back. The look of the subtitle is judged from pixels: the preview is grabbed as
 * an image, and ink_of tells how much of a colour is there and how high it sits. Tests that run a
 * job first make a short video, then wait for busy() to turn false before they read the status.
 * Dialogs stay out of the way because a test replaces the view's callbacks or lets a timer answer
 * the modal question.
 */
#include "ui/subtitler_view.h"

#include "app/app.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"
#include "tools/history.h"
#include "ui/theme.h"
#include "ui/widgets/file_drop.h"
#include "ui/widgets/header.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// Pixels of the sample text's colour in a grab of the mock-up, and the mean
// row at which they sit.
struct Ink {
    int count = 0;
    double mean_y = 0;
};
// Scans the whole image and averages the rows of the matching pixels: matches on rows 10, 10 and
// 13 give a count of 3 and a mean of 11. Rows are image pixels, so they compare with a widget's
// height only at a device pixel ratio of 1.
Ink ink_of(const QImage &image, const QColor &colour)
{
    Ink ink;
    double sum = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The tolerance takes in slight shading but keeps the tested colours apart: white
            // matches from 236 up in each channel, while the green of #FF69B4 (105) matches from
            // 86 to 124.
            if (std::abs(c.red() - colour.red()) < 20 && std::abs(c.green() - colour.green()) < 20
                && std::abs(c.blue() - colour.blue()) < 20) {
                ++ink.count;
                sum += y;
            }
        }
    }
    // Without a match the mean stays 0 instead of becoming 0/0, so a caller has to look at the
    // count before trusting the row.
    if (ink.count)
        ink.mean_y = sum / ink.count;
    return ink;
}

} // namespace

TEST(SubtitlerView, DefaultsAndRenders)
{
    SubtitlerView view;
    EXPECT_EQ(view.file_label()->text(), "Nenhum vídeo");
    EXPECT_EQ(view.font_combo()->currentText(), "Arial");
    EXPECT_EQ(view.size_choice()->value(), "Médio");
    EXPECT_EQ(view.position_choice()->value(), "Embaixo");
    EXPECT_EQ(view.style_combo()->currentText(), "Clássico (branco c/ borda)");
    EXPECT_EQ(view.colour_combo()->currentText(), "Branco");
    EXPECT_FALSE(view.uppercase_box()->isChecked());
    // Both buttons act on a finished video, and a new view has none yet.
    EXPECT_FALSE(view.open_button()->isEnabled());
    EXPECT_FALSE(view.folder_button()->isEnabled());
    EXPECT_EQ(view.style_combo()->count(), 4);
    EXPECT_EQ(view.colour_combo()->count(), 6);
    // The installed Liberation and DejaVu families are offered beside the common names.
    EXPECT_GE(view.font_combo()->findText("DejaVu Sans"), 0);
    EXPECT_GE(view.font_combo()->findText("Segoe UI"), 0);
    auto *header = view.findChild<ToolHeader *>();
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(header->back_button()->isHidden());

    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        view.resize(1000, 700);
        test_env::render_png(&view, "subtitler_" + mode);
    }
    // The theme outlives the view, so dark is put back for the tests that follow.
    theme::apply("dark");
}

TEST(SubtitlerView, MockUpFollowsEveryChoice)
{
    SubtitlerView view;
    view.resize(1000, 700);
    view.show();
    // Lets the layout settle, since the preview's height is read just below and every expected row
    // is a fraction of it.
    QApplication::processEvents();
    SubtitlePreview *preview = view.preview();
    const int h = preview->height();

    const Ink bottom = ink_of(preview->grab().toImage(), Qt::white);
    // With hardly any ink the mean row would say nothing, so the test stops here.
    ASSERT_GT(bottom.count, 100);
    // The text should sit about 84% of the way down, within 5% of the height: for a preview 200
    // high, rows 158 to 178.
    EXPECT_NEAR(bottom.mean_y, h * 0.84, h * 0.05);

    view.position_choice()->set_value("Topo");
    const Ink top = ink_of(preview->grab().toImage(), Qt::white);
    EXPECT_NEAR(top.mean_y, h * 0.16, h * 0.05);

    view.colour_combo()->setCurrentText("Rosa");
    // No white at all may remain, which shows that the text was repainted and that nothing else in
    // the mock-up counts as white.
    EXPECT_EQ(ink_of(preview->grab().toImage(), Qt::white).count, 0);
    EXPECT_GT(ink_of(preview->grab().toImage(), QColor("#FF69B4")).count, 100);

    view.size_choice()->set_value("Pequeno");
    const int small = ink_of(preview->grab().toImage(), QColor("#FF69B4")).count;
    view.size_choice()->set_value("Enorme");
    const int huge = ink_of(preview->grab().toImage(), QColor("#FF69B4")).count;
    EXPECT_GT(huge, small * 2);

    // The "Caixa" styles draw a black box behind the text instead of an outline.
    view.style_combo()->setCurrentText("Caixa preta (YouTube)");
    EXPECT_GT(ink_of(preview->grab().toImage(), Qt::black).count, 2000);
    view.uppercase_box()->setChecked(true);
    EXPECT_TRUE(preview->look().uppercase);
    // The options are read after the style and uppercase changes, so this also shows that the
    // earlier colour, size and position choices survive them.
    EXPECT_EQ(view.options().color, "Rosa");
    EXPECT_DOUBLE_EQ(view.options().font_size_pct, 0.1);
    EXPECT_EQ(view.options().position, "Topo");
}

TEST(SubtitlerView, DropsAndMissingVideo)
{
    SubtitlerView view;
    view._run();
    EXPECT_EQ(view.status()->text(), "Escolha um vídeo primeiro.");
    EXPECT_EQ(view.status()->colour(), "orange");
    EXPECT_FALSE(view.busy());

    const fs::path notes = test_env::home() / "notas.txt";
    const fs::path video = test_env::home() / "Minha aula.MKV";
    test_env::write_file(notes, "x");
    // Exactly 3 × 1048576 bytes, which the label shows as 3 MB. The content is no real video, so
    // the drop has to be accepted by its name, upper-case extension included.
    test_env::write_file(video, std::string(3 * 1048576, 'v'));
    view._on_drop({q(notes)});
    EXPECT_TRUE(view.input_path().isEmpty());
    // The unsuitable first file is passed over, and the video behind it is taken.
    view._on_drop({q(notes), q(video)});
    EXPECT_EQ(view.input_path(), q(video));
    EXPECT_EQ(view.file_label()->text(), "Minha aula.MKV  (3 MB)");
}

TEST(SubtitlerView, BurnsAndOffersTheResult)
{
    install_whisper_standin();
    const fs::path video = test_env::home() / "talk.mp4";
    ASSERT_TRUE(media_fixtures::video_with_tone(video, 2));
    SubtitlerView view;
    QStringList opened, revealed;
    view.open_file = [&](const QString &p) { opened << p; };
    view.reveal = [&](const QString &p) { revealed << p; };
    // Stands in for the file dialog that a click on the drop zone would open.
    view.choose_file = [&](QWidget *) { return q(video); };
    Q_EMIT view.drop_zone()->clicked();
    ASSERT_EQ(view.input_path(), q(video));

    view.run_button()->click();
    // The click returns while the job is still going, so the busy state can be checked before the
    // wait below.
    EXPECT_TRUE(view.busy());
    EXPECT_FALSE(view.run_button()->isEnabled());
    EXPECT_EQ(view.run_button()->text(), "⏳  Processando...");
    EXPECT_FALSE(view.progress()->isHidden());
    ASSERT_TRUE(test_env::wait_until([&] { return !view.busy(); }, 120000));
    // busy() also turns false after a failure; the green status is what proves success, and its
    // text is printed otherwise.
    ASSERT_EQ(view.status()->colour(), "green") << view.status()->text().toStdString();
    EXPECT_EQ(view.status()->text(), "✓ Pronto: " + QFileInfo(view.last_output()).fileName());
    EXPECT_TRUE(view.progress()->isHidden());
    EXPECT_EQ(view.run_button()->text(), "💬  Gerar vídeo legendado");
    ASSERT_TRUE(view.open_button()->isEnabled());
    view.open_button()->click();
    view.folder_button()->click();
    EXPECT_EQ(opened, QStringList{view.last_output()});
    EXPECT_EQ(revealed, QStringList{view.last_output()});
    EXPECT_EQ(history::get_all().front().tool, "Legendar Vídeo");
}

TEST(SubtitlerView, MissingEngineOffersTheDownload)
{
    const fs::path video = test_env::home() / "talk.mp4";
    ASSERT_TRUE(media_fixtures::video_with_tone(video, 1));
    SubtitlerView view;
    view._set_input(q(video));
    // The component offer is a modal question: answer "no" and note its title.
    QString asked;
    // The timer has to run before _run(), because a modal question holds up the code that opened
    // it and only events still get through.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&asked, &poll] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            // Stopping first keeps a further tick from answering again.
            poll.stop();
            asked = box->windowTitle();
            box->button(QMessageBox::No)->click();
        }
    });
    poll.start(20);
    view._run();
    ASSERT_TRUE(test_env::wait_until([&] { return !view.busy(); }, 30000));
    EXPECT_EQ(view.status()->colour(), "red");
    EXPECT_TRUE(view.status()->text().startsWith("Erro: Transcrição offline ainda não baixada."))
        << view.status()->text().toStdString();
    EXPECT_FALSE(view.open_button()->isEnabled());
    // The question may appear only after busy() has turned false, hence a wait of its own.
    ASSERT_TRUE(test_env::wait_until([&] { return !asked.isEmpty(); }, 5000));
    EXPECT_EQ(asked, "Baixar Transcrição offline (Whisper)");
}

TEST(SubtitlerView, IsRegistered)
{
    App app;
    app.navigate("subtitler");
    EXPECT_NE(app.findChild<SubtitlerView *>(), nullptr);
}
