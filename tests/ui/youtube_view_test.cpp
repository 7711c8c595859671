/*
 * Drives the video download view and the downloader section of the settings through simulated
 * clicks, and checks the texts, colours and button states a user would see. The view tests share a
 * fixture that points the configuration at a test video site before the view exists. Work started
 * by a click goes on after the click returns, so the tests check the immediate labels first and
 * then poll until the job ends or the widget changes. The settings test stands apart from the
 * fixture and serves its own package index.
 */
#include "ui/youtube_view.h"

#include "support/static_server.h"
#include "support/test_env.h"
#include "support/video_site.h"
#include "tools/config.h"
#include "tools/history.h"
#include "tools/settings_keys.h"
#include "tools/youtube_downloader.h"
#include "ui/settings_downloader.h"
#include "ui/theme.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/transcription_options.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

TEST(YouTubeViewTexts, DurationsAndFoldersReadShort)
{
    struct Case {
        double seconds;
        const char *text;
    };
    // Zero and negative durations give an empty text. Fractions are cut, not rounded: 247.9 is 4
    // minutes and 7.9 seconds, hence 4min07s. From one hour on the seconds are dropped: 3907 is
    // 3600 + 307, and 307 seconds hold 5 full minutes, hence 1h05min. The smaller unit is padded
    // to two digits, the leading one is not.
    for (const Case &c : {Case{0, ""}, Case{-1, ""}, Case{247.9, "4min07s"}, Case{59, "0min59s"}, Case{3907, "1h05min"},
                          Case{36000, "10h00min"}})
        EXPECT_EQ(YouTubeView::fmt_duration(c.seconds), c.text) << c.seconds;
    // A short path comes back unchanged; the longer one below keeps only its last two components
    // behind an ellipsis.
    EXPECT_EQ(YouTubeView::short_folder("/home/ana/Downloads/Kortavo"), "/home/ana/Downloads/Kortavo");
    EXPECT_EQ(YouTubeView::short_folder("/home/ana/Documentos/Trabalho/Cursos/Aulas gravadas"),
              ".../Cursos/Aulas gravadas");
}

// Members are destroyed in reverse order, so the view goes first, then the site, and the directory
// the site was given goes last. Keep this order when adding members.
struct YouTubeViewTest : ::testing::Test {
    QTemporaryDir site_dir;
    std::unique_ptr<VideoSite> site;
    std::unique_ptr<YouTubeView> view;

    void SetUp() override
    {
        theme::apply("dark");
        site = std::make_unique<VideoSite>(site_dir.path().toStdString());
        // The view refuses links from other domains, so the test site's own domain has to be in
        // the accepted list for its pages to get through.
        config::set_value(settings::YOUTUBE_DOMAINS, site->domain() + ",youtu.be");
        config::set_value(settings::YOUTUBE_OUTPUT_DIR, QString::fromStdString((test_env::home() / "Vídeos baixados").string()));
        install_downloader();
        // Built only after the theme, the settings and the downloader are in place, so that
        // nothing it reads while being constructed predates them.
        view = std::make_unique<YouTubeView>();
        view->resize(1000, 760);
        view->show();
    }

    // Goes through the real clipboard and the button, not the entry, because pasting also starts
    // the lookup that fills the card. Setting the entry's text directly does not.
    void paste(const QString &text)
    {
        QApplication::clipboard()->setText(text);
        QTest::mouseClick(view->paste_button(), Qt::LeftButton);
    }

    // Gives the result of the wait, so a job that outlives the timeout shows up as false; callers
    // assert on it before looking at the outcome.
    bool idle(int timeout_ms = 120000)
    {
        return test_env::wait_until([&] { return !view->busy(); }, timeout_ms);
    }
};

TEST_F(YouTubeViewTest, StartsWithTheDefaultsAndRefusesMissingOrForeignLinks)
{
    EXPECT_EQ(view->format_combo()->currentText(), "Áudio (M4A — original do YouTube)");
    EXPECT_EQ(view->options()->model_combo()->currentText(), "Small — recomendado");
    EXPECT_EQ(view->options()->language_combo()->currentText(), "Português");
    // isHidden looks at the widget's own hidden flag, so these checks do not depend on whether its
    // parents are on screen.
    EXPECT_TRUE(view->video_card()->isHidden());
    EXPECT_TRUE(view->live_strip()->isHidden());
    EXPECT_TRUE(view->open_button()->isHidden());

    // The entry is still empty here. The two refusals go through different buttons, so both
    // download and transcribe are shown to check the link.
    QTest::mouseClick(view->download_button(), Qt::LeftButton);
    EXPECT_EQ(view->status()->text(), "Cole o link primeiro.");
    EXPECT_EQ(view->status()->colour(), "orange");
    view->link_entry()->setText("https://vimeo.com/123");
    QTest::mouseClick(view->transcribe_button(), Qt::LeftButton);
    EXPECT_EQ(view->status()->text(), "Link não parece ser do YouTube.");
    EXPECT_FALSE(view->busy());

    // A pasted text that is no link of the site fills the entry and reads nothing.
    paste("  não é um link  ");
    EXPECT_EQ(view->link_entry()->text(), "não é um link");
    EXPECT_EQ(view->status()->text(), "Link não parece ser do YouTube."); // unchanged: nothing was read
    EXPECT_FALSE(view->downloader_busy());

    // With Gemini the Whisper model is hidden; it comes back in its place.
    view->options()->provider_widget()->combo()->setCurrentIndex(0);
    EXPECT_FALSE(view->options()->model_row()->isVisibleTo(view.get()));
    view->options()->provider_widget()->combo()->setCurrentIndex(1);
    EXPECT_TRUE(view->options()->model_row()->isVisibleTo(view.get()));
}

TEST_F(YouTubeViewTest, PasteShowsTheCardThenADownloadIsSavedAndCancelWorks)
{
    paste(site->page("simples"));
    // Read with no wait in between, so the message must be set while the click is being handled.
    EXPECT_EQ(view->status()->text(), "Buscando informações do vídeo...");
    ASSERT_TRUE(test_env::wait_until([&] { return view->video_card()->isVisible(); }, 60000))
        << view->status()->text().toStdString();
    EXPECT_EQ(view->card_title()->text(), "Aula de teste: revisão?");
    EXPECT_EQ(view->card_meta()->text(), "Canal Kortavo  •  4min07s");
    EXPECT_TRUE(view->status()->text().isEmpty());

    view->format_combo()->setCurrentIndex(0); // video
    QTest::mouseClick(view->download_button(), Qt::LeftButton);
    // The busy label and the disabled second button must also be in place when the click returns,
    // which keeps a second job from being started through it.
    EXPECT_EQ(view->download_button()->text(), "⏳  Baixando...");
    EXPECT_FALSE(view->transcribe_button()->isEnabled());
    ASSERT_TRUE(idle()) << view->status()->text().toStdString();
    EXPECT_EQ(view->status()->colour(), "green") << view->status()->text().toStdString();
    EXPECT_TRUE(view->status()->text().startsWith("✓ Salvo: Aula de teste")) << view->status()->text().toStdString();
    EXPECT_TRUE(QFileInfo(view->last_result()).isFile());
    EXPECT_TRUE(view->last_result().startsWith(view->output_dir()));
    EXPECT_FALSE(view->open_button()->isHidden());
    EXPECT_EQ(view->download_button()->text(), "⬇️  Baixar");
    const auto entries = history::get_all();
    // Fatal on purpose: calling first() on an empty list is not allowed.
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_EQ(entries.first().tool, "YouTube");
    EXPECT_EQ(entries.first().path, view->last_result());

    // A slow one: the strip shows the progress, then the cancel.
    paste(site->page("lento"));
    // Waits for the new title, not for visibility, since the card from the previous video may
    // still be showing and would end the wait too early.
    ASSERT_TRUE(test_env::wait_until([&] { return view->card_title()->text() == "Aula longa"; }, 60000));
    QTest::mouseClick(view->download_button(), Qt::LeftButton);
    EXPECT_FALSE(view->live_strip()->isHidden());
    // Taken before the wait for progress, so the later comparison has a starting glyph to differ
    // from.
    const QString first = view->spinner_char();
    ASSERT_TRUE(test_env::wait_until([&] { return view->strip_text()->text().startsWith("Baixando... "); }, 120000));
    // The spinner turns (it may have come round to the same glyph when looked at once).
    EXPECT_TRUE(test_env::wait_until([&] { return view->spinner_char() != first; }, 3000));
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(view.get(), "youtube_downloading_" + mode);
    }
    // Cancelling has two stages: the strip changes at once, while the job ends later and reports
    // through the same red error status as a failure.
    QTest::mouseClick(view->cancel_button(), Qt::LeftButton);
    EXPECT_EQ(view->strip_text()->text(), "Cancelando...");
    ASSERT_TRUE(idle(30000));
    EXPECT_EQ(view->status()->text(), "Erro: Cancelado pelo usuário.");
    EXPECT_EQ(view->status()->colour(), "red");
    EXPECT_TRUE(view->live_strip()->isHidden());
    EXPECT_TRUE(view->download_button()->isEnabled());
}

TEST_F(YouTubeViewTest, DownloadAndTranscribeSwitchesToAudioAndFillsTheText)
{
    view->options()->provider_widget()->combo()->setCurrentIndex(1); // Whisper (the stand-in)
    // Video is chosen so that the switch to audio, checked right after the click, is a real
    // change.
    view->format_combo()->setCurrentIndex(0);                        // video
    view->link_entry()->setText(site->page("dash"));                // typed: no card
    QTest::mouseClick(view->transcribe_button(), Qt::LeftButton);
    EXPECT_EQ(view->format_combo()->currentText(), "Áudio (M4A — original do YouTube)");
    ASSERT_TRUE(idle()) << view->status()->text().toStdString();
    EXPECT_TRUE(view->video_card()->isHidden());
    EXPECT_EQ(view->status()->text(), "✓ Concluído  |  Idioma: pt");
    // The transcript arrives as four pieces, joined in order with single spaces.
    EXPECT_EQ(view->text_box()->toPlainText(), "trecho 1 trecho 2 trecho 3 trecho 4");
    EXPECT_TRUE(view->last_result().endsWith("Aula em DASH.m4a")) << view->last_result().toStdString();
    EXPECT_EQ(view->transcribe_button()->text(), "⬇️📝  Baixar e Transcrever");
    // Only a plain download enters the history.
    EXPECT_TRUE(history::get_all().isEmpty());
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(view.get(), "youtube_transcribed_" + mode);
    }
    QTest::mouseClick(view->clear_button(), Qt::LeftButton);
    EXPECT_TRUE(view->text_box()->toPlainText().isEmpty());
}

TEST(SettingsDownloaderSection, ShowsTheVersionAndUpgradesFromTheIndex)
{
    install_downloader();
    QTemporaryDir newer;
    const auto index = newer_downloader_index(newer.path().toStdString(), "2099.01.02");
    // Held by pointer so that the server can be shut down halfway through the test.
    auto server = std::make_unique<StaticServer>(index);
    config::set_value(settings::COMPONENT_INDEX_URL, QString::fromStdString(server->url("simple")));

    SettingsDownloader section;
    section.resize(700, 120);
    section.show();
    EXPECT_EQ(section.update_button()->text(), "⬆️  Atualizar yt-dlp");
    // The version is filled in some time after the section is shown, so the label has to be
    // polled.
    ASSERT_TRUE(test_env::wait_until([&] { return section.version_label()->text() == "Versão: 2023.03.04"; }, 60000))
        << section.version_label()->text().toStdString();
    std::vector<QImage> shots;
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        shots.push_back(test_env::render_png(&section, "settings_downloader_" + mode));
    }
    test_env::expect_theme_pair(shots[0], shots[1]);

    QTest::mouseClick(section.update_button(), Qt::LeftButton);
    EXPECT_EQ(section.update_button()->text(), "⏳ Atualizando...");
    EXPECT_FALSE(section.update_button()->isEnabled());
    QTest::mouseClick(section.update_button(), Qt::LeftButton); // ignored while it runs
    ASSERT_TRUE(test_env::wait_until([&] { return !section.updating(); }, 180000));
    // The success label is temporary and returns to the normal one within the 8 seconds allowed
    // below, so it is checked as soon as the update ends.
    EXPECT_EQ(section.update_button()->text(), "✓ Atualizado!");
    EXPECT_TRUE(section.update_button()->isEnabled());
    ASSERT_TRUE(test_env::wait_until([&] { return section.version_label()->text() == "Versão: 2099.01.02"; }, 60000))
        << section.version_label()->text().toStdString();
    ASSERT_TRUE(test_env::wait_until([&] { return section.update_button()->text() == "⬆️  Atualizar yt-dlp"; }, 8000));

    // A failed upgrade is no success.
    server.reset();
    // The configured index address still points at the server just destroyed, so this upgrade has
    // nothing to fetch from. The button must end on the error text yet stay enabled, so the user
    // can try again.
    QTest::mouseClick(section.update_button(), Qt::LeftButton);
    ASSERT_TRUE(test_env::wait_until([&] { return !section.updating(); }, 180000));
    EXPECT_EQ(section.update_button()->text(), "Erro — tente de novo");
    EXPECT_TRUE(section.update_button()->isEnabled());
}

} // namespace
