#include "ui/auto_cuts_view.h"

#include "app/app.h"
#include "support/media_fixtures.h"
#include "support/status_bus_log.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"
#include "tools/history.h"
#include "tools/status_bus.h"
#include "ui/theme.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/widgets/header.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

using test_env::bus_messages;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// Finds the row by provider id instead of a fixed index. This relies on the combo box listing its
// rows in the same order as PROVIDERS().
void use_whisper(AutoCutsView &v)
{
    const auto &providers = TranscribeProviderWidget::PROVIDERS();
    for (int i = 0; i < providers.size(); ++i)
        if (providers[i].second == Transcriber::PROVIDER_WHISPER)
            v.provider()->combo()->setCurrentIndex(i);
}

} // namespace

TEST(AutoCutsView, DefaultsAndValidation)
{
    AutoCutsView v;
    EXPECT_EQ(v.file_label()->text(), "Nenhum selecionado");
    EXPECT_EQ(v.count_label()->text(), "3 cortes");
    EXPECT_EQ(v.count_slider()->value(), 3);
    EXPECT_EQ(v.min_entry()->text(), "30");
    EXPECT_EQ(v.max_entry()->text(), "90");
    EXPECT_TRUE(v.subtitles_box()->isChecked());
    EXPECT_TRUE(v.vertical_box()->isChecked());
    EXPECT_EQ(v.size_choice()->value(), "médio");
    EXPECT_EQ(v.model_combo()->currentData().toString(), "small");
    EXPECT_EQ(v.model_combo()->count(), 3);
    // The view has not been shown, so isVisible() would be false for everything; isHidden() tells
    // whether the widget itself was hidden.
    EXPECT_TRUE(v.cancel_button()->isHidden());
    EXPECT_TRUE(v.folder_button()->isHidden());
    EXPECT_TRUE(v.findChild<ToolHeader *>()->back_button()->isHidden());
    theme::apply("dark");
    v.resize(1100, 720);
    test_env::render_png(&v, "auto_cuts_empty_dark");
    v.count_slider()->setValue(7);
    EXPECT_EQ(v.count_label()->text(), "7 corte(s)");

    // With no video chosen, the run is refused before the durations matter.
    v._process();
    EXPECT_EQ(v.status()->text(), "Escolha um vídeo primeiro.");
    EXPECT_EQ(v.status()->colour(), "orange");

    // This file is never created, so the durations below must be rejected before the video is
    // opened.
    v._set_input(q(test_env::home() / "x.mp4"));
    EXPECT_EQ(v.file_label()->text(), "x.mp4");
    // Each pair breaks the rule for the bounds. 4 is too short as a minimum, while the runs
    // further down accept 5; 30 to 30 shows that the maximum must be strictly larger; text and an
    // empty field count as invalid too. A refusal must not leave the view busy.
    for (const auto &[lo, hi] : std::vector<std::pair<QString, QString>>{
             {"4", "10"}, {"30", "30"}, {"abc", "90"}, {"50", "40"}, {"30", "9.5"}, {"", "90"}}) {
        v.min_entry()->setText(lo);
        v.max_entry()->setText(hi);
        v._process();
        EXPECT_EQ(v.status()->text(), "Duração inválida (ex: de 30 a 90).") << lo.toStdString() << "-" << hi.toStdString();
        EXPECT_FALSE(v.busy());
    }

    // The Whisper model is offered only for the local engine.
    const auto &providers = TranscribeProviderWidget::PROVIDERS();
    for (int i = 0; i < providers.size(); ++i) {
        v.provider()->combo()->setCurrentIndex(i);
        EXPECT_EQ(v.model_row()->isHidden(), providers[i].second == Transcriber::PROVIDER_GEMINI);
    }
    // 125.9 seconds is two minutes and 5.9 seconds; the fraction is cut off, not rounded, giving
    // 02:05 and not 02:06.
    EXPECT_EQ(AutoCutsView::_mm_ss(125.9), "02:05");
}

// A new user's run: the clips appear one by one, land in the history, and
// the folder is offered at the end.
TEST(AutoCutsView, ClipsArriveAsRowsAndInTheHistory)
{
    install_whisper_standin();
    // Messages left by an earlier test could satisfy the contains() checks below.
    bus_messages().clear();
    const fs::path video = test_env::home() / "podcast.mp4";
    ASSERT_TRUE(media_fixtures::video_with_tone(video, 12));
    AutoCutsView v;
    use_whisper(v);
    QStringList opened, revealed;
    // These hooks replace opening a file, showing a folder and the file chooser, so that nothing
    // outside the test is launched and the requested paths can be compared.
    v.open_file = [&](const QString &p) { opened << p; };
    v.reveal = [&](const QString &p) { revealed << p; };
    v.choose_file = [&](QWidget *) { return q(video); };
    v.choose_button()->click();
    v.count_slider()->setValue(2);
    // Two clips of 5 to 6 seconds fit into the 12 seconds of video.
    v.min_entry()->setText("5");
    v.max_entry()->setText("6");
    v.run_button()->click();
    EXPECT_TRUE(v.busy());
    EXPECT_EQ(v.run_button()->text(), "⏳  Processando...");
    EXPECT_FALSE(v.cancel_button()->isHidden());
    EXPECT_TRUE(v.empty_hint()->isHidden());
    ASSERT_TRUE(test_env::wait_until([&] { return !v.busy(); }, 180000));

    ASSERT_EQ(v.status()->colour(), "green") << v.status()->text().toStdString();
    const QString dir = q(test_env::home() / "Cortes - podcast");
    EXPECT_EQ(v.status()->text(), "✓ 2 cortes prontos!\nPasta: " + dir);
    EXPECT_EQ(v.row_count(), 2);
    EXPECT_TRUE(v.cancel_button()->isHidden());
    EXPECT_FALSE(v.folder_button()->isHidden());
    EXPECT_EQ(v.run_button()->text(), "🎬  Gerar cortes");
    // Rows count from zero and file names from one, so row 1 plays the clip named corte_02_.
    v.play_button(1)->click();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened[0].startsWith(dir + "/corte_02_")) << opened[0].toStdString();
    v.folder_button()->click();
    EXPECT_EQ(revealed, QStringList{dir});

    const auto entries = history::get_all();
    // One entry per clip, newest first: entries[0] is the second clip, the same file that row 1
    // opened.
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].tool, "Cortes Automáticos");
    EXPECT_EQ(entries[0].path, opened[0]);
    // The label is transcript text, and it begins at piece 7 rather than 1 because this is the
    // later clip.
    EXPECT_EQ(entries[0].label, "trecho 7 trecho 8 trecho 9");
    // Logged messages have the form colour|text, so one string checks both.
    EXPECT_TRUE(bus_messages().contains("gray|Cortes: 1/3 — Transcrevendo vídeo (Whisper local)..."))
        << bus_messages().join("\n").toStdString();
    EXPECT_TRUE(bus_messages().contains("green|✓ 2 cortes gerados!"));

    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        v.resize(1100, 720);
        test_env::render_png(&v, "auto_cuts_" + mode);
    }
    theme::apply("dark");
}

// Cancelling ends through the error path: the status turns red with "Erro: Cancelado." and the bus
// reports an error, after which the view can run again.
TEST(AutoCutsView, CancelEndsWithCancelado)
{
    install_whisper_standin();
    bus_messages().clear();
    const fs::path video = test_env::home() / "longo.mp4";
    // A longer video keeps the job running long enough for the cancel to land in the middle of it.
    ASSERT_TRUE(media_fixtures::video_with_tone(video, 40));
    AutoCutsView v;
    use_whisper(v);
    v._set_input(q(video));
    v.min_entry()->setText("5");
    v.max_entry()->setText("10");
    v._process();
    // Waits for the first step to be reported, so the cancel hits work in progress and not a job
    // that is still starting.
    ASSERT_TRUE(test_env::wait_until([&] { return v.status()->text().startsWith("1/3"); }, 60000));
    v.cancel_button()->click();
    // Set by the click itself; the job stops later and has ten seconds to do so.
    EXPECT_EQ(v.status()->text(), "Cancelando...");
    EXPECT_EQ(v.status()->colour(), "orange");
    ASSERT_TRUE(test_env::wait_until([&] { return !v.busy(); }, 10000));
    EXPECT_EQ(v.status()->text(), "Erro: Cancelado.");
    EXPECT_EQ(v.status()->colour(), "red");
    EXPECT_TRUE(v.cancel_button()->isHidden());
    EXPECT_TRUE(v.run_button()->isEnabled());
    EXPECT_TRUE(bus_messages().contains("red|Cortes: erro"));
}

// Opens the page by its id and looks for the view among the app's children, so it fails if that id
// no longer leads to an AutoCutsView.
TEST(AutoCutsView, IsRegistered)
{
    App app;
    app.navigate("auto_cuts");
    EXPECT_NE(app.findChild<AutoCutsView *>(), nullptr);
}
