/*
 * Tests the meeting screen with generated tones in place of the microphone and the system sound,
 * and with a fake server for Gemini. The engine pulls audio from two sources, turns it into
 * segments and posts them to the live box, where a later clean-up may replace a segment's text.
 * The box is a display only: summary and saved file are built from the engine's transcript, so
 * clearing the box loses nothing. Segments and clean-ups can arrive after recording stops, so the
 * tests wait on conditions and call engine().wait() before final checks.
 */
#include "ui/meeting_view.h"

#include "tools/config.h"
#include "tools/error.h"
#include "tools/paths.h"
#include "tools/settings_keys.h"
#include "ui/theme.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/status_line.h"

#include "support/fake_ai_server.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// `seconds` of a tone in capture-sized blocks, then quiet until the stop.
MeetingAssistant::Source tone(double seconds, std::atomic<int> *delivered = nullptr)
{
    // The source hands over its blocks without pacing them, so seconds of sound arrive almost at
    // once. The counter is captured as a pointer and must outlive the recording.
    return [=](const audio_io::CaptureOptions &o, const audio_io::BlockFn &on_block) {
        const auto total = static_cast<std::size_t>(seconds * o.rate);
        for (std::size_t at = 0; at < total; at += std::size_t(o.block_frames)) {
            // The last block may be short. At a rate of 16000 with 3000 frames a block, half a
            // second is 8000 frames: blocks of 3000, 3000 and 2000.
            audio_io::Block b(std::min(std::size_t(o.block_frames), total - at));
            // The phase runs on from the whole position, at + i, so the wave has no jump where two
            // blocks meet. A peak of 3000 fits well inside 16 bits.
            for (std::size_t i = 0; i < b.size(); ++i)
                b[i] = static_cast<std::int16_t>(3000 * std::sin(0.1 * double(at + i)));
            on_block(std::move(b));
        }
        // Counted once per source, after its last block. With two sources sharing a counter, 2
        // means that all the sound has been handed over.
        if (delivered)
            ++*delivered;
        // Stays inside the call until the recorder asks it to stop, as a live device would, so the
        // recording does not run out of input by itself.
        while (o.keep_going())
            job::sleep_for(5ms);
    };
}

json gemini_text(const std::string &text)
{
    return {{"status", 200},
            {"body", {{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", text}}})}, {"role", "model"}}},
                                                   {"finishReason", "STOP"}}})}}}};
}

void choose_provider(MeetingView &v, const QString &id)
{
    // Looks the provider up by its stored id, so these tests do not depend on the label shown to
    // the user.
    v.provider_box()->setCurrentIndex(v.provider_box()->findData(id));
}

QColor colour_at(QTextEdit *box, const QString &needle, int occurrence = 0)
{
    const QString text = box->toPlainText();
    int at = -1;
    // Each round searches from one past the last hit, so occurrence 0 is the first match and 1 the
    // second.
    for (int i = 0; i <= occurrence; ++i)
        at = text.indexOf(needle, at + 1);
    EXPECT_GE(at, 0) << needle.toStdString();
    QTextCursor c(box->document());
    // charFormat() describes the character before the cursor, hence the + 1. In "[10:20:30] Você"
    // the name starts at index 11, and position 12 reads the format of its "V".
    c.setPosition(at + 1);
    return c.charFormat().foreground().color();
}

TEST(MeetingView, ControlsFollowTheProviderAndTheKey)
{
    struct KeyCase {
        QString key;
        QString text;
    };
    // A long key is shortened to its first six and last four characters. The twelve-character one
    // is reported as set without showing any of it, since ten of its twelve would be visible.
    for (const KeyCase &c : {KeyCase{"", "⚠️ API key não configurada"}, KeyCase{"123456789012", "✓ API key: configurada"},
                             KeyCase{"AIzaSyABCDEFGHIJKLMN9876", "✓ API key: AIzaSy...9876"}})
        EXPECT_EQ(MeetingView::key_status_text(c.key), c.text);
    // The sum is 12307 seconds, which must split back into 3 hours, 25 minutes and 7 seconds, each
    // padded to two digits.
    EXPECT_EQ(MeetingView::clock_text(3 * 3600 + 25 * 60 + 7), "03:25:07");

    MeetingView v;
    EXPECT_EQ(v.provider_box()->currentText(), "🤖 Gemini AI — melhor qualidade (online)");
    EXPECT_EQ(v.model_box()->currentText(), "Small — recomendado para PT-BR");
    EXPECT_EQ(v.key_status()->text(), "⚠️ API key não configurada");
    EXPECT_EQ(v.key_status()->colour(), "orange");
    EXPECT_EQ(v.key_button()->text(), "🔑  Configurar API key");
    EXPECT_EQ(v.status_label()->text(), "Pronto para gravar");
    EXPECT_EQ(v.clock()->text(), "00:00:00");
    // Gemini: its hint, and no clean-up even when the switch was left on.
    v.cleanup_switch()->setChecked(true);
    EXPECT_TRUE(v.whisper_frame()->isHidden());
    EXPECT_FALSE(v.gemini_frame()->isHidden());
    EXPECT_TRUE(v.cleanup_box()->isHidden());

    choose_provider(v, "whisper");
    EXPECT_FALSE(v.whisper_frame()->isHidden());
    EXPECT_TRUE(v.gemini_frame()->isHidden());
    EXPECT_FALSE(v.cleanup_box()->isHidden());
    // The setting holds the provider's full label and not its id, so rewording a label affects
    // what saved settings can be matched with.
    EXPECT_EQ(config::get(settings::MEETING_PROVIDER_LABEL), "💻 Whisper local — funciona offline");
    // The switch was turned on while Gemini was chosen and its box hidden, and that choice was
    // still saved.
    EXPECT_TRUE(config::get_bool(settings::MEETING_AI_CLEANUP, false));

    // The spaces around the key must be trimmed before it is shortened, or they would count among
    // the visible characters. Writing the setting does not refresh the screen by itself.
    config::set_value(settings::GEMINI_API_KEY, "  AIzaSyABCDEFGHIJKLMN9876 ");
    v.cleanup_switch()->setChecked(false); // a switch change refreshes the key box
    EXPECT_EQ(v.key_status()->text(), "✓ API key: AIzaSy...9876");
    EXPECT_EQ(v.key_status()->colour(), "green");
    EXPECT_EQ(v.key_button()->text(), "🔑  Trocar API key");

    // A new screen starts where the settings left it, on the Small model.
    MeetingView again;
    EXPECT_EQ(again.provider_box()->currentText(), "💻 Whisper local — funciona offline");
    EXPECT_FALSE(again.cleanup_switch()->isChecked());
}

// A data folder that cannot be written (full disk, read-only) turns the
// provider and clean-up choices into a red "Erro: …" line; the choice still
// applies to this session and no exception leaves the handler.
TEST(MeetingView, ChoicesThatCannotBeSavedAreShownAndStillApply)
{
    MeetingView v;
    // Locked after the view is built, so that just the two choices below run into the read-only
    // folder.
    test_env::LockedFolder data(paths::config_dir());
    if (!data.locked())
        GTEST_SKIP() << "chattr +i is not available here";
    struct Case {
        const char *what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"provider", [&] { choose_provider(v, "whisper"); }},
        {"clean-up", [&] { v.cleanup_switch()->setChecked(!v.cleanup_switch()->isChecked()); }},
    };
    for (const Case &c : cases) {
        // Empties the line first, so the second case cannot pass on the error left by the first.
        v.action_status()->show_status("", "gray");
        c.change();
        EXPECT_EQ(v.action_status()->colour(), "red") << c.what;
        EXPECT_TRUE(v.action_status()->text().startsWith("Erro: ")) << c.what << ": "
                                                                    << v.action_status()->text().toStdString();
    }
    // The panel switched to Whisper although the choice could not be stored.
    EXPECT_FALSE(v.whisper_frame()->isHidden());
}

TEST(MeetingView, GeminiWithoutKeyDoesNotStart)
{
    MeetingView v;
    std::atomic<int> opened{0};
    v.engine().set_sources(tone(1, &opened), tone(1, &opened));
    v.record_button()->click();
    EXPECT_EQ(v.action_status()->text(), "⚠️ Provedor Gemini precisa de API key. Configure ali em cima.");
    EXPECT_EQ(v.action_status()->colour(), "orange");
    EXPECT_EQ(v.record_button()->text(), "🔴  Iniciar gravação");
    EXPECT_FALSE(v.is_recording());
    // Waits for anything the click might have started, so the zero below is final and not merely
    // early.
    v.engine().wait();
    EXPECT_EQ(opened.load(), 0);
    // Nothing to summarise or save either.
    v.save_button()->click();
    EXPECT_EQ(v.action_status()->text(), "Nada pra salvar ainda.");
    // With a key stored, the summary can object to nothing but the empty transcript.
    config::set_value(settings::GEMINI_API_KEY, "AIzaSyABCDEFGHIJKLMN9876");
    v.summary_button()->click();
    EXPECT_EQ(v.action_status()->text(), "Nenhuma transcrição pra resumir. Grave algo primeiro.");
}

// Both speakers' lines appear live in their colours; each clean-up replaces
// exactly its own segment, even after later segments were appended; the
// summary and the saved file follow.
TEST(MeetingView, LiveBoxCleanupSummaryAndSave)
{
    install_whisper_standin();
    FakeAiServer server;
    server.use_in_settings();
    // Whisper transcribes locally here; the key is needed for the clean-up and the summary.
    config::set_value(settings::GEMINI_API_KEY, QString(FakeAiServer::GEMINI_KEY));
    theme::apply("dark");
    MeetingView v;
    choose_provider(v, "whisper");
    v.cleanup_switch()->setChecked(true);
    std::atomic<int> delivered{0};
    // The first source is the microphone, shown as "Você", and the second is the others' sound,
    // shown as "Outros".
    v.engine().set_sources(tone(3, &delivered), tone(2, &delivered));
    // Replies are handed out in the order they are queued, so the first clean-up request has to be
    // for the "Você" segment. The expected live text below relies on this.
    server.enqueue("gemini.generate", gemini_text("Primeira fala, limpa."));
    server.enqueue("gemini.generate", gemini_text("Segunda fala, limpa."));

    v.record_button()->click();
    EXPECT_TRUE(v.is_recording());
    EXPECT_EQ(v.record_button()->text(), "⏹️  Parar gravação");
    EXPECT_EQ(v.clock()->text(), "00:00:00");
    ASSERT_TRUE(test_env::wait_until([&] { return delivered == 2; }, 60000));
    // The level travels to the meter as a posted call, which may still be
    // queued when the source reports its last block.
    EXPECT_TRUE(test_env::wait_until([&] { return v.mic_meter()->value() > 0.0; }, 5000));
    v.record_button()->click();
    EXPECT_EQ(v.action_status()->text(), "Gravação parada. Clique em 'Resumir reunião' pra gerar um resumo.");
    EXPECT_EQ(v.record_button()->text(), "🔴  Iniciar gravação");
    // The drain's segments keep arriving after stop, then the clean-up.
    ASSERT_TRUE(test_env::wait_until([&] { return v.live_box()->toPlainText().count('\n') == 2 && !v.engine().recording(); }, 60000));
    const QStringList lines = v.live_box()->toPlainText().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\] Você: )").match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\] Outros: )").match(lines[1]).hasMatch())
        << v.live_box()->toPlainText().toStdString();
    EXPECT_EQ(colour_at(v.live_box(), "Você"), QColor("#58A6FF"));
    EXPECT_EQ(colour_at(v.live_box(), "Outros"), QColor("#7EE787"));
    // The first "] " closes the time stamp, so this checks that the stamp has its own gray, apart
    // from the speaker's colour.
    EXPECT_EQ(colour_at(v.live_box(), "] "), QColor("#888888"));

    ASSERT_TRUE(test_env::wait_until([&] { return v.live_box()->toPlainText().contains("Segunda fala, limpa."); }, 30000));
    // Lets the engine finish, so that neither the box nor the transcript changes during the checks
    // that follow.
    v.engine().wait();
    const QString live = v.live_box()->toPlainText();
    EXPECT_TRUE(QRegularExpression("^\\[\\d\\d:\\d\\d:\\d\\d\\] Você: Primeira fala, limpa\\.\n"
                                   "\\[\\d\\d:\\d\\d:\\d\\d\\] Outros: Segunda fala, limpa\\.\n$")
                    .match(live)
                    .hasMatch())
        << live.toStdString();
    // Cleaned text is plain, no longer in the waiting gray.
    QTextCursor cleaned(v.live_box()->document());
    // One past the start again, because the format read is that of the character before the
    // cursor.
    cleaned.setPosition(v.live_box()->toPlainText().indexOf("Primeira") + 1);
    EXPECT_FALSE(cleaned.charFormat().hasProperty(QTextFormat::ForegroundBrush));
    // The clean-up changes the engine's transcript as well as the box, and the transcript is what
    // the summary and the file are made from.
    EXPECT_EQ(v.engine().full_transcript()[0].text, "Primeira fala, limpa.");

    // "Limpar" empties the box only: the summary and the file use the
    // engine's transcript.
    v.clear_button()->click();
    EXPECT_TRUE(v.live_box()->toPlainText().isEmpty());

    server.enqueue("gemini.generate", gemini_text("**📌 Resumo executivo** Duas falas."));
    v.summary_button()->click();
    // The button is changed during the click itself. The wait below depends on that, because it
    // takes an enabled button as the end of the job.
    EXPECT_EQ(v.summary_button()->text(), "⏳  Gerando resumo...");
    EXPECT_FALSE(v.summary_button()->isEnabled());
    ASSERT_TRUE(test_env::wait_until([&] { return v.summary_button()->isEnabled(); }, 30000));
    EXPECT_EQ(v.summary_box()->toPlainText(), "**📌 Resumo executivo** Duas falas.");
    EXPECT_EQ(v.action_status()->text(), "✓ Resumo pronto!");
    EXPECT_EQ(v.summary_button()->text(), "🤖  Resumir reunião");

    QString suggested;
    const QString path = QString::fromStdString((test_env::home() / "ata.txt").string());
    // Stands in for the save dialog and keeps the name it was offered: the date as eight digits,
    // then the time as four.
    v.ask_save_path = [&](const QString &s) {
        suggested = s;
        return path;
    };
    v.save_button()->click();
    EXPECT_TRUE(QRegularExpression(R"(^reuniao_\d{8}_\d{4}\.txt$)").match(suggested).hasMatch()) << suggested.toStdString();
    EXPECT_EQ(v.action_status()->text(), "✓ Salvo: ata.txt");
    const QString saved = QString::fromStdString(test_env::read_file(path.toStdString()));
    // In the file the speaker comes before the time inside the brackets, while the live box puts
    // the time in brackets and the speaker after it. The box was cleared above, so these lines can
    // only come from the engine.
    EXPECT_TRUE(QRegularExpression("^={60}\nREUNIÃO — \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d\n={60}\n\nRESUMO\n-{60}\n"
                                   "\\*\\*📌 Resumo executivo\\*\\* Duas falas\\.\n\nTRANSCRIÇÃO COMPLETA\n-{60}\n"
                                   "\\[Você \\d\\d:\\d\\d:\\d\\d\\] Primeira fala, limpa\\.\n"
                                   "\\[Outros \\d\\d:\\d\\d:\\d\\d\\] Segunda fala, limpa\\.\n$")
                    .match(saved)
                    .hasMatch())
        << saved.toStdString();
    // Without a summary, no RESUMO section.
    v.summary_box()->setPlainText("  ");
    v.save_button()->click();
    EXPECT_FALSE(QString::fromStdString(test_env::read_file(path.toStdString())).contains("RESUMO"));
}

// "Limpar" forgets where the segments were: a clean-up that arrives after it
// changes nothing in the emptied box (nor in what is typed there next).
TEST(MeetingView, CleanupArrivingAfterLimparLeavesTheBoxAlone)
{
    install_whisper_standin();
    FakeAiServer server;
    server.use_in_settings();
    config::set_value(settings::GEMINI_API_KEY, QString(FakeAiServer::GEMINI_KEY));
    MeetingView v;
    choose_provider(v, "whisper");
    v.cleanup_switch()->setChecked(true);
    std::atomic<int> delivered{0};
    // A tone of 0 seconds delivers no block but still adds to the counter, so the wait for 2 works
    // and the meeting has one segment, from the microphone.
    v.engine().set_sources(tone(3, &delivered), tone(0, &delivered));
    // The delay leaves room to clear the box between the request and its answer.
    server.enqueue("gemini.generate",
                   {{"behaviour", "delay"}, {"seconds", 3}, {"then", gemini_text("Fala limpa tarde demais.")}});

    v.record_button()->click();
    ASSERT_TRUE(test_env::wait_until([&] { return delivered == 2; }, 60000));
    v.record_button()->click();
    ASSERT_TRUE(test_env::wait_until([&] { return v.live_box()->toPlainText().contains("Você: "); }, 60000));
    // The request has reached the server, so the clean-up is under way when the box is cleared;
    // clearing earlier would test a different case.
    ASSERT_TRUE(test_env::wait_until([&] { return !server.requests("gemini.generate").empty(); }, 30000));
    v.clear_button()->click();
    // Longer than the old segment, so stale marks would point inside it.
    const QString note = QString("nota minha ").repeated(20) + "\n";
    v.live_box()->setPlainText(note);

    v.engine().wait();
    // The transcript does take the late text. This proves that the answer arrived, so an unchanged
    // box is not just the result of a lost reply.
    ASSERT_TRUE(test_env::wait_until(
        [&] { return v.engine().full_transcript().size() == 1 && v.engine().full_transcript()[0].text == "Fala limpa tarde demais."; },
        30000));
    test_env::wait_until([] { return false; }, 300); // any posted update lands
    EXPECT_EQ(v.live_box()->toPlainText(), note);
}

// A capture that fails stops the recording and says why in red; the clock
// keeps the last length, and a new recording starts it again at zero.
TEST(MeetingView, CaptureErrorStopsAndClockRestarts)
{
    install_whisper_standin();
    MeetingView v;
    choose_provider(v, "whisper");
    // Atomic, because the test changes it while the source may be reading it on another thread.
    std::atomic<bool> fail{true};
    std::atomic<int> delivered{0};
    v.engine().set_sources(
        [&](const audio_io::CaptureOptions &o, const audio_io::BlockFn &on_block) {
            if (fail)
                throw KortavoError("O microfone parou de funcionar durante a gravação.");
            // Builds a tone source and runs it at once with the same options. The second source
            // has no counter, which is why the wait below is for 1.
            tone(0.5, &delivered)(o, on_block);
        },
        tone(0.5));
    v.record_button()->click();
    // Nobody clicks here: the view has to leave the recording state because of the error.
    ASSERT_TRUE(test_env::wait_until([&] { return !v.is_recording(); }, 60000));
    EXPECT_EQ(v.action_status()->text(), "⚠️ Microfone: O microfone parou de funcionar durante a gravação.");
    EXPECT_EQ(v.action_status()->colour(), "red");
    EXPECT_EQ(v.record_button()->text(), "🔴  Iniciar gravação");
    // The first recording must be completely over before the next one starts with the same
    // sources.
    v.engine().wait();

    fail = false;
    v.record_button()->click();
    ASSERT_TRUE(test_env::wait_until([&] { return delivered == 1; }, 60000));
    // The clock shows whole seconds, so it must have ticked at least once for the kept value to
    // differ from zero.
    ASSERT_TRUE(test_env::wait_until([&] { return v.clock()->text() != "00:00:00"; }, 5000));
    v.record_button()->click();
    const QString kept = v.clock()->text();
    EXPECT_NE(kept, "00:00:00");
    // Longer than one second, so a clock still running would show a different text by now.
    test_env::wait_until([] { return false; }, 1500);
    EXPECT_EQ(v.clock()->text(), kept);
    v.engine().wait();
    fail = true;
    v.record_button()->click();
    // Read right after the click, before the failure is handled, so the zero comes from the start
    // itself.
    EXPECT_EQ(v.clock()->text(), "00:00:00");
    ASSERT_TRUE(test_env::wait_until([&] { return !v.is_recording(); }, 60000));
}

TEST(MeetingView, RendersReadablyInBothThemes)
{
    FakeAiServer server;
    server.use_in_settings();
    config::set_value(settings::GEMINI_API_KEY, QString(FakeAiServer::GEMINI_KEY));
    for (const QString mode : {"dark", "light"}) {
        // Applied before the view is built, and each theme gets its own view, so no picture
        // depends on restyling an existing one.
        theme::apply(mode);
        MeetingView v;
        v.resize(1180, 720);
        // Shown for real, so that the layout gives the controls the widths measured below.
        v.show();
        // A short Gemini meeting, so the live box shows both speakers.
        choose_provider(v, "gemini");
        std::atomic<int> delivered{0};
        v.engine().set_sources(tone(2, &delivered), tone(2, &delivered));
        // Which speaker gets which sentence is not checked; two lines in the box are enough for
        // the picture.
        server.enqueue("gemini.generate", gemini_text("Bom dia, pessoal. Vamos começar a reunião de planejamento."));
        server.enqueue("gemini.generate", gemini_text("Oi! Podemos falar do orçamento do projeto agora?"));
        v.record_button()->click();
        ASSERT_TRUE(test_env::wait_until([&] { return delivered == 2; }, 30000));
        v.record_button()->click();
        ASSERT_TRUE(test_env::wait_until([&] { return v.live_box()->toPlainText().count('\n') == 2; }, 30000));
        v.engine().wait();
        // Under Gemini the model and clean-up controls are hidden. Switching after the recording
        // brings them into the picture and into the width checks.
        choose_provider(v, "whisper");
        v.summary_box()->setPlainText("**📌 Resumo executivo**\nA equipe revisou o orçamento e decidiu adiar o lançamento.");
        const QImage shot = test_env::render_png(&v, "meeting_" + mode);
        // The picture is measured in device pixels: a view 1180 wide gives 2360 at a ratio of 2.
        EXPECT_EQ(shot.width(), v.width() * shot.devicePixelRatio());
        // Every control of the left column shows whole inside its
        // 280-pixel column (nothing cut at the right edge).
        const QWidget *viewport = v.findChild<QScrollArea *>()->viewport();
        EXPECT_LE(viewport->width(), 280);
        for (QWidget *w : std::initializer_list<QWidget *>{v.record_button(), v.summary_button(), v.save_button(), v.provider_box(),
                                                           v.model_box(), v.key_button(), v.cleanup_switch(), v.key_status()}) {
            // The right edge is converted to the viewport's coordinates, so margins and nesting
            // count too. A control that is narrow enough but pushed to the right would still fail.
            const QPoint right = w->mapTo(viewport, QPoint(w->width(), 0));
            EXPECT_LE(right.x(), viewport->width()) << w->metaObject()->className();
        }
        // The copy button holds its whole text.
        EXPECT_GE(v.copy_button()->width(), v.copy_button()->sizeHint().width());
    }
    // Puts the dark theme back, since the loop ends on light and the setting outlives the views.
    theme::apply("dark");
}

} // namespace
