/*
 * Summarises a transcript and answers questions about it by building Portuguese prompts for
 * ai_chat::complete. A short transcript takes one request; a long one is split, each part is
 * turned into notes, and a last request merges the notes. Chat puts the transcript in a system
 * message, followed by the history and the new question. The free functions block and throw, while
 * the LiveAnalyzer class runs them as jobs on its runner and reports through callbacks. Lengths
 * are measured in code points throughout.
 */
#include "tools/live_analyzer.h"

#include "tools/error.h"

#include <QList>

#include <algorithm>

namespace live_analyzer {

namespace {

// Code points, so that a character outside the basic plane counts once and is
// never cut in half.
using CodePoints = QList<uint>;

// Positions in the result are not QString positions: an emoji such as 🎯 is one entry here but two
// UTF-16 units in the string.
CodePoints code_points(const QString &text)
{
    return text.toUcs4();
}

// The caller must keep from + count within the list, as nothing is checked here. The cast only
// bridges two 32-bit unsigned types, because fromUcs4 takes char32_t.
QString from_code_points(const CodePoints &points, qsizetype from, qsizetype count)
{
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()) + from, count);
}

// The last position in [from, to) holding `c`, or -1.
qsizetype last_of(const CodePoints &points, uint c, qsizetype from, qsizetype to)
{
    // Scans backwards, so the first match is the last occurrence. An empty range gives -1.
    for (qsizetype i = to - 1; i >= from; --i)
        if (points[i] == c)
            return i;
    return -1;
}

void report(const ai_chat::Progress &progress, const QString &line)
{
    if (progress)
        progress(line);
}

// Sends the prompt as a single user message, with no system message or history, so each prompt
// must carry all its instructions and text.
QString ask(const QString &provider, const ai_chat::Keys &keys, const QString &prompt, int max_tokens,
            const ai_chat::Progress &progress)
{
    return ai_chat::complete(provider, keys, {{"user", prompt}}, progress, max_tokens);
}

} // namespace

// Used by both the one-request prompt and the merging prompt, so short and long transcripts ask
// for the same headings. The prompts for single parts do not use it.
QString SUMMARY_FORMAT()
{
    return QStringLiteral("## 🎯 Resumo rápido\n"
                          "(o essencial da live em 3-4 frases)\n"
                          "\n"
                          "## 📌 Principais pontos\n"
                          "- bullets com as ideias/assuntos mais importantes\n"
                          "\n"
                          "## 💡 Insights e conclusões\n"
                          "- bullets\n"
                          "\n"
                          "## ✅ O que fazer / ações práticas\n"
                          "- bullets (só se houver)\n"
                          "\n"
                          "## ⭐ Momentos e frases marcantes\n"
                          "- trechos ou citações importantes (só se houver)");
}

QStringList _split(const QString &text, qsizetype size)
{
    QStringList chunks;
    // With size 0 the cut would equal start and the loop would never advance.
    if (size <= 0)
        return chunks;
    const CodePoints points = code_points(text);
    const qsizetype n = points.size();
    qsizetype start = 0;
    while (start < n) {
        qsizetype cut = std::min(start + size, n);
        if (cut < n) {
            // A separator at start itself does not count, since cutting there would make no
            // progress. With size 8, "ab\ncd ef gh" is first cut at the line break, position 2.
            // The next window begins with that break, so the search falls back to the space at 8.
            // The chunks are "ab", "cd ef" and "gh".
            qsizetype at = last_of(points, '\n', start, cut);
            if (at <= start)
                at = last_of(points, ' ', start, cut);
            if (at > start)
                cut = at;
        }
        // The separator stays at the head of the next window and is trimmed off here.
        const QString chunk = from_code_points(points, start, cut - start).trimmed();
        if (!chunk.isEmpty())
            chunks << chunk;
        start = cut;
    }
    return chunks;
}

QString summarize(const QString &transcript, const QString &provider, const ai_chat::Keys &keys,
                  const ai_chat::Progress &progress)
{
    const QString text = transcript.trimmed();
    if (text.isEmpty())
        throw KortavoError("Transcrição vazia — transcreva a live primeiro.");

    // Exactly CHUNK_CHARS still fits in one request; one more code point takes the split path.
    if (code_points(text).size() <= CHUNK_CHARS) {
        const QString prompt = "Você recebeu a transcrição de uma live/aula. Extraia APENAS o que realmente importa, "
                               "em PORTUGUÊS BRASILEIRO, neste formato markdown:\n\n"
                               + SUMMARY_FORMAT()
                               + "\n\nSeja objetivo. Ignore saudações, enrolação, repetições e conversa fiada.\n\n"
                                 "Transcrição:\n"
                               + text;
        return ask(provider, keys, prompt, SUMMARY_TOKENS, progress);
    }

    // The text is trimmed and non-empty, so there is at least one chunk. N chunks cost N + 1
    // requests, made one after another, and an exception from one of them discards the notes
    // gathered so far.
    const QStringList chunks = _split(text, CHUNK_CHARS);
    const int total = static_cast<int>(chunks.size());
    QStringList notes;
    for (int i = 1; i <= total; ++i) {
        report(progress, QString("Analisando parte %1/%2 da live...").arg(i).arg(total));
        // The arg calls apply to the template alone, before the chunk is appended, so a "%1"
        // inside the transcript is left as it is.
        const QString prompt = QString("Esta é a PARTE %1 de %2 da transcrição de uma live longa. Liste em PORTUGUÊS "
                                       "BRASILEIRO, em bullets objetivos, os pontos, ideias, dados, decisões e "
                                       "momentos importantes deste trecho. Sem introdução.\n\nTrecho:\n")
                                   .arg(i)
                                   .arg(total)
                               + chunks[i - 1];
        // The empty progress keeps the request's own messages out, leaving the part counter as the
        // only progress during this loop.
        notes << QString("— Parte %1 —\n").arg(i) + ask(provider, keys, prompt, PART_TOKENS, {});
    }

    report(progress, "Montando o resumo final...");
    const QString prompt = "A seguir estão anotações das várias partes de uma mesma live/aula. Una tudo em um resumo "
                           "final coeso, sem repetir, em PORTUGUÊS BRASILEIRO, neste formato markdown:\n\n"
                           + SUMMARY_FORMAT() + "\n\nAnotações:\n" + notes.join("\n\n");
    return ask(provider, keys, prompt, SUMMARY_TOKENS, progress);
}

QString _chat_system(const QString &transcript)
{
    const CodePoints points = code_points(transcript.trimmed());
    // Only the beginning is kept: 600000 code points pass whole, while 600001 lose the last one
    // and add the note ahead of the transcript.
    const bool cut = points.size() > MAX_CONTEXT_CHARS;
    const QString context = from_code_points(points, 0, std::min(points.size(), MAX_CONTEXT_CHARS));
    const QString note = cut ? QString("\n\n") + CUT_NOTE : QString();
    return "Você é um assistente que responde SOMENTE com base na transcrição de uma live/aula fornecida abaixo. "
           "Responda em PORTUGUÊS BRASILEIRO, de forma direta e útil. Se a resposta não estiver no conteúdo da live, "
           "diga claramente que aquilo não foi falado na live. Pode citar trechos quando ajudar.\n\n"
           "=== TRANSCRIÇÃO DA LIVE ==="
           + note + "\n" + context + "\n=== FIM DA TRANSCRIÇÃO ===";
}

QString chat(const QString &question, const QString &transcript, const std::vector<ai_chat::Message> &history,
             const QString &provider, const ai_chat::Keys &keys, const ai_chat::Progress &progress)
{
    if (transcript.trimmed().isEmpty())
        throw KortavoError("Sem conteúdo da live — transcreva primeiro.");
    std::vector<ai_chat::Message> messages;
    // Room for the history plus the system message and the new question. The order matters:
    // instructions first, then past turns, then the question to answer.
    messages.reserve(history.size() + 2);
    messages.push_back({"system", _chat_system(transcript)});
    messages.insert(messages.end(), history.begin(), history.end());
    messages.push_back({"user", question});
    return ai_chat::complete(provider, keys, messages, progress, CHAT_TOKENS);
}

} // namespace live_analyzer

// Cancelling first asks a running job to stop, so the wait need not last for its full work.
// Waiting then keeps runner_ alive until its jobs have ended.
LiveAnalyzer::~LiveAnalyzer()
{
    runner_.cancel();
    runner_.wait();
}

void LiveAnalyzer::cancel()
{
    runner_.cancel();
}

void LiveAnalyzer::wait()
{
    runner_.wait();
}

// Shared path of both jobs: work does the blocking call and returns the text, and exceptions it
// throws are left to the runner, which is given on_error.
void LiveAnalyzer::run(std::function<QString(const ai_chat::Progress &)> work, Callbacks cb)
{
    // cb is copied into the job, not moved, because cb.on_error is read in the same call and the
    // order in which arguments are evaluated is not fixed.
    runner_.start(
        [work = std::move(work), cb](const CancelToken &token) {
            const QString text = work(cb.on_progress);
            // A reply that arrived as the run was called off is not delivered.
            token.throw_if_cancelled();
            if (cb.on_done)
                cb.on_done(text);
        },
        cb.on_error);
}

void LiveAnalyzer::summarize(const QString &transcript, const QString &provider, const ai_chat::Keys &keys,
                             Callbacks callbacks)
{
    // Captures copies, since the job may outlive the caller's arguments. The namespace must be
    // spelled out: a bare summarize would find the member function.
    run([=](const ai_chat::Progress &progress) { return live_analyzer::summarize(transcript, provider, keys, progress); },
        std::move(callbacks));
}

void LiveAnalyzer::chat(const QString &question, const QString &transcript, std::vector<ai_chat::Message> history,
                        const QString &provider, const ai_chat::Keys &keys, Callbacks callbacks)
{
    // The history is moved into the closure to save a second copy; the other arguments are copied.
    run(
        [=, history = std::move(history)](const ai_chat::Progress &progress) {
            return live_analyzer::chat(question, transcript, history, provider, keys, progress);
        },
        std::move(callbacks));
}
