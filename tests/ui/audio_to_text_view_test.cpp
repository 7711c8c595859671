/*
 * Drives AudioToTextView as a user would, by clicking its buttons, switching its combo boxes and
 * sending it drop events, then checks the labels, colours, files and history that result. A
 * transcription test picks a provider, hands over audio paths, clicks start and waits until the
 * view stops being busy before it reads the outcome. Dialogs are answered in code, either through
 * the view's replaceable chooser callbacks or through a handler registered before the click that
 * opens the dialog. Settings, history and theme are reached through global functions, so what one
 * widget stores can be seen by the next one built.
 */
#include "tools/config.h"
#include "tools/history.h"
#include "tools/settings_keys.h"
#include "ui/audio_to_text_view.h"
#include "ui/theme.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/widgets/status_line.h"

#include "support/fake_ai_server.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Runs ffmpeg to write a 300 Hz sine of the given length, creating the parent folders first and
// overwriting an existing file. The length matters to callers: the Whisper tests expect one
// segment, "trecho 1", from 1.2 or 1.5 seconds and two from 2.5. ffmpeg must be on the PATH; the
// path is returned whatever the outcome of the process, so a failed encode shows up only later, in
// the test that uses the file.
QString tone_wav(const std::filesystem::path &file, double seconds)
{
    std::filesystem::create_directories(file.parent_path());
    QProcess ff;
    ff.start("ffmpeg", {"-y", "-f", "lavfi", "-i", QString("sine=frequency=300:duration=%1").arg(seconds),
                        QString::fromStdString(file.string())});
    ff.waitForFinished(30000);
    return QString::fromStdString(file.string());
}

// Selects the local engine through the combo boxes themselves, so the view reacts as it would to a
// user. The size is looked up by item data, not by visible label; an unknown size makes findData()
// return -1, which leaves the model box with nothing selected.
void use_whisper(AudioToTextView &view, const QString &size = "tiny")
{
    view.provider()->combo()->setCurrentIndex(1);
    view.model_combo()->setCurrentIndex(view.model_combo()->findData(size));
}

// Gives a run up to 120000 ms, two minutes, and returns false if it is still busy then. Callers
// wrap it in ASSERT_TRUE because the checks that follow mean nothing on an unfinished run.
bool wait_idle(AudioToTextView &view)
{
    return test_env::wait_until([&] { return !view.busy(); }, 120000);
}

// Walks through the refusals in the order the view makes them: no file first, then no Gemini key.
// The test does not create the /tmp paths, so the label and the key check must work from the names
// alone.
TEST(AudioToText, HintsBeforeStarting)
{
    AudioToTextView view;
    view.start_button()->click();
    EXPECT_EQ(view.status()->text(), "Selecione um arquivo primeiro.");
    EXPECT_EQ(view.status()->colour(), "orange");

    view.set_files({"/tmp/a.mp3"});
    EXPECT_EQ(view.file_label()->text(), "a.mp3");
    ASSERT_EQ(view.provider()->get_provider(), "gemini") << "Gemini is the default choice";
    view.start_button()->click();
    EXPECT_EQ(view.status()->text(), "API key do Gemini não configurada.");
    EXPECT_FALSE(view.busy());

    // Choosing a new list also wipes the message left by the refused start. With one file the
    // label shows its name; with three it shows the count and says where the texts will go.
    view.set_files({"/tmp/a.mp3", "/tmp/b.mp3", "/tmp/c.mp3"});
    EXPECT_EQ(view.file_label()->text(), "3 arquivos (lote — salva TXT ao lado de cada um)");
    EXPECT_EQ(view.status()->text(), "");
}

TEST(AudioToText, DroppedFilesAreChosen)
{
    AudioToTextView view;
    // One byte of text is enough here: the drop has to be judged without decoding the audio.
    test_env::write_file(test_env::home() / "Áudios" / "nota.wav", "x");
    test_env::write_file(test_env::home() / "Áudios" / "outra.mp3", "x");
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString((test_env::home() / "Áudios").string())),
                  QUrl::fromLocalFile(QString::fromStdString((test_env::home() / "Áudios" / "nota.wav").string())),
                  QUrl::fromLocalFile(QString::fromStdString((test_env::home() / "Áudios" / "outra.mp3").string()))});
    // Both events keep a pointer to mime, so it has to outlive them. Qt delivers a real drop only
    // after the drag has been accepted, which is why the enter event is checked on its own before
    // the drop is sent.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &drop);
    // The folder is skipped; the two files make a batch.
    ASSERT_EQ(view.audio_paths().size(), 2);
    EXPECT_TRUE(view.audio_paths()[0].endsWith("/Áudios/nota.wav"));
    EXPECT_EQ(view.file_label()->text(), "2 arquivos (lote — salva TXT ao lado de cada um)");
}

TEST(AudioToText, ProviderChoiceHidesTheModelAndIsShared)
{
    AudioToTextView view;
    // isVisible() is false for every child of a window that is not shown, so without this the
    // first check on the model row would pass for the wrong reason and the second would fail.
    view.show();
    EXPECT_FALSE(view.model_row()->isVisible());
    view.provider()->combo()->setCurrentIndex(1);
    EXPECT_TRUE(view.model_row()->isVisible());
    EXPECT_LT(view.model_row()->y(), view.language_combo()->y());
    // What is stored is the full visible label, while get_provider() gives the short id, so
    // rewording a label also changes the value kept in the settings.
    EXPECT_EQ(config::get(settings::TRANSCRIBE_PROVIDER_LABEL), "💻 Whisper local — funciona offline");
    // Selectors built afterwards start on the stored choice; built ones keep theirs.
    TranscribeProviderWidget later;
    EXPECT_EQ(later.get_provider(), "whisper");
    later.combo()->setCurrentIndex(0);
    EXPECT_EQ(view.provider()->get_provider(), "whisper");
    EXPECT_TRUE(view.model_row()->isVisible());
}

TEST(AudioToText, KeyStatusOfTheSelector)
{
    // Three cases of masking: an empty key is reported as missing, a 12-character key is confirmed
    // without showing any of it, and a 20-character key shows its first six and last four
    // characters.
    EXPECT_EQ(TranscribeProviderWidget::key_status_text(""), "⚠️ não configurada");
    EXPECT_EQ(TranscribeProviderWidget::key_status_text("123456789012"), "✓ configurada");
    EXPECT_EQ(TranscribeProviderWidget::key_status_text("AIzaSyABCDEFGHIJwxyz"), "✓ AIzaSy...wxyz");

    config::set_value(settings::GEMINI_API_KEY, "AIzaSyABCDEFGHIJwxyz");
    TranscribeProviderWidget selector;
    EXPECT_EQ(selector.key_status()->text(), "✓ AIzaSy...wxyz");
    EXPECT_EQ(selector.key_status()->colour(), "green");
    // Saving an empty key in the selector's dialog clears it.
    test_env::on_next_modal([](QWidget *dialog) {
        // This handler is registered before the click because the click is what opens the dialog.
        // The save button is found by its caption, so translating "Salvar" would leave the dialog
        // unanswered.
        EXPECT_EQ(dialog->windowTitle(), "Configurar API key do Gemini");
        dialog->findChild<QLineEdit *>("apiKeyEntry")->clear();
        for (auto *b : dialog->findChildren<QPushButton *>())
            if (b->text() == "Salvar")
                b->click();
    });
    selector.key_button()->click();
    EXPECT_EQ(config::get(settings::GEMINI_API_KEY), "");
    EXPECT_EQ(selector.key_status()->text(), "⚠️ não configurada");
    EXPECT_EQ(selector.key_status()->colour(), "orange");
}

TEST(AudioToText, LocalRunStreamsTextAndExportsSrt)
{
    install_whisper_standin();
    AudioToTextView view;
    use_whisper(view);
    const QString wav = tone_wav(test_env::home() / "aula.wav", 2.5);
    view.set_files({wav});
    view.start_button()->click();
    // The click only starts the run; these two checks look at the busy state and so must come
    // before wait_idle().
    EXPECT_EQ(view.start_button()->text(), "⏳  Processando...");
    EXPECT_FALSE(view.start_button()->isEnabled());
    ASSERT_TRUE(wait_idle(view));
    EXPECT_EQ(view.text_box()->toPlainText(), "trecho 1 trecho 2");
    EXPECT_EQ(view.status()->text(), "✓ Concluído  |  Idioma: pt");
    EXPECT_EQ(view.status()->colour(), "green");
    EXPECT_EQ(view.start_button()->text(), "🎙️  Transcrever");
    EXPECT_FALSE(view.srt_button()->isHidden());

    const QString srt = QString::fromStdString((test_env::home() / "saida.srt").string());
    QString suggested;
    // Replaces the save dialog: the callback records the suggested path, which takes its name from
    // the audio (aula.wav gives aula.srt), and returns a different one. The status must then name
    // saida.srt, proving that the returned path is used and not the suggestion.
    view.choose_srt_path = [&](QWidget *, const QString &s) {
        suggested = s;
        return srt;
    };
    view.srt_button()->click();
    EXPECT_TRUE(suggested.endsWith("/aula.srt"));
    EXPECT_EQ(view.status()->text(), "✓ SRT salvo: saida.srt");
    // rfind() with position 0 can match only at the start, so this is a prefix test: cue 1, from 0
    // to 1 second, is pinned and later cues are left open.
    EXPECT_TRUE(test_env::read_file(srt.toStdString()).rfind("1\n00:00:00,000 --> 00:00:01,000\ntrecho 1\n", 0) == 0);
    ASSERT_FALSE(history::get_all().isEmpty());
    EXPECT_EQ(history::get_all().front().tool, "Legenda SRT");
    EXPECT_EQ(history::get_all().front().path, srt);

    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        view.resize(940, 680);
        test_env::render_png(&view, "audio_to_text_" + mode);
    }
    // The theme belongs to the whole application, so the loop's last mode, light, would otherwise
    // carry over into later tests in this process.
    theme::apply("dark");
}

// A batch of three whose second file is unreadable: a.txt, written before the failure, stays, b
// gets no text file, and c is never begun.
TEST(AudioToText, BatchStopsAtTheFirstFailure)
{
    install_whisper_standin();
    AudioToTextView view;
    use_whisper(view);
    const QString a = tone_wav(test_env::home() / "lote" / "a.wav", 1.5);
    const auto b = test_env::home() / "lote" / "b.wav";
    test_env::write_file(b, "isto não é um wav"); // the engine cannot read it
    const QString c = tone_wav(test_env::home() / "lote" / "c.wav", 1.5);
    view.set_files({a, QString::fromStdString(b.string()), c});
    view.start_button()->click();
    ASSERT_TRUE(wait_idle(view));
    EXPECT_TRUE(std::filesystem::exists(test_env::home() / "lote" / "a.txt"));
    EXPECT_FALSE(std::filesystem::exists(test_env::home() / "lote" / "b.txt"));
    EXPECT_FALSE(std::filesystem::exists(test_env::home() / "lote" / "c.txt"));
    EXPECT_EQ(test_env::read_file(test_env::home() / "lote" / "a.txt"), "trecho 1");
    EXPECT_TRUE(view.status()->text().startsWith("Erro: ")) << view.status()->text().toStdString();
    EXPECT_EQ(view.status()->colour(), "red");
    EXPECT_TRUE(view.srt_button()->isHidden());
    const QString text = view.text_box()->toPlainText();
    EXPECT_TRUE(text.contains("──── [1/3] a.wav ────"));
    // The heading for b appears although b failed, so it is written before the file's result is
    // known; the missing [3/3] shows that the loop ended there.
    EXPECT_TRUE(text.contains("──── [2/3] b.wav ────"));
    EXPECT_FALSE(text.contains("[3/3]"));
    ASSERT_EQ(history::get_all().size(), 1);
    EXPECT_EQ(history::get_all().front().tool, "Transcrição (lote)");
}

// A run keeps the list it started with: choosing is disabled meanwhile, and
// a list set mid-run neither changes the run nor its count.
TEST(AudioToText, BatchRunsOnItsOwnListWithChoosingDisabled)
{
    install_whisper_standin();
    AudioToTextView view;
    use_whisper(view);
    const QStringList first = {tone_wav(test_env::home() / "um" / "a.wav", 1.2),
                               tone_wav(test_env::home() / "um" / "b.wav", 1.2),
                               tone_wav(test_env::home() / "um" / "c.wav", 1.2)};
    // Lives in a folder of its own, so an x.txt there would reveal that the list set during the
    // run had been transcribed.
    const QString other = tone_wav(test_env::home() / "dois" / "x.wav", 1.2);
    int dialogs = 0;
    view.choose_files = [&](QWidget *) {
        ++dialogs;
        return QStringList{other};
    };
    view.set_files(first);
    view.start_button()->click();
    // Everything up to wait_idle() has meaning only during a run, so the test stops here if none
    // is in progress.
    ASSERT_TRUE(view.busy());
    EXPECT_FALSE(view.choose_button()->isEnabled());
    // click() does nothing on a disabled button, so the callback's counter must stay at 0.
    view.choose_button()->click();
    EXPECT_EQ(dialogs, 0);
    view.set_files({other});
    EXPECT_EQ(view.file_label()->text(), "3 arquivos (lote — salva TXT ao lado de cada um)");
    ASSERT_TRUE(wait_idle(view));

    EXPECT_EQ(view.status()->text(), "✓ Lote concluído — 3 arquivos transcritos!\nTXTs salvos ao lado de cada arquivo.");
    EXPECT_EQ(view.status()->colour(), "green");
    for (const char *name : {"a.txt", "b.txt", "c.txt"})
        EXPECT_EQ(test_env::read_file(test_env::home() / "um" / name), "trecho 1") << name;
    EXPECT_FALSE(std::filesystem::exists(test_env::home() / "dois" / "x.txt"));
    const QString text = view.text_box()->toPlainText();
    EXPECT_TRUE(text.contains("──── [3/3] c.wav ────")) << text.toStdString();
    EXPECT_FALSE(text.contains("x.wav"));
    EXPECT_TRUE(view.choose_button()->isEnabled());
    EXPECT_TRUE(view.srt_button()->isHidden());
    // History gets one entry per transcribed file, not one per batch.
    EXPECT_EQ(history::get_all().size(), 3);

    // Once idle, the same click reaches the callback and its single path replaces the three from
    // the finished batch.
    view.choose_button()->click();
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(view.audio_paths(), QStringList{other});
}

TEST(AudioToText, MissingEngineOffersTheComponent)
{
    // install_whisper_standin() is left out on purpose: the start must find no engine and offer
    // the download instead of transcribing.
    AudioToTextView view;
    use_whisper(view);
    view.set_files({tone_wav(test_env::home() / "x.wav", 1)});
    QString asked;
    test_env::on_next_modal([&](QWidget *box) {
        asked = box->windowTitle();
        // Answering No closes the box without a download, and the view is left asking the user to
        // sort it out and start again.
        static_cast<QMessageBox *>(box)->button(QMessageBox::No)->click();
    });
    view.start_button()->click();
    ASSERT_TRUE(wait_idle(view));
    // A second wait, because the view going idle does not by itself prove that the box has been
    // opened and answered.
    ASSERT_TRUE(test_env::wait_until([&] { return !asked.isEmpty(); }, 5000));
    EXPECT_EQ(asked, "Baixar Transcrição offline (Whisper)");
    EXPECT_EQ(view.status()->text(), "Resolva acima e clique em Transcrever de novo.");
    EXPECT_EQ(view.status()->colour(), "orange");
}

TEST(AudioToText, GeminiRunShowsNoSrtButton)
{
    FakeAiServer fake;
    // The server and the key must be in the settings before the start click, or the run would stop
    // at the missing-key hint.
    fake.use_in_settings();
    fake.set({{"reply_text", "Bom dia. Tudo bem?"}});
    config::set_value(settings::GEMINI_API_KEY, FakeAiServer::GEMINI_KEY);
    AudioToTextView view;
    view.provider()->combo()->setCurrentIndex(0);
    view.set_files({tone_wav(test_env::home() / "g.wav", 1)});
    view.start_button()->click();
    ASSERT_TRUE(wait_idle(view));
    EXPECT_EQ(view.text_box()->toPlainText(), "Bom dia. Tudo bem?");
    EXPECT_EQ(view.status()->text(), "✓ Concluído  |  Idioma: pt");
    EXPECT_TRUE(view.srt_button()->isHidden());
    view.srt_button()->click(); // hidden, but the rule holds if reached
    // Calls the export directly as well, so the refusal is tested apart from the button: Gemini's
    // reply is plain text with no times to build cues from.
    view.export_srt();
    EXPECT_EQ(view.status()->text(), "SRT disponível só com Whisper local (tem timestamps).");

    view.copy_button()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "Bom dia. Tudo bem?");
    EXPECT_EQ(view.copy_button()->text(), "✓ Copiado!");
}

} // namespace
