#include "ui/video_to_audio_view.h"

#include "app/app.h"
#include "support/child_processes.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "tools/history.h"
#include "tools/status_bus.h"
#include "ui/theme.h"
#include "ui/view.h"
#include "ui/widgets/file_drop.h"
#include "ui/widgets/header.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace fs = std::filesystem;
using media_fixtures::ScopedTmpDir;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// The bus has no unsubscribe: one subscriber for the whole program.
QStringList &bus_messages()
{
    static QStringList *messages = [] {
        auto *list = new QStringList;
        status_bus::subscribe([list](const QString &m, const QString &c) { *list << c + "|" + m; });
        return list;
    }();
    return *messages;
}

void drop(QWidget *target, QMimeData *mime)
{
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

bool finished(VideoToAudioView &v)
{
    return test_env::wait_until([&] { return !v.busy(); }, 60000);
}

// Stands in for the "Áudio → Texto" screen: records what it was handed.
class FakeAudioToText : public View {
    Q_OBJECT
public:
    using View::View;
    Q_INVOKABLE void transcribe_file(const QString &path) { received << path; }
    QStringList received;
};

class VideoToAudioViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus_messages().clear();
        theme::apply("dark");
    }
    fs::path home = test_env::home();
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
    for (const Step &s : {Step{400, "400% (+300% mais alto)"}, Step{250, "250% (+150% mais alto)"},
                          Step{100, "100% (normal)"}, Step{101, "101% (+1% mais alto)"}}) {
        v.volume_slider()->setValue(s.value);
        EXPECT_EQ(v.volume_label()->text(), s.label);
    }
    EXPECT_EQ(VideoToAudioView::_volume_label(1.0049), "100% (normal)");
}

TEST_F(VideoToAudioViewTest, ConvertNeedsAFile)
{
    VideoToAudioView v;
    QTest::mouseClick(v.convert_button(), Qt::LeftButton);
    EXPECT_EQ(v.status()->text(), "Selecione um arquivo primeiro.");
    EXPECT_EQ(v.status()->colour(), "orange");
    EXPECT_FALSE(v.busy());
}

TEST_F(VideoToAudioViewTest, ConvertingWritesBesideTheSourceAndRecordsIt)
{
    const fs::path song = home / "Músicas/song.mp3";
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=d=4", "-b:a", "64k"}, song));
    VideoToAudioView v;
    v.resize(1000, 700);
    v.choose_file = [&](QWidget *) { return q(song); };
    QTest::mouseClick(v.choose_button(), Qt::LeftButton);
    EXPECT_EQ(v.file_label()->text(), "song.mp3");
    EXPECT_EQ(v.input_path(), q(song));

    QTest::mouseClick(v.convert_button(), Qt::LeftButton);
    EXPECT_FALSE(v.convert_button()->isEnabled());
    EXPECT_FALSE(v.transcribe_button()->isEnabled());
    EXPECT_FALSE(v.open_button()->isVisibleTo(&v));
    ASSERT_TRUE(finished(v));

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
    EXPECT_TRUE(bus_messages().contains("gray|Vídeo → Áudio: Convertendo... 0%")) << bus_messages().join("\n").toStdString();
    EXPECT_EQ(bus_messages().last(), "green|✓ Conversão concluída: song_convertido.mp3");
    test_env::render_png(&v, "video_to_audio_done_dark");
}

TEST_F(VideoToAudioViewTest, LosslessConversionWithFullVolumeIgnoresTheQuality)
{
    const fs::path clip = home / "aula.mp4";
    ASSERT_TRUE(media_fixtures::video_with_tone(clip, 3));
    const auto source_db = media_fixtures::mean_volume(clip);
    ASSERT_TRUE(source_db.has_value());
    VideoToAudioView v;
    v._set_input(q(clip));
    v.format_combo()->setCurrentText("WAV");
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
    EXPECT_NEAR(*db - *source_db, 12.0, 0.5);
}

TEST_F(VideoToAudioViewTest, AVideoWithoutSoundShowsTheErrorAndFreesTheButtons)
{
    ASSERT_TRUE(media_fixtures::silent_video(home / "Gravações/tela.mp4", 1));
    VideoToAudioView v;
    v.resize(1000, 700);
    v._set_input(q(home / "Gravações/tela.mp4"));
    QTest::mouseClick(v.transcribe_button(), Qt::LeftButton);
    ASSERT_TRUE(finished(v));
    EXPECT_EQ(v.status()->text(), "Erro: ffmpeg falhou ao processar o áudio. Confira se o arquivo tem faixa de áudio.");
    EXPECT_EQ(v.status()->colour(), "red");
    EXPECT_TRUE(v.convert_button()->isEnabled());
    EXPECT_TRUE(v.transcribe_button()->isEnabled());
    EXPECT_FALSE(v.open_button()->isVisibleTo(&v));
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
    ASSERT_TRUE(media_fixtures::ffmpeg(
        {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "3600", "-c:a", "pcm_u8"}, input));
    auto v = std::make_unique<VideoToAudioView>();
    v->_set_input(q(input));
    v->_convert();
    // Under way: FFmpeg is writing the MP3 beside the source.
    ASSERT_TRUE(test_env::wait_until([&] { return fs::exists(home / "audios/longo.mp3"); }, 60000));
    ASSERT_TRUE(v->busy());

    const auto started = std::chrono::steady_clock::now();
    v.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(3))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    QApplication::processEvents(); // what the job posted last is dropped
    EXPECT_TRUE(test_env::child_command_lines().isEmpty())
        << test_env::child_command_lines().join(", ").toStdString();
    EXPECT_EQ(media_fixtures::entries(home / "audios"), QStringList{"longo.wav"});
    EXPECT_TRUE(history::get_all().isEmpty());
}

TEST_F(VideoToAudioViewTest, ConvertAndTranscribeHandsTheAudioToTheTranscriptionScreen)
{
    const fs::path speech = home / "Vídeos/fala.wav";
    ASSERT_TRUE(media_fixtures::speech(speech, "Olá, esta é uma gravação de teste."));
    ViewFactories factories = VIEW_FACTORIES();
    FakeAudioToText *fake = nullptr;
    factories.insert("audio_to_text", [&fake](App *w) { return fake = new FakeAudioToText(w); });
    App app(factories);
    app.navigate("video_to_audio");
    auto *v = qobject_cast<VideoToAudioView *>(app.view("video_to_audio"));
    ASSERT_NE(v, nullptr);
    v->_set_input(q(speech));
    v->format_combo()->setCurrentText("M4A");
    QTest::mouseClick(v->transcribe_button(), Qt::LeftButton);
    ASSERT_TRUE(finished(*v));

    const QString out = q(home / "Vídeos/fala.m4a");
    EXPECT_EQ(v->last_output(), out);
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->received, QStringList{out});
    EXPECT_EQ(app.current_view(), "audio_to_text");
    EXPECT_EQ(v->status()->text(), "✓ Convertido — iniciando transcrição...");
    EXPECT_TRUE(v->open_button()->isVisibleTo(v));
    // The conversion itself is not announced or recorded; the transcription is.
    EXPECT_TRUE(history::get_all().isEmpty());
    for (const QString &m : bus_messages())
        EXPECT_FALSE(m.contains("Conversão concluída"));

    // "← Voltar" leads home.
    app.navigate("video_to_audio");
    auto *header = v->findChild<ToolHeader *>();
    ASSERT_NE(header, nullptr);
    QTest::mouseClick(header->back_button(), Qt::LeftButton);
    EXPECT_EQ(app.current_view(), "home");
}

TEST_F(VideoToAudioViewTest, WithoutATranscriptionScreenTheAudioIsKeptAndTheUserTold)
{
    ASSERT_TRUE(media_fixtures::tone(home / "tom.wav", 1));
    ViewFactories factories = VIEW_FACTORIES();
    factories.remove("audio_to_text");
    App app(factories);
    app.navigate("video_to_audio");
    auto *v = qobject_cast<VideoToAudioView *>(app.view("video_to_audio"));
    ASSERT_NE(v, nullptr);
    v->_set_input(q(home / "tom.wav"));
    QTest::mouseClick(v->transcribe_button(), Qt::LeftButton);
    ASSERT_TRUE(finished(*v));
    EXPECT_EQ(v->status()->colour(), "orange");
    EXPECT_TRUE(v->status()->text().contains("tom.mp3")) << v->status()->text().toStdString();
    EXPECT_EQ(app.current_view(), "video_to_audio");
    EXPECT_TRUE(fs::exists(home / "tom.mp3"));
}

TEST_F(VideoToAudioViewTest, DroppingAFileChoosesIt)
{
    ASSERT_TRUE(media_fixtures::tone(home / "Áudios/nota.wav", 1));
    fs::create_directories(home / "pasta");
    VideoToAudioView v;
    auto *mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(q(home / "pasta")), QUrl::fromLocalFile(q(home / "Áudios/nota.wav"))});
    drop(v.drop_zone(), mime);
    EXPECT_EQ(v.input_path(), q(home / "Áudios/nota.wav"));
    EXPECT_EQ(v.file_label()->text(), "nota.wav");

    auto *folder_only = new QMimeData;
    folder_only->setUrls({QUrl::fromLocalFile(q(home / "pasta"))});
    drop(v.drop_zone(), folder_only);
    EXPECT_EQ(v.input_path(), q(home / "Áudios/nota.wav")) << "a folder is not an input";
    EXPECT_EQ(v.status()->colour(), "orange");
    delete mime;
    delete folder_only;
}

TEST_F(VideoToAudioViewTest, RendersInBothThemes)
{
    ASSERT_TRUE(media_fixtures::tone(home / "Minhas gravações/entrevista com o professor de matemática.wav", 1));
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        VideoToAudioView empty;
        empty.resize(1180 - 220, 720 - 30);
        const QImage shot = test_env::render_png(&empty, "video_to_audio_" + mode);
        EXPECT_EQ(shot.size(), empty.size());

        VideoToAudioView chosen;
        chosen.resize(1180 - 220, 720 - 30);
        chosen._set_input(q(home / "Minhas gravações/entrevista com o professor de matemática.wav"));
        chosen.format_combo()->setCurrentText("FLAC");
        chosen.volume_slider()->setValue(250);
        test_env::render_png(&chosen, "video_to_audio_chosen_" + mode);
    }
    theme::apply("dark");
}

} // namespace

#include "video_to_audio_view_test.moc"
