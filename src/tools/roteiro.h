#pragma once

#include <QString>
#include <QStringList>

#include "tools/ai_chat.h"
#include "tools/job_runner.h"

#include <functional>

// The script assistant of the slideshow: a narration script written by an
// online model, and the text of it that is meant to be spoken.
namespace roteiro {

// The video kinds and tones offered, the first of each the default.
extern const QStringList KINDS;
extern const QStringList TONES;

inline constexpr int DEFAULT_SCENES = 8;
inline constexpr int MAX_REPLY_TOKENS = 1800;

// The prompt sent to the model, each line ended by a line feed.
QString _prompt(const QString &kind, const QString &about, const QString &facts, const QString &tone, int n_scenes);

// The script written by the chosen model (see ai_chat::complete for the
// providers and keys). Blocking; throws KortavoError with the provider's
// message, key markers included.
QString write_script(const QString &kind, const QString &about, const QString &facts, const QString &tone,
                     int n_scenes = DEFAULT_SCENES, const QString &provider = "gemini", const ai_chat::Keys &keys = {},
                     const ai_chat::Progress &on_progress = {});

// The lines to be spoken: scene headers ("[CENA 1 — ...]"), a leading stage
// direction in parentheses and every "(foto sugerida: ...)" hint are left
// out; the kept lines are joined by line feeds.
QString narration_only(const QString &script);

} // namespace roteiro

// write_script as a job on its own worker thread; exactly one of on_done /
// on_error ends each call, on that thread.
class ScriptWriter {
public:
    struct Request {
        QString kind;
        QString about;
        QString facts;
        QString tone;
        int n_scenes = roteiro::DEFAULT_SCENES;
        QString provider = "gemini";
        ai_chat::Keys keys;
    };
    struct Callbacks {
        std::function<void(const QString &message)> on_progress;
        std::function<void(const QString &script)> on_done;
        std::function<void(const QString &message)> on_error;
    };

    ScriptWriter() = default;
    ScriptWriter(const ScriptWriter &) = delete;
    ScriptWriter &operator=(const ScriptWriter &) = delete;
    ~ScriptWriter(); // cancels a request in flight and waits for it

    void write(Request request, Callbacks callbacks);
    void cancel();
    void wait();
    bool busy() const;

private:
    JobRunner runner_; // last: its jobs end before anything else goes
};
