#pragma once

#include <QString>
#include <QStringList>

#include "tools/ai_chat.h"
#include "tools/job_runner.h"

#include <functional>
#include <vector>

// The AI side of the live/lecture analyzer: a structured summary of a long
// transcript (map-reduce over chunks when it is too long for one request) and
// a chat whose context is the transcript itself.
namespace live_analyzer {

// One summary chunk, and the largest transcript summarised in one request.
inline constexpr qsizetype CHUNK_CHARS = 60000;
// The largest part of the transcript the chat gets.
inline constexpr qsizetype MAX_CONTEXT_CHARS = 600000;

inline constexpr int SUMMARY_TOKENS = 2500;
inline constexpr int PART_TOKENS = 1500;
inline constexpr int CHAT_TOKENS = 2000;

// The Markdown template placed in the summary prompts.
QString SUMMARY_FORMAT();

inline constexpr const char *CUT_NOTE = "(Obs: a transcrição foi cortada por ser muito longa.)";

// Chunks of at most `size` characters (code points), each cut at the last
// line break of its window, else at the last space, else at `size`; chunks
// are stripped and empty ones dropped.
QStringList _split(const QString &text, qsizetype size = CHUNK_CHARS);

// The Markdown summary. Blocking; throws KortavoError (also for an empty
// transcript) with the provider's message when a request fails.
QString summarize(const QString &transcript, const QString &provider = "gemini", const ai_chat::Keys &keys = {},
                  const ai_chat::Progress &progress = {});

// The system message of the chat: the instructions and the transcript (its
// first MAX_CONTEXT_CHARS, with the cut note when longer).
QString _chat_system(const QString &transcript);

// The answer to `question` about the transcript; `history` holds the user and
// assistant messages exchanged so far, without the system message and the new
// question. Blocking; throws KortavoError.
QString chat(const QString &question, const QString &transcript, const std::vector<ai_chat::Message> &history,
             const QString &provider = "gemini", const ai_chat::Keys &keys = {},
             const ai_chat::Progress &progress = {});

} // namespace live_analyzer

// summarize and chat as jobs on the shared runner; exactly one of on_done /
// on_error ends each call, on its worker thread (a cancelled one with
// on_error("Operação cancelada.")).
class LiveAnalyzer {
public:
    struct Callbacks {
        std::function<void(const QString &message)> on_progress;
        std::function<void(const QString &text)> on_done;
        std::function<void(const QString &message)> on_error;
    };

    LiveAnalyzer() = default;
    LiveAnalyzer(const LiveAnalyzer &) = delete;
    LiveAnalyzer &operator=(const LiveAnalyzer &) = delete;
    ~LiveAnalyzer(); // cancels what is in flight and waits for it

    void summarize(const QString &transcript, const QString &provider, const ai_chat::Keys &keys,
                   Callbacks callbacks);
    void chat(const QString &question, const QString &transcript, std::vector<ai_chat::Message> history,
              const QString &provider, const ai_chat::Keys &keys, Callbacks callbacks);
    void cancel();
    void wait();

private:
    void run(std::function<QString(const ai_chat::Progress &)> work, Callbacks callbacks);

    JobRunner runner_; // last: its jobs end before anything else goes
};
