/*
 * Checks the script writer from the prompt it sends to the narration taken out of the reply. The
 * first tests are pure text: narration_only strips a script down to what is spoken, and _prompt is
 * compared line by line. The fixture's tests send requests to a fake AI server, which supplies the
 * reply and keeps the requests for inspection. They call write_script directly, then through
 * ScriptWriter, which runs the same work on its own thread and reports through callbacks.
 */
#include "tools/roteiro.h"

#include "support/fake_ai_server.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <mutex>

using nlohmann::json;

namespace {

// Indexed by key name, not by the provider name given to write_script: the provider "claude" uses
// the "anthropic" entry.
const ai_chat::Keys KEYS = {
    {"gemini", FakeAiServer::GEMINI_KEY},
    {"openai", FakeAiServer::OPENAI_KEY},
    {"anthropic", FakeAiServer::ANTHROPIC_KEY},
};

// Holds a header with its hint, a leading voice direction and a hint at the end of a line, so that
// one text exercises the three removals. Its final line feed also shows that write_script trims
// the reply.
const char *const SCRIPT =
    "[CENA 1 — Abertura] (foto sugerida: bebê)\n"
    "(voz suave) Tudo começou em junho.\n"
    "Ela sorriu. (foto sugerida: praia)\n";

TEST(RoteiroNarration, KeepsOnlyTheSpokenLines)
{
    // A hint cut from the middle of a line leaves the spaces on both sides of it, hence the two
    // spaces in "Um dia  de sol." Lines left empty disappear, and a carriage return before the
    // line feed is dropped.
    const struct {
        const char *script;
        const char *spoken;
    } cases[] = {
        {SCRIPT, "Tudo começou em junho.\nEla sorriu."},
        // Hints in any letter case and place; headers go with their hint.
        {"  [CENA 2 — Praia]\n\n  Um dia (Foto Sugerida: mar) de sol.  \n(FOTO SUGERIDA : pôr do sol)\n",
         "Um dia  de sol."},
        // Only one leading parenthesis goes; a later one is spoken text.
        {"(pausa) (sorrindo) Oi!\nTexto (entre parênteses) fica.", "(sorrindo) Oi!\nTexto (entre parênteses) fica."},
        // An unclosed hint is not a hint; a line of only a direction is dropped.
        {"(música sobe)\nFim (foto sugerida: álbum", "Fim (foto sugerida: álbum"},
        {"[CENA 1]\n[CENA 2]\n\n", ""},
        {"Linha um\r\nOutra", "Linha um\nOutra"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(roteiro::narration_only(QString::fromUtf8(c.script)), QString::fromUtf8(c.spoken)) << c.script;
}

TEST(RoteiroPrompt, IsSentLineByLineWithTheChoices)
{
    const QString prompt = roteiro::_prompt("Aniversário", "Zuzilene (Zuzi), 60 anos", "3 netos; mora em Recife",
                                            "Alegre e leve", 6);
    const QStringList lines = prompt.split('\n');
    // Stops the test when the count is off, because the checks below index into the list.
    ASSERT_EQ(lines.size(), 17) << prompt.toStdString(); // 16 lines, each ended by a line feed
    EXPECT_TRUE(lines.last().isEmpty());
    EXPECT_EQ(lines[0].toStdString(), "Você é um roteirista especialista em vídeos emocionantes feitos com fotos (aqueles narrados, "
                        "para Reels, YouTube e telão de festa).");
    EXPECT_EQ(lines[1].toStdString(), "");
    EXPECT_EQ(lines[2].toStdString(), "Crie o ROTEIRO DE NARRAÇÃO de um vídeo do tipo: Aniversário.");
    EXPECT_EQ(lines[3].toStdString(), "Sobre quem/o quê: Zuzilene (Zuzi), 60 anos");
    EXPECT_EQ(lines[4].toStdString(), "Fatos e detalhes importantes a usar: 3 netos; mora em Recife");
    EXPECT_EQ(lines[5].toStdString(), "Tom desejado: Alegre e leve.");
    EXPECT_EQ(lines[7].toStdString(), "Divida em cerca de 6 cenas. Para CADA cena, use exatamente este formato:");
    EXPECT_EQ(lines[8].toStdString(), "[CENA N — título curto] (foto sugerida: descreva que foto entra aqui)");
    EXPECT_EQ(lines[9].toStdString(), "Texto da narração — curto, fluido e emocionante, em PORTUGUÊS BRASILEIRO.");
    EXPECT_EQ(lines[11].toStdString(), "Regras:");
    EXPECT_EQ(lines[15].toStdString(), "- Termine com uma cena de encerramento marcante.");
    EXPECT_EQ(roteiro::KINDS.first(), "Homenagem / história de vida");
    EXPECT_EQ(roteiro::KINDS.size(), 7);
    EXPECT_EQ(roteiro::TONES, (QStringList{"Emocionante", "Alegre e leve", "Cristão / com fé", "Formal e elegante",
                                           "Divertido"}));
}

class RoteiroScriptTest : public ::testing::Test {
protected:
    // The settings must point at the fake before a test sends anything. Each test gets its own
    // fixture, so its request list starts empty.
    void SetUp() override { fake.use_in_settings(); }
    FakeAiServer fake;
};

// The script comes from the chosen provider with a single user message and a
// reply limit of 1800 tokens where the provider takes one.
TEST_F(RoteiroScriptTest, EachProviderGetsThePromptAsOneUserMessage)
{
    // Built by the same function that write_script is expected to use, so this test covers how the
    // prompt travels; its wording is pinned by the test above.
    const QString expected_prompt = roteiro::_prompt("Casamento / noivado", "Ana e Leo", "", "Divertido", 8);
    const struct {
        const char *provider;
        const char *route;
        const char *thinking;
    } cases[] = {
        {"gemini", "gemini.generate", "Pensando com Gemini 2.5-flash..."},
        {"openai", "openai.chat", "Pensando com ChatGPT..."},
        {"claude", "anthropic.messages", "Pensando com Claude..."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.provider);
        // Clears the requests of the previous provider, so that the count of one below refers to
        // this call alone.
        fake.command({{"cmd", "reset"}});
        fake.set({{"reply_text", std::string(SCRIPT)}});
        QStringList progress;
        const QString script = roteiro::write_script("Casamento / noivado", "Ana e Leo", "", "Divertido", 8,
                                                     c.provider, KEYS, [&](const QString &m) { progress << m; });
        EXPECT_EQ(script, QString::fromUtf8(SCRIPT).trimmed());
        EXPECT_EQ(progress, (QStringList{"Escrevendo o roteiro com a IA...", c.thinking}));
        const json all = fake.requests();
        ASSERT_EQ(all.size(), 1u);
        const json &r = all[0];
        EXPECT_EQ(r["route"], c.route);
        // Gemini's body has its own shape, with the text under contents and parts, so it is
        // checked apart. The missing systemInstruction shows that nothing is sent beside the
        // user's message.
        if (std::string(c.provider) == "gemini") {
            EXPECT_EQ(r["body"]["contents"].size(), 1u);
            EXPECT_EQ(r["body"]["contents"][0]["parts"][0]["text"], expected_prompt.toStdString());
            EXPECT_FALSE(r["body"].contains("systemInstruction"));
        } else {
            EXPECT_EQ(r["body"]["max_tokens"], 1800);
            // Comparing the whole array also rejects an extra system message before or after the
            // prompt.
            EXPECT_EQ(r["body"]["messages"],
                      json::array({{{"role", "user"}, {"content", expected_prompt.toStdString()}}}));
        }
    }
}

TEST_F(RoteiroScriptTest, AMissingKeyFailsWithItsMarkerAndSendsNothing)
{
    const struct {
        const char *provider;
        const char *marker;
    } cases[] = {{"gemini", "[APIKEY:gemini]"}, {"openai", "[APIKEY:openai]"}, {"claude", "[APIKEY:anthropic]"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.provider);
        // A fresh copy for each case, so that just one key is blank at a time.
        ai_chat::Keys keys = KEYS;
        // The blank has to go under the name the key is stored by: for "claude" that is
        // "anthropic", which is also the name in the marker.
        keys[c.provider == std::string("claude") ? "anthropic" : c.provider] = "";
        try {
            roteiro::write_script("Aniversário", "Zuzi", "", "Emocionante", 8, c.provider, keys);
            ADD_FAILURE() << "no error";
        } catch (const KortavoError &e) {
            // Only the start is compared: the marker must come first, and the words after it are
            // free to change.
            EXPECT_TRUE(e.text().startsWith(c.marker)) << e.what();
        }
    }
    // Checked after the loop, so it covers all three providers at once.
    EXPECT_EQ(fake.requests().size(), 0u);
}

// The job form: progress, then exactly one ending, on the worker.
TEST_F(RoteiroScriptTest, TheWriterEndsEveryRequestOnce)
{
    // The callbacks add to the list from the worker thread, so each takes this lock. Both are
    // declared before the writer and so outlive it, as the callbacks hold them by reference.
    std::mutex mutex;
    QStringList events;
    auto callbacks = [&] {
        ScriptWriter::Callbacks cb;
        cb.on_progress = [&](const QString &m) { std::lock_guard l(mutex); events << "progress|" + m; };
        cb.on_done = [&](const QString &s) { std::lock_guard l(mutex); events << "done|" + s; };
        cb.on_error = [&](const QString &m) { std::lock_guard l(mutex); events << "error|" + m; };
        return cb;
    };
    fake.set({{"reply_text", "Roteiro pronto."}});
    ScriptWriter writer;
    writer.write({"Aniversário", "Zuzi", "", "Emocionante", 5, "openai", KEYS}, callbacks());
    // Blocks until the job has ended; after that the list can be read and cleared here without the
    // lock.
    writer.wait();
    EXPECT_EQ(events, (QStringList{"progress|Escrevendo o roteiro com a IA...", "progress|Pensando com ChatGPT...",
                                   "done|Roteiro pronto."}));
    events.clear();
    // Makes the next chat request fail for lack of quota. The same writer is used again, which
    // shows that a finished job leaves it ready for another.
    fake.enqueue("openai.chat", {{"preset", "openai_quota"}});
    writer.write({"Aniversário", "Zuzi", "", "Emocionante", 5, "openai", KEYS}, callbacks());
    writer.wait();
    // Two progress messages and one ending: a "done" sent along with the error would make it four.
    ASSERT_EQ(events.size(), 3) << events.join("\n").toStdString();
    EXPECT_EQ(events.last(), "error|ChatGPT recusou (429). Verifique a chave/créditos da OpenAI.");
}

} // namespace
