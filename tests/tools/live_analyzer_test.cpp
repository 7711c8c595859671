/*
 * Checks how a long transcript is split, summarised, asked questions about and handled as a
 * background job, all against a fake AI server. A test first tells the server what to reply, then
 * calls the analyzer, then compares the result and the request bodies the server recorded. Replies
 * queued with enqueue are used before the standing one given to set, so queue order decides which
 * request gets which text. The splitting test needs no server; the rest share a fixture that
 * points the settings at it. Direct calls report errors by throwing, the background object through
 * on_error.
 */
#include "tools/live_analyzer.h"

#include "support/fake_ai_server.h"
#include "support/test_env.h"
#include "tools/error.h"

#include <gtest/gtest.h>

#include <future>

using nlohmann::json;

namespace {

// The entries are named after the services, while calls name the provider: a summary asked of
// "claude" reaches the Anthropic endpoint, so the table holds "anthropic" and has no "claude"
// entry.
const ai_chat::Keys KEYS = {
    {"gemini", FakeAiServer::GEMINI_KEY},
    {"openai", FakeAiServer::OPENAI_KEY},
    {"anthropic", FakeAiServer::ANTHROPIC_KEY},
};

// get throws when the value is not a string, so a field that changed its type ends the test with
// an exception instead of comparing as empty text.
QString q(const json &text)
{
    return QString::fromStdString(text.get<std::string>());
}

// `count` characters of words separated by single spaces, with no space at
// either end.
QString words(qsizetype count)
{
    QString text;
    text.reserve(count);
    // The unit is eight characters long, so the loop can overshoot by up to seven; truncate then
    // cuts to the exact count.
    while (text.size() < count)
        text += "palavra ";
    text.truncate(count);
    // A final space would be stripped by the analyzer and leave the text one short. With 60000
    // this happens: 60000 / 8 is exactly 7500 units, so the last space becomes 'x'. With 60001 the
    // last character is the 'p' of the next unit and nothing changes.
    if (text.endsWith(' '))
        text[text.size() - 1] = 'x';
    return text;
}

// Sizes count characters, not UTF-16 units: the five emoji at the end take ten units in a QString,
// yet a size of 2 puts two emoji (four units) in a chunk and leaves one over.
TEST(LiveAnalyzerSplit, CutsAtLineBreaksThenSpacesThenTheSize)
{
    const struct {
        const char *text;
        qsizetype size;
        QStringList chunks;
    } cases[] = {
        // No line break and no space: exactly `size` characters each.
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        // The last line break of the window wins over a later space; the
        // next window starts at the break.
        {"ab\ncd ef gh", 8, {"ab", "cd ef", "gh"}},
        // Without a line break, the last space.
        {"aa bb cc dd", 7, {"aa bb", "cc dd"}},
        // A break or space at the very start of a window does not count.
        {"abc\ndef ghijk", 4, {"abc", "def", "ghi", "jk"}},
        // Chunks are stripped and empty ones dropped.
        {"  \n   \n  ", 3, {}},
        {"", 5, {}},
        // The text fits: one chunk, whatever its breaks.
        {"a\nb c", 60, {"a\nb c"}},
    };
    // The case "abc\ndef ghijk" with size 4 runs through four windows: "abc\n" is cut at its
    // break, "\ndef" and " ghi" have theirs at position 0 and are cut at the full size, and "jk"
    // is what remains. Stripping then explains why "ghi" has three characters.
    for (const auto &c : cases)
        EXPECT_EQ(live_analyzer::_split(QString::fromUtf8(c.text), c.size), c.chunks) << c.text;

    // A window of 60,000 characters with no break is cut at exactly 60,000.
    const QString solid(60001, QChar('a'));
    const QStringList chunks = live_analyzer::_split(solid, live_analyzer::CHUNK_CHARS);
    // Fatal, because the lines below index the list.
    ASSERT_EQ(chunks.size(), 2);
    EXPECT_EQ(chunks[0].size(), 60000);
    EXPECT_EQ(chunks[1], "a");

    // Characters outside the basic plane count once and are never split.
    EXPECT_EQ(live_analyzer::_split(QString::fromUtf8("😀😀😀😀😀"), 2),
              (QStringList{QString::fromUtf8("😀😀"), QString::fromUtf8("😀😀"), QString::fromUtf8("😀")}));
}

// googletest builds a new fixture object for each test, so the request counts below refer to one
// test's own server.
class LiveAnalyzerTest : public ::testing::Test {
protected:
    void SetUp() override { fake.use_in_settings(); }
    FakeAiServer fake;
};

TEST_F(LiveAnalyzerTest, SixtyThousandCharactersAreSummarisedInOneRequest)
{
    fake.set({{"reply_text", "## 🎯 Resumo rápido\nTudo certo."}});
    QStringList progress;
    // The padding brings the raw text to 60,005 characters, above the chunk size. One request is
    // right only if the text is stripped before its length is compared with the limit.
    const QString summary = live_analyzer::summarize("  \n" + words(60000) + "\n ", "openai", KEYS,
                                                     [&](const QString &line) { progress << line; });
    EXPECT_EQ(summary, "## 🎯 Resumo rápido\nTudo certo.");
    const json requests = fake.requests("openai.chat");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"]["max_tokens"], live_analyzer::SUMMARY_TOKENS);
    ASSERT_EQ(requests[0]["body"]["messages"].size(), 1u);
    EXPECT_EQ(requests[0]["body"]["messages"][0]["role"], "user");
    const QString prompt = q(requests[0]["body"]["messages"][0]["content"]);
    // The format is spelled out here in full, so a change to the wording fails this test. The
    // joined summary further down takes the same part from SUMMARY_FORMAT() instead.
    EXPECT_EQ(prompt, "Você recebeu a transcrição de uma live/aula. Extraia APENAS o que realmente importa, em "
                      "PORTUGUÊS BRASILEIRO, neste formato markdown:\n\n"
                      "## 🎯 Resumo rápido\n(o essencial da live em 3-4 frases)\n\n"
                      "## 📌 Principais pontos\n- bullets com as ideias/assuntos mais importantes\n\n"
                      "## 💡 Insights e conclusões\n- bullets\n\n"
                      "## ✅ O que fazer / ações práticas\n- bullets (só se houver)\n\n"
                      "## ⭐ Momentos e frases marcantes\n- trechos ou citações importantes (só se houver)\n\n"
                      "Seja objetivo. Ignore saudações, enrolação, repetições e conversa fiada.\n\n"
                      "Transcrição:\n"
                          + words(60000));
    EXPECT_EQ(progress, QStringList{"Pensando com ChatGPT..."});
}

TEST_F(LiveAnalyzerTest, OneCharacterMoreIsSummarisedInPartsThenJoined)
{
    // The first 60,000 characters end in a space, so the cut falls there: the chunks are 59,999
    // characters and the single letter "p".
    const QString transcript = words(60001);
    const QStringList chunks = live_analyzer::_split(transcript, live_analyzer::CHUNK_CHARS);
    ASSERT_EQ(chunks.size(), 2);
    // The two parts get different notes, so that the final prompt can show they were joined in the
    // right order.
    fake.enqueue("anthropic.messages", {{"body", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
                                                  {"content", {{{"type", "text"}, {"text", "- nota um"}}}},
                                                  {"model", ai_chat::CLAUDE_MODEL}, {"stop_reason", "end_turn"},
                                                  {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}});
    fake.enqueue("anthropic.messages", {{"body", {{"id", "msg_2"}, {"type", "message"}, {"role", "assistant"},
                                                  {"content", {{{"type", "text"}, {"text", "- nota dois"}}}},
                                                  {"model", ai_chat::CLAUDE_MODEL}, {"stop_reason", "end_turn"},
                                                  {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}});
    // Answers the third request, after both queued replies have been used.
    fake.set({{"reply_text", "Resumo final."}});
    QStringList progress;
    const QString summary =
        live_analyzer::summarize(transcript, "claude", KEYS, [&](const QString &line) { progress << line; });
    EXPECT_EQ(summary, "Resumo final.");

    const json requests = fake.requests("anthropic.messages");
    ASSERT_EQ(requests.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(requests[i]["body"]["max_tokens"], live_analyzer::PART_TOKENS);
        // The chunk is appended after arg has run, so the part number is the one thing substituted
        // and the transcript text stays as it is.
        EXPECT_EQ(q(requests[i]["body"]["messages"][0]["content"]),
                  QString("Esta é a PARTE %1 de 2 da transcrição de uma live longa. Liste em PORTUGUÊS BRASILEIRO, em "
                          "bullets objetivos, os pontos, ideias, dados, decisões e momentos importantes deste trecho. "
                          "Sem introdução.\n\nTrecho:\n")
                          .arg(i + 1)
                      + chunks[i]);
    }
    EXPECT_EQ(requests[2]["body"]["max_tokens"], live_analyzer::SUMMARY_TOKENS);
    // Each note goes under its own numbered heading, with a blank line between parts, in the order
    // of the transcript.
    EXPECT_EQ(q(requests[2]["body"]["messages"][0]["content"]),
              "A seguir estão anotações das várias partes de uma mesma live/aula. Una tudo em um resumo final coeso, "
              "sem repetir, em PORTUGUÊS BRASILEIRO, neste formato markdown:\n\n"
                  + live_analyzer::SUMMARY_FORMAT()
                  + "\n\nAnotações:\n— Parte 1 —\n- nota um\n\n— Parte 2 —\n- nota dois");
    // The parts' own requests report nothing; the final one does.
    EXPECT_EQ(progress, (QStringList{"Analisando parte 1/2 da live...", "Analisando parte 2/2 da live...",
                                     "Montando o resumo final...", "Pensando com Claude..."}));
}

TEST_F(LiveAnalyzerTest, AFailedPartEndsTheSummaryWithItsError)
{
    fake.enqueue("openai.chat", {{"preset", "openai_server_error"}});
    try {
        live_analyzer::summarize(words(60001), "openai", KEYS);
        // FAIL returns from the test at once. An exception of another type is not caught here and
        // fails the test as well.
        FAIL() << "a failed part must end the summary";
    } catch (const KortavoError &e) {
        EXPECT_FALSE(QString::fromUtf8(e.what()).isEmpty());
    }
    // The transcript has two chunks, so a count of one shows that the second was not sent once the
    // first had failed.
    EXPECT_EQ(fake.requests("openai.chat").size(), 1u);

    // Whitespace alone counts as empty. ADD_FAILURE is used inside the loop because, unlike FAIL,
    // it lets the remaining checks run.
    for (const char *empty : {"", "  \n\t "}) {
        try {
            live_analyzer::summarize(empty, "openai", KEYS);
            ADD_FAILURE() << "an empty transcript must be refused";
        } catch (const KortavoError &e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), "Transcrição vazia — transcreva a live primeiro.");
        }
        try {
            live_analyzer::chat("Oi?", empty, {}, "openai", KEYS);
            ADD_FAILURE() << "a chat without a transcript must be refused";
        } catch (const KortavoError &e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), "Sem conteúdo da live — transcreva primeiro.");
        }
    }
    // Still the one request from the failed part: the four refusals above happen before anything
    // is sent.
    EXPECT_EQ(fake.requests("openai.chat").size(), 1u);
}

TEST_F(LiveAnalyzerTest, ChatSendsTheTranscriptAsContextThenHistoryThenQuestion)
{
    const QString head = "Hoje falamos de orçamento.";
    const QString transcript = head + " " + QString(600000, QChar('b')); // 600,027 characters
    const std::vector<ai_chat::Message> history = {{"user", "Qual o tema?"}, {"assistant", "Orçamento."}};
    fake.set({{"reply_text", "Foi dito que o prazo é março."}});
    const QString answer = live_analyzer::chat("E o prazo?", transcript, history, "openai", KEYS);
    EXPECT_EQ(answer, "Foi dito que o prazo é março.");

    const json requests = fake.requests("openai.chat");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"]["max_tokens"], live_analyzer::CHAT_TOKENS);
    const json messages = requests[0]["body"]["messages"];
    // One system message, two from the history and the new question.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0]["role"], "system");
    const QString system = q(messages[0]["content"]);
    const QString intro = "Você é um assistente que responde SOMENTE com base na transcrição de uma live/aula fornecida "
                          "abaixo. Responda em PORTUGUÊS BRASILEIRO, de forma direta e útil. Se a resposta não estiver "
                          "no conteúdo da live, diga claramente que aquilo não foi falado na live. Pode citar trechos "
                          "quando ajudar.\n\n=== TRANSCRIÇÃO DA LIVE ===\n\n"
                          "(Obs: a transcrição foi cortada por ser muito longa.)\n";
    // On failure the first 600 characters are printed, not the whole prompt with its very long
    // transcript.
    EXPECT_TRUE(system.startsWith(intro)) << system.left(600).toStdString();
    EXPECT_TRUE(system.endsWith("\n=== FIM DA TRANSCRIÇÃO ==="));
    // 27 is the length of the closing line checked just above, its leading line break included: 1
    // + 4 + 18 + 4. What lies between the introduction and that line is the transcript as sent.
    const QString context = system.mid(intro.size(), system.size() - intro.size() - 27);
    EXPECT_EQ(context.size(), live_analyzer::MAX_CONTEXT_CHARS);
    EXPECT_EQ(context, transcript.left(live_analyzer::MAX_CONTEXT_CHARS));
    // Whole objects are compared, so an extra field in a message fails too.
    EXPECT_EQ(messages[1], json({{"role", "user"}, {"content", "Qual o tema?"}}));
    EXPECT_EQ(messages[2], json({{"role", "assistant"}, {"content", "Orçamento."}}));
    EXPECT_EQ(messages[3], json({{"role", "user"}, {"content", "E o prazo?"}}));

    // A transcript that fits has no cut note.
    const QString whole = live_analyzer::_chat_system("  curto  ");
    EXPECT_TRUE(whole.endsWith("=== TRANSCRIÇÃO DA LIVE ===\ncurto\n=== FIM DA TRANSCRIÇÃO ==="))
        << whole.toStdString();
}

TEST_F(LiveAnalyzerTest, JobsReportOnceAndCancelEndsThem)
{
    LiveAnalyzer analyzer;
    // A promise accepts one value and throws on the second, so a job that reported twice would not
    // go unnoticed.
    std::promise<QString> done;
    LiveAnalyzer::Callbacks cb;
    cb.on_done = [&](const QString &text) { done.set_value("ok: " + text); };
    cb.on_error = [&](const QString &message) { done.set_value("erro: " + message); };
    fake.set({{"reply_text", "Resposta."}});
    analyzer.chat("Pergunta?", "Transcrição.", {}, "gemini", KEYS, cb);
    EXPECT_EQ(done.get_future().get(), "ok: Resposta.");
    // The callbacks refer to local variables, so the first job must have ended before they are
    // replaced for the second.
    analyzer.wait();

    // A request the service never answers is abandoned by cancel.
    fake.enqueue("openai.chat", {{"behaviour", "hang"}, {"seconds", 60}});
    // A new promise is needed, as the first has already been fulfilled and its future taken.
    std::promise<QString> cancelled;
    cb.on_done = [&](const QString &text) { cancelled.set_value("ok: " + text); };
    cb.on_error = [&](const QString &message) { cancelled.set_value("erro: " + message); };
    analyzer.summarize("Uma aula curta.", "openai", KEYS, cb);
    // Cancelling before the request arrives would test a job that had not begun to wait. The first
    // job went to Gemini, so this list starts out empty.
    ASSERT_TRUE(test_env::wait_until([&] { return !fake.requests("openai.chat").empty(); }, 10000));
    analyzer.cancel();
    auto future = cancelled.get_future();
    // Ten seconds is well below the 60 the server hangs for, so an answer within it comes from
    // cancel and not from the end of the hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "erro: Operação cancelada.");
}

} // namespace
