/*
 * Drives the voice cloning screen by clicking its buttons as a user would, then checks the texts,
 * colours, files and history entries that result. The tests wrap the view in a Screen, which
 * answers its questions and file dialogs from plain fields, so no dialog blocks a run. Settings,
 * the installed component and the voices on disk live outside the view, so a test prepares what it
 * needs before building a Screen or clicking. Immediate reactions are checked right after the
 * click, while background work is awaited with wait_until before its result is read. A Screen is
 * first waited on through checked(), because the view does not know at once whether its component
 * is installed.
 */
#include "ui/voice_clone_view.h"

#include "tools/config.h"
#include "tools/history.h"
#include "tools/settings_keys.h"
#include "tools/voice_clone.h"
#include "ui/theme.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/status_line.h"

#include "support/media_fixtures.h"
#include "support/static_server.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// Holds the view together with the answers it will get and a record of what it asked for. The
// callbacks capture this, so a Screen has to stay at the address where it was built; the tests use
// it as a local variable.
struct Screen {
    VoiceCloneView view;
    // One entry for each confirmation, written as "title|text", so a single comparison covers both
    // parts.
    QStringList questions;
    bool answer = true;
    // Returned by the file dialog callback. Left empty, it plays the part of a cancelled dialog.
    QString chosen_file;
    QString opened, revealed;
    Screen()
    {
        view.resize(1000, 680);
        view.confirm = [this](const QString &title, const QString &text) {
            questions << title + "|" + text;
            return answer;
        };
        view.choose_file = [this](QWidget *) { return chosen_file; };
        view.open_file = [this](const QString &p) { opened = p; };
        view.reveal = [this](const QString &p) { revealed = p; };
        // Child widgets report isVisible() as false while their window is hidden, so without this
        // the visibility checks on the boxes, hints and labels could not pass.
        view.show();
    }
    // The background check of the component has answered.
    bool checked() { return test_env::wait_until([this] { return view.available().has_value(); }, 60000); }
};

// A microphone that hums a tone, one block a tenth of a second, from the
// moment it opens until the recording stops.
QuickRecorder::Source humming_microphone()
{
    return [](const audio_io::CaptureOptions &o, const audio_io::BlockFn &on_block) {
        // Counts samples over the whole recording, not per block, so the sine continues smoothly
        // from one block into the next. At a rate of 44100, for example, one cycle of the 220 Hz
        // tone takes about 200 samples.
        long n = 0;
        // The body runs before the first test of the condition, so even a recording that is
        // stopped at once delivers one block.
        do {
            audio_io::Block block(o.block_frames);
            for (auto &s : block) {
                s = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 220 * n / o.rate));
                ++n;
            }
            // The block can be given away because each pass builds a new one.
            on_block(std::move(block));
        } while (job::sleep_for(100ms) && o.keep_going());
    };
}

// Puts a voice in place without going through the screen. It returns void because ASSERT_TRUE
// needs that, and a failed assertion leaves only this helper: the calling test goes on.
void add_sample_voice(const QString &name, double seconds = 3)
{
    const fs::path sample = test_env::home() / (name.toStdString() + "_amostra.wav");
    ASSERT_TRUE(media_fixtures::tone(sample, seconds));
    voice_clone::add_voice(name, q(sample));
}

} // namespace

// Runs through both themes twice, first without the component and then with it. Each pass applies
// the theme before building a new Screen, so the view is created under the theme it is rendered
// in.
TEST(VoiceCloneView, RendersTheOfferAndTheVoicesInBothThemes)
{
    // Adding a voice does not depend on the component: these two are stored while it is still
    // missing and are listed once it is there.
    add_sample_voice("Ana");
    add_sample_voice("Bruno");
    for (const char *mode : {"dark", "light"}) {
        theme::apply(mode);
        Screen s;
        ASSERT_TRUE(s.checked());
        EXPECT_EQ(s.view.available(), std::optional<bool>(false));
        EXPECT_TRUE(s.view.missing_box()->isVisible());
        EXPECT_EQ(s.view.download_button()->text(), "⬇  Baixar agora (2.8 GB)");
        test_env::render_png(&s.view, QString("voice_clone_offer_") + mode);
    }
    install_component_standin("clonar-voz");
    // Filled in loop order, dark at 0 and light at 1, which is the order they are handed over for
    // the comparison.
    QImage shots[2];
    int i = 0;
    for (const char *mode : {"dark", "light"}) {
        theme::apply(mode);
        Screen s;
        ASSERT_TRUE(s.checked());
        EXPECT_EQ(s.view.available(), std::optional<bool>(true));
        EXPECT_FALSE(s.view.missing_box()->isVisible());
        EXPECT_EQ(s.view.shown_voices(), (QStringList{"Ana", "Bruno"}));
        EXPECT_EQ(s.view.selected_voice(), "Ana") << "the first voice is chosen";
        EXPECT_EQ(s.view.text_box()->toPlainText(), "Olá! Esta é a minha voz clonada pelo Kortavo. Incrível, né?");
        EXPECT_EQ(s.view.format_choice()->value(), "MP3");
        EXPECT_FALSE(s.view.play_button()->isEnabled());
        EXPECT_FALSE(s.view.folder_button()->isEnabled());
        EXPECT_FALSE(s.view.reading_hint()->isVisible());
        shots[i++] = test_env::render_png(&s.view, QString("voice_clone_voices_") + mode);
    }
    test_env::expect_theme_pair(shots[0], shots[1]);
    // The loop ends on the light theme, so dark is put back for whatever runs next in the process.
    theme::apply("dark");
}

// Without the component the voices panel offers it; a failed download says
// why and offers it again; a working one makes the screen ready.
TEST(VoiceCloneView, OffersTheComponentWhenMissingAndInstallsIt)
{
    Screen s;
    ASSERT_TRUE(s.checked());
    ASSERT_EQ(s.view.available(), std::optional<bool>(false));
    EXPECT_TRUE(s.view.missing_text()->text().contains("Componente de clonagem de voz ainda não baixado."));
    EXPECT_FALSE(s.view.empty_label()->isVisible());

    // The refusal is given within the click itself, so the status can be read without waiting.
    s.view.generate_button()->click();
    EXPECT_EQ(s.view.status()->text(),
              "Componente não instalado — use o botão 'Baixar agora' no painel de vozes à esquerda.");
    EXPECT_EQ(s.view.status()->colour(), "orange");

    // Declined: nothing starts.
    s.answer = false;
    s.view.download_button()->click();
    // An assertion rather than an expectation, because the next check indexes the list and must
    // not run on an empty one.
    ASSERT_EQ(s.questions.size(), 1);
    EXPECT_EQ(s.questions[0], "Baixar Clonar Voz|Vai baixar a IA de clonagem de voz (XTTS v2), ~2.8 GB, e instalar no seu PC.\n\n"
                              "Depois disso funciona 100% offline. Pode levar alguns minutos dependendo da internet.\n\n"
                              "Deseja continuar?");
    EXPECT_FALSE(s.view.installing());
    EXPECT_TRUE(s.view.download_button()->isEnabled());

    // A server that is not there.
    s.answer = true;
    // Nothing is expected to listen on this loopback port, so the download fails on the local
    // machine without using the network.
    config::set_value(settings::COMPONENT_RUNTIME_URL, "http://127.0.0.1:9/runtime.tar.gz");
    s.view.download_button()->click();
    EXPECT_TRUE(s.view.installing());
    EXPECT_EQ(s.view.download_button()->text(), "⏳ Baixando...");
    EXPECT_FALSE(s.view.download_button()->isEnabled());
    ASSERT_TRUE(test_env::wait_until([&] { return !s.view.installing(); }, 60000));
    EXPECT_TRUE(s.view.install_status()->text().startsWith("Erro: ")) << s.view.install_status()->text().toStdString();
    EXPECT_EQ(s.view.install_status()->colour(), "red");
    EXPECT_EQ(s.view.download_button()->text(), "⬇  Baixar agora (2.8 GB)");
    EXPECT_TRUE(s.view.download_button()->isEnabled());
    EXPECT_EQ(s.view.available(), std::optional<bool>(false));

    // The runtime and the stand-in packages from loopback servers.
    QTemporaryDir dir;
    // The servers read from this folder, so the temporary directory has to outlive the
    // installation further down.
    const auto fixture = component_fixture(dir.path().toStdString());
    StaticServer server(fixture);
    QFile archive(q(fixture / "runtime.tar.gz"));
    archive.open(QIODevice::ReadOnly);
    config::set_value(settings::COMPONENT_RUNTIME_URL, QString::fromStdString(server.url("runtime.tar.gz")));
    // The checksum is taken from the very archive being served, so it matches whatever the fixture
    // has built. All three settings are written before the click that starts the download.
    config::set_value(settings::COMPONENT_RUNTIME_SHA256,
                      QCryptographicHash::hash(archive.readAll(), QCryptographicHash::Sha256).toHex());
    config::set_value(settings::COMPONENT_INDEX_URL, QString::fromStdString(server.url("simple")));
    // Progress lines can follow each other faster than a poll: every one is kept.
    QStringList seen;
    // Connected only after the failed attempt, so the list starts with the first line of the
    // second one.
    QObject::connect(s.view.install_status(), &StatusLine::shown, [&](const QString &line) { seen << line; });
    s.view.download_button()->click();
    ASSERT_TRUE(test_env::wait_until([&] { return !s.view.installing(); }, 240000));
    // value(0) gives an empty string when no line was collected, so the check fails cleanly
    // instead of indexing past the end.
    EXPECT_EQ(seen.value(0), "Iniciando...");
    EXPECT_TRUE(seen.contains("Baixando modelo de voz (~1.8 GB, pode demorar)...")) << seen.join(" | ").toStdString();
    EXPECT_EQ(s.view.available(), std::optional<bool>(true)) << s.view.install_status()->text().toStdString();
    EXPECT_FALSE(s.view.missing_box()->isVisible());
    EXPECT_TRUE(s.view.empty_label()->isVisible());
    EXPECT_EQ(s.view.empty_label()->text(), "Nenhuma voz ainda — adicione abaixo.");

    // The same click as at the start now gets past the component check and stops at the next
    // condition, a selected voice. This test has added none.
    s.view.generate_button()->click();
    EXPECT_EQ(s.view.status()->text(), "Selecione ou adicione uma voz primeiro.");
    EXPECT_EQ(s.view.status()->colour(), "orange");
}

// A new user names a voice, records it, and hears a sentence in it as WAV
// and as MP3 (the stand-in cloner).
TEST(VoiceCloneView, RecordsAVoiceAndSpeaksWithItAsWavAndMp3)
{
    // Installed before the Screen is built, so that the view's background check finds it.
    install_component_standin("clonar-voz");
    Screen s;
    ASSERT_TRUE(s.checked());
    // Has to be set before the first recording starts, so that the tone is captured instead of a
    // real microphone.
    s.view.recorder().set_source(humming_microphone());

    // No name, no recording.
    s.view.record_button()->click();
    EXPECT_EQ(s.view.add_status()->text(), "Dê um nome pra voz antes de gravar.");
    EXPECT_EQ(s.view.add_status()->colour(), "orange");
    EXPECT_FALSE(s.view.recorder().recording());

    // Too short: refused, and the recording stays where the recorder keeps it.
    s.view.name_entry()->setText("  Marco  ");
    s.view.record_button()->click();
    EXPECT_TRUE(s.view.recorder().recording());
    EXPECT_TRUE(s.view.reading_hint()->isVisible());
    EXPECT_EQ(s.view.reading_hint()->text(), QString::fromUtf8(VoiceCloneView::SAMPLE_TEXT));
    // Stopping only after some frames have arrived makes this a short recording rather than an
    // empty one, and one file is then expected in the recorder's folder.
    ASSERT_TRUE(test_env::wait_until([&] { return s.view.recorder().captured_frames() > 0; }));
    s.view.record_button()->click();
    EXPECT_EQ(s.view.add_status()->text(), "Gravação muito curta — grave pelo menos 10 segundos.");
    EXPECT_EQ(s.view.add_status()->colour(), "orange");
    EXPECT_EQ(s.view.record_button()->text(), "🎙️  Gravar voz agora");
    EXPECT_FALSE(s.view.reading_hint()->isVisible());
    EXPECT_EQ(media_fixtures::entries(QuickRecorder::DEFAULT_DIR()).size(), 1);
    // Clears the refused recording, so that the later check for an empty folder speaks only about
    // the accepted one.
    fs::remove_all(QuickRecorder::DEFAULT_DIR());

    // Long enough: the button counts, the sample becomes the voice and the
    // recording goes.
    s.view.record_button()->click();
    ASSERT_TRUE(test_env::wait_until([&] { return s.view.record_button()->text() == "⏹️  Parar gravação (3s)"; }, 10000))
        << s.view.record_button()->text().toStdString();
    test_env::render_png(&s.view, "voice_clone_recording");
    // Waits on the view's own minimum, so the test follows that constant if it changes, as long as
    // it stays within the 15 second limit.
    ASSERT_TRUE(test_env::wait_until([&] { return s.view.recorder().elapsed() >= VoiceCloneView::MIN_RECORDING_SECONDS; }, 15000));
    s.view.record_button()->click();
    EXPECT_EQ(s.view.add_status()->text(), "Processando amostra...");
    // Gray marks work in progress. Waiting for any other colour ends on success and on error
    // alike, and the checks that follow tell the two apart.
    ASSERT_TRUE(test_env::wait_until([&] { return s.view.add_status()->colour() != "gray"; }, 30000));
    EXPECT_EQ(s.view.add_status()->text(), "✓ Voz 'Marco' gravada e salva!");
    EXPECT_EQ(s.view.add_status()->colour(), "green");
    EXPECT_TRUE(s.view.name_entry()->text().isEmpty());
    EXPECT_EQ(s.view.shown_voices(), QStringList{"Marco"});
    EXPECT_EQ(s.view.selected_voice(), "Marco");
    EXPECT_TRUE(s.view.voice_radio("Marco")->isChecked());
    EXPECT_TRUE(media_fixtures::entries(QuickRecorder::DEFAULT_DIR()).isEmpty()) << "the recording is deleted";
    const QString report = media_fixtures::report(voice_clone::VOICES_DIR() / "Marco.wav");
    // The pattern accepts both ways of naming a single channel, "mono" and "1 channels".
    EXPECT_TRUE(report.contains(QRegularExpression("22050 Hz, (mono|1 channels)"))) << report.toStdString();

    // Empty text.
    s.view.text_box()->setPlainText(" \n ");
    s.view.generate_button()->click();
    EXPECT_EQ(s.view.status()->text(), "Escreva o texto que a voz vai falar.");
    EXPECT_EQ(s.view.status()->colour(), "orange");

    for (const char *format : {"WAV", "MP3"}) {
        SCOPED_TRACE(format);
        s.view.format_choice()->set_value(format);
        s.view.text_box()->setPlainText(QString("Uma frase em ") + format + ".");
        s.view.generate_button()->click();
        EXPECT_EQ(s.view.generate_button()->text(), "⏳  Gerando...");
        EXPECT_FALSE(s.view.generate_button()->isEnabled());
        // Matters most in the second pass: the WAV result already exists, yet it cannot be played
        // while the MP3 is being made.
        EXPECT_FALSE(s.view.play_button()->isEnabled());
        ASSERT_TRUE(test_env::wait_until([&] { return !s.view.generating(); }, 120000));
        const QString out = s.view.last_output();
        ASSERT_FALSE(out.isEmpty()) << s.view.status()->text().toStdString();
        EXPECT_EQ(s.view.status()->text(), "✓ Pronto: " + QFileInfo(out).fileName());
        EXPECT_EQ(s.view.status()->colour(), "green");
        EXPECT_EQ(QFileInfo(out).absolutePath(), q(voice_clone::OUTPUT_DIR()));
        EXPECT_TRUE(out.endsWith(QString(".") + QString(format).toLower())) << out.toStdString();
        // Voice name, eight digits, six digits and an optional counter: both
        // "Marco_12345678_123456.wav" and "Marco_12345678_123456_2.mp3" match.
        EXPECT_TRUE(QRegularExpression(R"(^Marco_\d{8}_\d{6}(_\d+)?\.)").match(QFileInfo(out).fileName()).hasMatch());
        EXPECT_EQ(s.view.generate_button()->text(), "🗣️  Gerar fala com a voz selecionada");
        EXPECT_TRUE(s.view.play_button()->isEnabled());
        s.view.play_button()->click();
        s.view.folder_button()->click();
        EXPECT_EQ(s.opened, out);
        EXPECT_EQ(s.revealed, out);
        const auto last = history::get_all().first();
        EXPECT_EQ(last.tool, "Clonar Voz");
        EXPECT_EQ(last.label, "Voz: Marco");
    }
    test_env::render_png(&s.view, "voice_clone_done");
    // One file for each format, so the second result did not replace the first.
    EXPECT_EQ(media_fixtures::entries(voice_clone::OUTPUT_DIR()).size(), 2);

    // A failing generation: the error, and no result to play.
    s.view.text_box()->setPlainText("[falhar] agora");
    s.view.generate_button()->click();
    ASSERT_TRUE(test_env::wait_until([&] { return !s.view.generating(); }, 60000));
    EXPECT_EQ(s.view.status()->text(), "Erro: O clonador de voz falhou: falha simulada no meio da geração");
    EXPECT_EQ(s.view.status()->colour(), "red");
    EXPECT_FALSE(s.view.play_button()->isEnabled());
    EXPECT_TRUE(s.view.generate_button()->isEnabled());
}

// Follows the voice list as it grows and shrinks: one voice from the start, a second from a file,
// a failed third, then both deleted. Each step relies on the list and selection left by the one
// before.
TEST(VoiceCloneView, AddsFromAFileAndDeletesVoices)
{
    install_component_standin("clonar-voz");
    add_sample_voice("Ana");
    Screen s;
    ASSERT_TRUE(s.checked());
    s.view.refresh_voices();
    ASSERT_EQ(s.view.shown_voices(), QStringList{"Ana"});

    s.view.file_button()->click();
    EXPECT_EQ(s.view.add_status()->text(), "Dê um nome pra voz primeiro.");
    EXPECT_EQ(s.view.add_status()->colour(), "orange");

    // Cancelled dialog: nothing happens.
    s.view.name_entry()->setText("Bia?");
    // chosen_file is still empty here. The earlier warning staying in place shows that the click
    // neither started any work nor wrote a new message.
    s.view.file_button()->click();
    EXPECT_EQ(s.view.add_status()->text(), "Dê um nome pra voz primeiro.");

    const fs::path sample = test_env::home() / "bia.wav";
    ASSERT_TRUE(media_fixtures::speech(sample, "Oi, eu sou a Bia."));
    s.chosen_file = q(sample);
    s.view.file_button()->click();
    EXPECT_EQ(s.view.add_status()->text(), "Processando amostra...");
    ASSERT_TRUE(test_env::wait_until([&] { return s.view.add_status()->colour() != "gray"; }, 30000));
    // The name was typed as "Bia?", and the question mark is dropped before the voice is saved and
    // listed.
    EXPECT_EQ(s.view.add_status()->text(), "✓ Voz 'Bia' salva!");
    EXPECT_EQ(s.view.shown_voices(), (QStringList{"Ana", "Bia"}));
    // A newly added voice takes over the selection, which until now could only be Ana.
    EXPECT_EQ(s.view.selected_voice(), "Bia");
    EXPECT_TRUE(fs::exists(sample)) << "the chosen file is not touched";

    // A file FFmpeg cannot read.
    test_env::write_file(test_env::home() / "lixo.mp3", std::string(2000, 'z'));
    s.view.name_entry()->setText("Caio");
    s.chosen_file = q(test_env::home() / "lixo.mp3");
    s.view.file_button()->click();
    ASSERT_TRUE(test_env::wait_until([&] { return s.view.add_status()->colour() != "gray"; }, 30000));
    EXPECT_TRUE(s.view.add_status()->text().startsWith("Erro: ")) << s.view.add_status()->text().toStdString();
    EXPECT_EQ(s.view.add_status()->colour(), "red");
    // Caio must not show up: a sample that could not be converted leaves the list as it was.
    EXPECT_EQ(s.view.shown_voices(), (QStringList{"Ana", "Bia"}));

    // Deleting asks first; the selection moves on when its voice goes.
    s.answer = false;
    s.view.voice_delete_button("Bia")->click();
    // The question is recorded whatever the answer is, so this proves the view asked, and the next
    // line that a "no" kept the voice.
    EXPECT_EQ(s.questions.last(), "Excluir voz|Excluir a voz 'Bia'?");
    EXPECT_EQ(s.view.shown_voices(), (QStringList{"Ana", "Bia"}));
    s.answer = true;
    s.view.voice_delete_button("Bia")->click();
    EXPECT_EQ(s.view.shown_voices(), QStringList{"Ana"});
    EXPECT_EQ(s.view.selected_voice(), "Ana");
    EXPECT_FALSE(fs::exists(voice_clone::VOICES_DIR() / "Bia.wav"));
    // With the last voice gone there is nothing to move on to, so the selection becomes empty, the
    // empty label returns and generating is refused again.
    s.view.voice_delete_button("Ana")->click();
    EXPECT_TRUE(s.view.shown_voices().isEmpty());
    EXPECT_TRUE(s.view.selected_voice().isEmpty());
    EXPECT_TRUE(s.view.empty_label()->isVisible());
    s.view.generate_button()->click();
    EXPECT_EQ(s.view.status()->text(), "Selecione ou adicione uma voz primeiro.");
}
