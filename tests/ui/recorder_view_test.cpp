/*
 * Follows a RecorderView from its clock text to a saved and transcribed recording, by clicking its
 * buttons and reading its widgets, the history and the stored settings. One test feeds real sound
 * through a virtual microphone, while another replaces the capture source to produce silence and a
 * failure. The record button both starts and stops, so two clicks make one recording. A stored
 * switch has to be set before the view is built, because the view takes its initial state from
 * there.
 */
#include "tools/config.h"
#include "tools/history.h"
#include "tools/paths.h"
#include "tools/settings_keys.h"
#include "ui/recorder_view.h"
#include "ui/theme.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/status_line.h"

#include "support/sound_server.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(RecorderView, ClockText)
{
    struct Case {
        int seconds;
        const char *text;
    };
    // Minutes are not carried into hours: 6000 seconds are 100 minutes and give "100:00". 61
    // seconds give one minute and one second, both padded to two digits.
    for (const Case c : {Case{0, "00:00"}, Case{9, "00:09"}, Case{61, "01:01"}, Case{600, "10:00"}, Case{6000, "100:00"}})
        EXPECT_EQ(RecorderView::clock_text(c.seconds), c.text);
}

TEST(RecorderView, RendersInBothThemes)
{
    for (const char *mode : {"light", "dark"}) {
        theme::apply(mode);
        RecorderView view;
        view.resize(1000, 680);
        // Children of a window that is not shown count as invisible, so without this the check on
        // the play button would prove nothing.
        view.show();
        EXPECT_FALSE(view.play_button()->isVisible());
        EXPECT_EQ(view.record_button()->text(), "⏺️  Gravar");
        test_env::render_png(&view, QString("recorder_view_") + mode);
    }
    theme::apply("dark");
}

TEST(RecorderView, AChoiceThatCannotBeSavedIsShownAndStillHolds)
{
    config::set_bool(settings::RECORDER_AUTO_TRANSCRIBE, true);
    RecorderView view;
    // Locked after the view is built, so the save made by the click is what fails.
    test_env::LockedFolder data(paths::config_dir());
    if (!data.locked())
        GTEST_SKIP() << "chattr +i is not available here";
    view.auto_transcribe()->click();
    EXPECT_FALSE(view.auto_transcribe()->isChecked());
    EXPECT_EQ(view.status()->colour(), "red");
    EXPECT_TRUE(view.status()->text().startsWith("Erro: Não foi possível gravar ")) << view.status()->text().toStdString();
    // The fallback is false, so true can only come from the stored value: the click changed this
    // view but not the setting.
    EXPECT_TRUE(config::get_bool(settings::RECORDER_AUTO_TRANSCRIBE, false));
}

// A new user records, sees the meter move, gets the WAV in the recordings
// folder and its transcript (by the local engine's stand-in).
TEST(RecorderView, RecordsSpeechSavesTheWavAndTranscribesIt)
{
    REQUIRE_SOUND_SERVER();
    install_whisper_standin();
    sound_server::PipeMic mic("tela_gravador");
    RecorderView view;
    view.provider()->combo()->setCurrentIndex(1); // Whisper local
    // Has to come before the click on record, which opens the device.
    view.recorder().set_device(mic.name());
    view.resize(1000, 680);
    view.show();
    ASSERT_TRUE(view.auto_transcribe()->isChecked());

    view.record_button()->click();
    EXPECT_EQ(view.record_button()->text(), "⏹️  Parar");
    EXPECT_EQ(view.status()->text(), "🔴 Gravando — fale!");
    // The microphone is fed once the recorder is listening, so the start of the speech is not
    // lost.
    ASSERT_TRUE(test_env::wait_until([&] { return sound_server::capture_streams_on(mic.name()) == 1; }, 5000));
    const auto speech = espeak_wav(test_env::home() / "ideia.wav", "Minha ideia é gravar um vídeo curto.");
    ASSERT_TRUE(mic.feed(speech));
    // espeak ends in silence; a sustained sound after it leaves the meter up.
    ASSERT_TRUE(mic.feed_lavfi("sine=f=300:d=1"));
    ASSERT_TRUE(test_env::wait_until([&] { return view.meter()->value() > 0; }, 5000)) << "the meter never moved";
    // At 44.1 kHz this is one second of sound, enough to have something to save and transcribe.
    ASSERT_TRUE(test_env::wait_until([&] { return view.recorder().captured_frames() >= 44100; }, 5000));
    test_env::render_png(&view, "recorder_view_recording");

    // Stopping saves before the click returns, which is why the path is read below without a wait.
    // The transcription runs on afterwards and is waited for.
    view.record_button()->click();
    EXPECT_EQ(view.record_button()->text(), "⏺️  Gravar");
    EXPECT_EQ(view.meter()->value(), 0.0);
    const QString path = view.last_output();
    ASSERT_FALSE(path.isEmpty()) << view.status()->text().toStdString();
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_TRUE(view.play_button()->isVisible());
    EXPECT_TRUE(view.folder_button()->isVisible());
    const auto entries = history::get_all();
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_EQ(entries.first().tool, "Gravador");
    EXPECT_EQ(entries.first().path, path);

    ASSERT_TRUE(test_env::wait_until([&] { return view.status()->text() == "✓ Transcrição concluída!"; }, 60000))
        << view.status()->text().toStdString();
    // The stand-in gives a segment a second; they are joined by one space.
    EXPECT_TRUE(QRegularExpression(R"(^trecho 1( trecho \d+)+$)").match(view.text_box()->toPlainText()).hasMatch())
        << view.text_box()->toPlainText().toStdString();
    test_env::render_png(&view, "recorder_view_done");

    QString opened, revealed;
    // Replaced so that the buttons report the path instead of launching a player or a file
    // manager.
    view.open_file = [&](const QString &p) { opened = p; };
    view.reveal = [&](const QString &p) { revealed = p; };
    view.play_button()->click();
    view.folder_button()->click();
    EXPECT_EQ(opened, path);
    EXPECT_EQ(revealed, path);
}

TEST(RecorderView, StoppingWithNothingAndACaptureErrorOfferingWhatWasRecorded)
{
    // Switched off so that the partial save at the end starts no transcription.
    config::set_bool(settings::RECORDER_AUTO_TRANSCRIBE, false);
    RecorderView view;
    EXPECT_FALSE(view.auto_transcribe()->isChecked());
    // Nothing arrives: stopping says so.
    view.recorder().set_source([](const audio_io::CaptureOptions &o, const audio_io::BlockFn &) {
        while (o.keep_going())
            job::sleep_for(5ms);
    });
    view.record_button()->click();
    view.record_button()->click();
    EXPECT_EQ(view.status()->text(), "Erro: Nada foi gravado.");
    EXPECT_EQ(view.status()->colour(), "red");

    // A failure after some sound: the idle look, the error, and the offer.
    view.recorder().set_source([](const audio_io::CaptureOptions &, const audio_io::BlockFn &on_block) {
        // One block arrives before the exception, so there is sound left to offer for saving.
        on_block(audio_io::Block(4410, 2000));
        throw KortavoError("O microfone parou de funcionar durante a gravação.");
    });
    // Needed for the wait below, since isVisible() stays false inside a hidden window.
    view.show();
    view.record_button()->click();
    // The error is raised in the capture source and reaches the view later, so the button is
    // waited for rather than checked at once.
    ASSERT_TRUE(test_env::wait_until([&] { return view.save_partial_button()->isVisible(); }, 5000));
    EXPECT_EQ(view.status()->text(), "Erro: O microfone parou de funcionar durante a gravação.");
    EXPECT_EQ(view.record_button()->text(), "⏺️  Gravar");
    test_env::render_png(&view, "recorder_view_capture_error");
    view.save_partial_button()->click();
    EXPECT_TRUE(view.status()->text().startsWith("✓ Salvo: gravacao_")) << view.status()->text().toStdString();
    EXPECT_TRUE(QFileInfo::exists(view.last_output()));
    EXPECT_TRUE(view.text_box()->toPlainText().isEmpty()) << "the switch is off";
}

} // namespace
