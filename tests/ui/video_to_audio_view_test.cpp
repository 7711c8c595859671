/*
 * Drives the screen that turns a video or sound file into audio and, on request, into text. The
 * conversions are real FFmpeg runs on small generated media, so the cases read codec, bit rate and
 * loudness back from the written files; transcription goes to a Whisper replacement that logs its
 * calls. Most cases follow one path: choose a file, start, wait until the view is no longer busy,
 * then compare status, buttons, last output, history and status bus. Others close the screen in
 * mid-run, drop files on it, and check that its text is readable in both themes.
 */
#include "ui/video_to_audio_view.h"

#include "app/app.h"
#include "support/child_processes.h"
#include "support/media_fixtures.h"
#include "support/status_bus_log.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"
#include "tools/history.h"
#include "tools/status_bus.h"
#include "ui/theme.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/view.h"
#include "ui/widgets/file_drop.h"
#include "ui/widgets/header.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDropEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <vector>

#include <chrono>
#include <memory>

namespace fs = std::filesystem;
using media_fixtures::ScopedTmpDir;

using test_env::bus_messages;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// Acts out a drag by sending the enter and then the drop directly to the widget, in the order Qt
// delivers them. sendEvent returns once they are handled, and the events only borrow the mime
// data, so the caller keeps it and has to delete it.
void drop(QWidget *target, QMimeData *mime)
{
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// False means the job was still running after a minute. The buttons and the status are settled
// enough to check once this returns true.
bool finished(VideoToAudioView &v)
{
    return test_env::wait_until([&] { return !v.busy(); }, 60000);
}

// Starts each case with an empty message log and the dark theme, both of which are shared by the
// whole process and may have been changed by the case before.
class VideoToAudioViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus_messages().clear();
        theme::apply("dark");
    }
    fs::path home = test_env::home();
    // Temporary files go to this folder, which lets a case check that a failed run left none
    // behind.
    ScopedTmpDir tmp{test_env::home() / "tmp"};
};

TEST_F(VideoToAudioViewTest, LosslessFormatsDisableTheQualityAndTheSliderNamesTheBoost)
{
    VideoToAudioView v;
    QStringList formats;
    for (int i = 0; i < v.format_combo()->count(); ++i)
        formats << v.format_combo()->itemText(i);
    EXPECT_EQ(formats, (QStringList{"MP3", "WAV", "OGG", "FLAC", "M4A"}));
    EXPECT_EQ(v.format_combo()->currentText(), "MP3");
    EXPECT_EQ(v.quality_combo()->currentText(), "192 kbps");
    EXPECT_EQ(v.file_label()->text(), "Nenhum arquivo selecionado");

    struct Case {
        QString format;
        bool quality_enabled;
    };
    // Formats with and without a quality setting alternate, so every step has to flip the two
    // widgets; a state that merely stayed as it was would be caught.
    for (const Case &c : {Case{"WAV", false}, Case{"MP3", true}, Case{"FLAC", false}, Case{"OGG", true}}) {
        v.format_combo()->setCurrentText(c.format);
        EXPECT_EQ(v.quality_combo()->isEnabled(), c.quality_enabled) << c.format.toStdString();
        EXPECT_EQ(v.quality_label()->isEnabled(), c.quality_enabled) << c.format.toStdString();
    }

    EXPECT_EQ(v.volume_label()->text(), "100% (normal)");
    struct Step {
        int value;
        QString label;
    };
    // The label gives the gain over normal: 400 reads as +300, 250 as +150. Going back to 100 has
    // to restore the "normal" wording, and 101 is the smallest step that counts as louder.
    for (const Step &s : {Step{400, "400% (+300% mais alto)"}, Step{250, "250% (+150% mais alto)"},
                          Step{100, "100% (normal)"}, Step{101, "101% (+1% mais alto)"}}) {
        v.volume_slider()->setValue(s.value);
        EXPECT_EQ(v.volume_label()->text(), s.label);
    }
    // The function takes a factor, not a percentage. 1.0049 is 100.49%, which rounds to 100, so
    // the choice of wording follows the rounded number.
    EXPECT_EQ(VideoToAudioView::_volume_label(1.0049), "100% (normal)");
}

TEST_F(VideoToAudioViewTest, ConvertNeedsAFile)
{
    VideoToAudioView v;
    QTest::mouseClick(v.convert_button(), Qt::LeftButton);
    EXPECT_EQ(v.status()->text(), "Selecione um arquivo primeiro.");
    EXPECT_EQ(v.status()->colour(), "orange");
    // Not busy straight after the click: the refusal comes before any job is started.
    EXPECT_FALSE(v.busy());
}

TEST_F(VideoToAudioViewTest, ConvertingWritesBesideTheSourceAndRecordsIt)
{
    const fs::path song = home / "Músicas/song.mp3";
    // The source is written at 64k, so finding 192 kb/s in the result shows that it was encoded
    // anew at the default quality and not copied.
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=d=4", "-b:a", "64k"}, song));
    VideoToAudioView v;
    v.resize(1000, 700);
    v.choose_file = [&](QWidget *) { return q(song); };
    QTest::mouseClick(v.choose_button(), Qt::LeftButton);
    EXPECT_EQ(v.file_label()->text(), "song.mp3");
    EXPECT_EQ(v.input_path(), q(song));

    QTest::mouseClick(v.convert_button(), Qt::LeftButton);
    // Read right after the click, so both buttons are locked before the job can report anything; a
    // second run cannot be started over the first.
    EXPECT_FALSE(v.convert_button()->isEnabled());
    EXPECT_FALSE(v.transcribe_button()->isEnabled());
    EXPECT_FALSE(v.open_button()->isVisibleTo(&v));
    ASSERT_TRUE(finished(v));

    // Source and target are both MP3 in the same folder. The added "_convertido" keeps the output
    // from landing on its own input.
    const QString out = q(home / "Músicas/song_convertido.mp3");
    EXPECT_EQ(v.status()->text(), "✓ Salvo: song_convertido.mp3");
    EXPECT_EQ(v.status()->colour(), "green");
    EXPECT_EQ(v.last_output(), out);
    EXPECT_TRUE(v.open_button()->isVisibleTo(&v));
    EXPECT_TRUE(v.convert_button()->isEnabled());
    EXPECT_TRUE(media_fixtures::report(out.toStdString()).contains("192 kb/s"));
    const auto entries = history::get_all();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].tool, "Vídeo → Áudio");
    EXPECT_EQ(entries[0].path, out);
    // Progress goes to the bus under the tool's name in gray, and the closing line has to be the
    // last message, with no late progress after it.
    EXPECT_TRUE(bus_messages().contains("gray|Vídeo → Áudio: Convertendo... 0%")) << bus_messages().join("\n").toStdString();
    EXPECT_EQ(bus_messages().last(), "green|✓ Conversão concluída: song_convertido.mp3");
    test_env::render_png(&v, "video_to_audio_done_dark");
}

TEST_F(VideoToAudioViewTest, LosslessConversionWithFullVolumeIgnoresTheQuality)
{
    const fs::path clip = home / "aula.mp4";
    ASSERT_TRUE(media_fixtures::video_with_tone(clip, 3));
    // The source's loudness is measured first, since the check at the end is about the difference
    // and not about an absolute level.
    const auto source_db = media_fixtures::mean_volume(clip);
    ASSERT_TRUE(source_db.has_value());
    VideoToAudioView v;
    v._set_input(q(clip));
    v.format_combo()->setCurrentText("WAV");
    // The combo is disabled for WAV, but code can still change it. The value has to be ignored,
    // which the missing "320 kb/s" in the report confirms.
    v.quality_combo()->setCurrentText("320 kbps");
    v.volume_slider()->setValue(400);
    QTest::mouseClick(v.convert_button(), Qt::LeftButton);
    ASSERT_TRUE(finished(v));
    ASSERT_EQ(v.status()->colour(), "green") << v.status()->text().toStdString();
    const QString report = media_fixtures::report(home / "aula.wav");
    EXPECT_TRUE(report.contains("pcm_s16le"));
    EXPECT_FALSE(report.contains("320 kb/s"));
    const auto db = media_fixtures::mean_volume(home / "aula.wav");
    ASSERT_TRUE(db.has_value());
    // 400% is four times the amplitude: 20 × log10(4) is about 12.04 dB. Half a decibel is left
    // for measuring, and the figure holds only while the tone is quiet enough not to clip when
    // raised.
    EXPECT_NEAR(*db - *source_db, 12.0, 0.5);
}

TEST_F(VideoToAudioViewTest, AVideoWithoutSoundShowsTheErrorAndFreesTheButtons)
{
    ASSERT_TRUE(media_fixtures::silent_video(home / "Gravações/tela.mp4", 1));
    VideoToAudioView v;
    v.resize(1000, 700);
    // The window is really shown here because the scroll position checked below needs a layout
    // with true sizes.
    v.show();
    v._set_input(q(home / "Gravações/tela.mp4"));
    // The transcribe button converts first, so a file without a sound track fails in that step and
    // the message is about the audio.
    QTest::mouseClick(v.transcribe_button(), Qt::LeftButton);
    ASSERT_TRUE(finished(v));
    EXPECT_EQ(v.status()->text(), "Erro: ffmpeg falhou ao processar o áudio. Confira se o arquivo tem faixa de áudio.");
    EXPECT_EQ(v.status()->colour(), "red");
    // The settings column is taller than this window: the failure is
    // scrolled into view below the buttons.
    QApplication::processEvents();
    QScrollArea *column = nullptr;
    // Climbs from the status line to the nearest scroll area. qobject_cast gives null for other
    // widgets, and the loop ends at the first match or when there are no more parents.
    for (QWidget *w = v.status()->parentWidget(); w && !column; w = w->parentWidget())
        column = qobject_cast<QScrollArea *>(w);
    ASSERT_TRUE(column);
    // Position in the visible part of the column, after scrolling. The whole rectangle has to fit,
    // so a line cut off at the edge fails too.
    const QRect status_rect(v.status()->mapTo(column->viewport(), QPoint(0, 0)), v.status()->size());
    EXPECT_TRUE(column->viewport()->rect().contains(status_rect))
        << status_rect.y() << "+" << status_rect.height() << " in " << column->viewport()->height() << " scrolled "
        << column->verticalScrollBar()->value() << "/" << column->verticalScrollBar()->maximum();
    EXPECT_TRUE(v.convert_button()->isEnabled());
    EXPECT_TRUE(v.transcribe_button()->isEnabled());
    EXPECT_FALSE(v.open_button()->isVisibleTo(&v));
    // A failed run is not recorded in history and leaves nothing in the temporary folder.
    EXPECT_TRUE(history::get_all().isEmpty());
    EXPECT_TRUE(media_fixtures::entries(tmp.work_dir()).isEmpty());
    theme::apply("light");
    test_env::render_png(&v, "video_to_audio_error_light");
}

// Closing the screen in the middle of a long conversion: it goes at once,
// FFmpeg with it, no partial file stays, and the updates the job still
// posts are dropped instead of reaching a screen that is gone.
TEST_F(VideoToAudioViewTest, ClosingTheScreenMidConversionStopsItAtOnce)
{
    // An hour of silence: tens of seconds of MP3 encoding.
    const fs::path input = home / "audios/longo.wav";
    // At 8000 one-byte samples a second, an hour takes about 29 MB: quick to make, yet long enough
    // to encode that the run is caught in the middle.
    ASSERT_TRUE(media_fixtures::ffmpeg(
        {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "3600", "-c:a", "pcm_u8"}, input));
    // Held by pointer so that the screen can be destroyed at a chosen moment, in the middle of the
    // job.
    auto v = std::make_unique<VideoToAudioView>();
    v->_set_input(q(input));
    v->_convert();
    // Under way: FFmpeg is writing the MP3 beside the source.
    ASSERT_TRUE(test_env::wait_until([&] { return fs::exists(home / "audios/longo.mp3"); }, 60000));
    // Guards the measurement: had the conversion already ended, closing the screen would be quick
    // for the wrong reason.
    ASSERT_TRUE(v->busy());

    // Timed with the steady clock, which a change of the system time does not affect. Three
    // seconds is far below the time the encoding still needs, so waiting for it to end would fail.
    const auto started = std::chrono::steady_clock::now();
    v.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(3))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    QApplication::processEvents(); // what the job posted last is dropped
    // No child process left means that FFmpeg ended with the screen and was not left running by
    // itself.
    EXPECT_TRUE(test_env::child_command_lines().isEmpty())
        << test_env::child_command_lines().join(", ").toStdString();
    // Only the source remains in the folder, so the half-written MP3 seen above was removed.
    EXPECT_EQ(media_fixtures::entries(home / "audios"), QStringList{"longo.wav"});
    EXPECT_TRUE(history::get_all().isEmpty());
}

// "Converter e Transcrever" converts, then transcribes the new file on this
// screen with the provider, model and language chosen here: the pieces stream
// into its own box and the done line names the language. Nothing is handed
// to "Áudio → Texto", which may be busy with a run of its own.
TEST_F(VideoToAudioViewTest, ConvertAndTranscribeShowsTheTranscriptOnThisScreen)
{
    install_whisper_standin();
    ASSERT_TRUE(media_fixtures::video_with_tone(home / "Vídeos/aula.mp4", 2));
    // The whole application is built here, not just the view, because the case also checks which
    // screen is current after the run and after going back.
    App app;
    app.navigate("video_to_audio");
    auto *v = qobject_cast<VideoToAudioView *>(app.view("video_to_audio"));
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->provider()->get_provider(), "gemini");
    EXPECT_FALSE(v->model_row()->isVisibleTo(v));
    // Index 1 is Whisper. The model row belongs to it alone of the two providers tried here, so it
    // is hidden before this line and visible after it.
    v->provider()->combo()->setCurrentIndex(1);
    EXPECT_TRUE(v->model_row()->isVisibleTo(v));
    QStringList models, languages;
    for (int i = 0; i < v->model_combo()->count(); ++i)
        models << v->model_combo()->itemText(i);
    for (int i = 0; i < v->language_combo()->count(); ++i)
        languages << v->language_combo()->itemText(i);
    EXPECT_EQ(models, (QStringList{"Tiny — mais rápido", "Base", "Small — recomendado", "Medium",
                                   "Large — melhor precisão"}));
    // The readable name is the item's text, while the id passed on to the engine is its data.
    EXPECT_EQ(v->model_combo()->currentData().toString(), "small");
    EXPECT_EQ(languages, (QStringList{"Detectar automaticamente", "Português", "Inglês", "Espanhol", "Francês"}));
    // Moves both choices away from their defaults, so that "tiny" and "es" in the call log can
    // only come from what was picked here.
    v->model_combo()->setCurrentIndex(0);
    v->language_combo()->setCurrentText("Espanhol");

    // "Copiar" on an empty box leaves the clipboard alone.
    QApplication::clipboard()->setText("antes");
    QTest::mouseClick(v->copy_button(), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "antes");
    EXPECT_EQ(v->copy_button()->text(), "Copiar");

    // Old text is placed in the box to show that a new run clears it as it starts, before the
    // first piece arrives.
    v->text_box()->setPlainText("texto de uma execução anterior");
    v->_set_input(q(home / "Vídeos/aula.mp4"));
    QTest::mouseClick(v->transcribe_button(), Qt::LeftButton);
    EXPECT_TRUE(v->text_box()->toPlainText().isEmpty());
    EXPECT_FALSE(v->convert_button()->isEnabled());
    EXPECT_FALSE(v->transcribe_button()->isEnabled());
    // Two minutes instead of one, as this run converts and then transcribes.
    ASSERT_TRUE(test_env::wait_until([&] { return !v->busy(); }, 120000));

    const QString out = q(home / "Vídeos/aula.mp3");
    // The pieces are joined in the order they came, with nothing left of the earlier text.
    EXPECT_EQ(v->text_box()->toPlainText(), "trecho 1 trecho 2");
    EXPECT_EQ(v->status()->text(), "✓ Concluído  |  Idioma: es");
    EXPECT_EQ(v->status()->colour(), "green");
    EXPECT_EQ(v->last_output(), out);
    EXPECT_TRUE(v->open_button()->isVisibleTo(v));
    EXPECT_TRUE(v->convert_button()->isEnabled());
    EXPECT_TRUE(v->transcribe_button()->isEnabled());
    EXPECT_EQ(app.current_view(), "video_to_audio");
    // The log is searched as plain text and not parsed, so the patterns depend on its exact
    // spacing, such as the blank after each colon.
    const std::string calls = test_env::read_file(home / "whisper_calls.jsonl");
    EXPECT_NE(calls.find("\"size\": \"tiny\""), std::string::npos) << calls;
    EXPECT_NE(calls.find("\"language\": \"es\""), std::string::npos) << calls;
    EXPECT_NE(calls.find("V\\u00eddeos/aula.mp3\""), std::string::npos) << calls; // JSON escapes the "í"
    // The conversion itself is neither announced nor recorded.
    for (const auto &entry : history::get_all())
        EXPECT_NE(entry.tool, "Vídeo → Áudio");
    for (const QString &m : bus_messages())
        EXPECT_FALSE(m.contains("Conversão concluída")) << m.toStdString();
    // filter() keeps the messages that contain the phrase, so one progress line under this
    // screen's name is enough.
    EXPECT_FALSE(bus_messages().filter("Vídeo → Áudio: Transcrevendo").isEmpty())
        << bus_messages().join("\n").toStdString();

    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        app.resize(1180, 720);
        v->resize(1180 - 220, 720 - 30);
        test_env::render_png(v, "video_to_audio_transcribed_" + mode);
    }
    theme::apply("dark");

    QTest::mouseClick(v->copy_button(), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "trecho 1 trecho 2");
    EXPECT_EQ(v->copy_button()->text(), "✓ Copiado!");
    // The button goes back to its normal label by itself; four seconds is the longest this may
    // take.
    ASSERT_TRUE(test_env::wait_until([&] { return v->copy_button()->text() == "Copiar"; }, 4000));
    QTest::mouseClick(v->clear_button(), Qt::LeftButton);
    EXPECT_TRUE(v->text_box()->toPlainText().isEmpty());
    EXPECT_TRUE(v->status()->text().isEmpty());

    // "← Voltar" leads home.
    auto *header = v->findChild<ToolHeader *>();
    ASSERT_NE(header, nullptr);
    QTest::mouseClick(header->back_button(), Qt::LeftButton);
    EXPECT_EQ(app.current_view(), "home");
}

// A transcription that fails after a good conversion: the error in red, the
// buttons back, the converted file kept and openable; a missing engine is
// offered for download as everywhere else.
TEST_F(VideoToAudioViewTest, ATranscriptionFailureIsShownAndTheAudioKept)
{
    // A sound file serves as input as well. It becomes tom.mp3 first, and that file has to outlive
    // the failure that follows.
    ASSERT_TRUE(media_fixtures::tone(home / "tom.wav", 1));
    VideoToAudioView v;
    v.provider()->combo()->setCurrentIndex(1); // Whisper, not installed here
    v._set_input(q(home / "tom.wav"));
    QString asked;
    auto *timer = new QTimer(&v);
    timer->setInterval(20);
    // The download question is a modal box, which holds the thread in its own event loop. The
    // timer keeps firing inside that loop, so it can note the title and press "No"; it is started
    // before the click because afterwards nothing else could answer. As long as no message box is
    // active the cast gives null and the timer tries again after 20 ms.
    QObject::connect(timer, &QTimer::timeout, [&asked, timer] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            timer->stop();
            asked = box->windowTitle();
            box->button(QMessageBox::No)->click();
        }
    });
    timer->start();
    QTest::mouseClick(v.transcribe_button(), Qt::LeftButton);
    ASSERT_TRUE(finished(v));
    // The box can open after the run has ended, so the question is waited for separately.
    ASSERT_TRUE(test_env::wait_until([&] { return !asked.isEmpty(); }, 5000));
    EXPECT_EQ(asked, "Baixar Transcrição offline (Whisper)");
    EXPECT_TRUE(v.status()->text().startsWith("Erro: ")) << v.status()->text().toStdString();
    EXPECT_FALSE(v.status()->text().contains("[")) << v.status()->text().toStdString();
    EXPECT_EQ(v.status()->colour(), "red");
    EXPECT_TRUE(v.transcribe_button()->isEnabled());
    // The output is remembered although the transcription failed, which is what keeps the audio
    // within reach from the screen.
    EXPECT_EQ(v.last_output(), q(home / "tom.mp3"));
    EXPECT_TRUE(fs::exists(home / "tom.mp3"));
}

TEST_F(VideoToAudioViewTest, DroppingAFileChoosesIt)
{
    ASSERT_TRUE(media_fixtures::tone(home / "Áudios/nota.wav", 1));
    fs::create_directories(home / "pasta");
    VideoToAudioView v;
    auto *mime = new QMimeData;
    // The folder comes first on purpose: the drop has to pass over it and take the file behind it,
    // not just look at the first entry.
    mime->setUrls({QUrl::fromLocalFile(q(home / "pasta")), QUrl::fromLocalFile(q(home / "Áudios/nota.wav"))});
    drop(v.drop_zone(), mime);
    EXPECT_EQ(v.input_path(), q(home / "Áudios/nota.wav"));
    EXPECT_EQ(v.file_label()->text(), "nota.wav");

    auto *folder_only = new QMimeData;
    folder_only->setUrls({QUrl::fromLocalFile(q(home / "pasta"))});
    drop(v.drop_zone(), folder_only);
    // A refused drop leaves the earlier choice in place and shows a warning.
    EXPECT_EQ(v.input_path(), q(home / "Áudios/nota.wav")) << "a folder is not an input";
    EXPECT_EQ(v.status()->colour(), "orange");
    // Freed by hand because the drop events do not take the data over.
    delete mime;
    delete folder_only;
}

TEST_F(VideoToAudioViewTest, RendersInBothThemes)
{
    ASSERT_TRUE(media_fixtures::tone(home / "Minhas gravações/entrevista com o professor de matemática.wav", 1));
    // Filled in loop order, dark then light, which is what indexes 0 and 1 stand for at the end.
    std::vector<QImage> empties, chosens;
    for (const QString mode : {"dark", "light"}) {
        // Adds the theme's name to any failure inside the loop, where the same lines run twice.
        SCOPED_TRACE(mode.toStdString());
        // Applied before the two views are built, so each is created under the theme it is drawn
        // in.
        theme::apply(mode);
        VideoToAudioView empty;
        empty.resize(1180 - 220, 720 - 30);
        const QImage shot = test_env::render_png(&empty, "video_to_audio_" + mode);
        EXPECT_EQ(shot.size(), empty.size());
        const QLabel *title = test_env::label_with_text(&empty, "Vídeo → Áudio");
        ASSERT_TRUE(title);
        const auto r = test_env::readability(shot, &empty, title);
        // 4.5 to 1 is the WCAG minimum contrast for text of normal size.
        EXPECT_GE(r.contrast, 4.5) << r.text.name().toStdString() << " on " << r.background.name().toStdString();
        empties.push_back(shot);

        VideoToAudioView chosen;
        chosen.resize(1180 - 220, 720 - 30);
        chosen._set_input(q(home / "Minhas gravações/entrevista com o professor de matemática.wav"));
        chosen.format_combo()->setCurrentText("FLAC");
        chosen.volume_slider()->setValue(250);
        const QImage chosen_shot = test_env::render_png(&chosen, "video_to_audio_chosen_" + mode);
        // The chosen file's name is shown, readable, where the screen shows it.
        const QLabel *name = nullptr;
        // Looks for part of the long name, so a label that adds other text around it is found too.
        for (const QLabel *label : chosen.findChildren<QLabel *>())
            if (label->text().contains("entrevista com o professor"))
                name = label;
        ASSERT_TRUE(name);
        EXPECT_GE(test_env::readability(chosen_shot, &chosen, name).contrast, 4.5);
        chosens.push_back(chosen_shot);
    }
    // Compares the two themes with each other for the same state, the empty screen first and then
    // the one with a file chosen.
    test_env::expect_theme_pair(empties[0], empties[1]);
    test_env::expect_theme_pair(chosens[0], chosens[1]);
    theme::apply("dark");
}

} // namespace
