/*
 * Asks a chat model for a narration script and reduces such a script to the words to be spoken.
 * _prompt() puts the user's facts and the wanted scene format into one text, write_script() sends
 * it and blocks until the reply is there, and narration_only() later strips the marks that format
 * asks for. ScriptWriter runs the request as a job and turns its result or failure into a
 * callback.
 */
#include "tools/roteiro.h"

#include "tools/error.h"

#include <QRegularExpression>

#include <cstdio>

namespace roteiro {

const QStringList KINDS = {
    "Homenagem / história de vida", "Aniversário", "Casamento / noivado", "Nascimento / chá de bebê",
    "Retrospectiva (ano / formatura)", "Memorial / in memoriam", "Declaração / pedido",
};

const QStringList TONES = {
    "Emocionante", "Alegre e leve", "Cristão / com fé", "Formal e elegante", "Divertido",
};

QString _prompt(const QString &kind, const QString &about, const QString &facts, const QString &tone, int n_scenes)
{
    // The scene format asked for here and the filters in narration_only() belong together: a
    // header that no longer opens with "[" or a hint worded differently would end up in the spoken
    // text. The inputs are inserted as they are, without trimming or checks.
    const QStringList lines = {
        "Você é um roteirista especialista em vídeos emocionantes feitos com fotos (aqueles narrados, para Reels, "
        "YouTube e telão de festa).",
        "",
        "Crie o ROTEIRO DE NARRAÇÃO de um vídeo do tipo: " + kind + ".",
        "Sobre quem/o quê: " + about,
        "Fatos e detalhes importantes a usar: " + facts,
        "Tom desejado: " + tone + ".",
        "",
        QString("Divida em cerca de %1 cenas. Para CADA cena, use exatamente este formato:").arg(n_scenes),
        "[CENA N — título curto] (foto sugerida: descreva que foto entra aqui)",
        "Texto da narração — curto, fluido e emocionante, em PORTUGUÊS BRASILEIRO.",
        "",
        "Regras:",
        "- Comece com uma cena de ABERTURA forte (pode sugerir um versículo, frase de impacto ou tela preta).",
        "- A narração deve soar natural ao ser lida em voz alta. Sem emojis.",
        "- Não invente fatos que contrariem os detalhes informados.",
        "- Termine com uma cena de encerramento marcante.",
    };
    QString prompt;
    for (const QString &line : lines)
        prompt += line + "\n";
    return prompt;
}

QString write_script(const QString &kind, const QString &about, const QString &facts, const QString &tone,
                     int n_scenes, const QString &provider, const ai_chat::Keys &keys,
                     const ai_chat::Progress &on_progress)
{
    // Reported first, because the call below blocks until the model has answered.
    if (on_progress)
        on_progress("Escrevendo o roteiro com a IA...");
    return ai_chat::complete(provider, keys, {{"user", _prompt(kind, about, facts, tone, n_scenes)}}, on_progress,
                             MAX_REPLY_TOKENS);
}

QString narration_only(const QString &script)
{
    // A stage direction opening the line ("(voz suave) Tudo começou...").
    static const QRegularExpression leading(R"(^\([^)]*\)\s*)");
    // The photo hint wherever it stands, in any letter case.
    static const QRegularExpression hint(R"(\(\s*foto sugerida[^)]*\))",
                                         QRegularExpression::CaseInsensitiveOption);
    QStringList kept;
    for (const QString &raw : script.split('\n')) {
        // Trimmed first, so that the "[" test and the pattern anchored at the line's start see the
        // first visible character; this also drops the carriage return of a CRLF ending.
        QString line = raw.trimmed();
        // A header line goes as a whole, with anything that follows its bracket.
        if (line.isEmpty() || line.startsWith('['))
            continue;
        // One group at the start is removed, and further ones stay unless they are photo hints.
        // "(voz suave) Tudo começou (foto sugerida: praia)" ends as "Tudo começou".
        line.remove(leading);
        line.remove(hint);
        // Removing a hint can leave a space at the edge, or nothing at all when the line held only
        // directions; such a line is dropped.
        line = line.trimmed();
        if (!line.isEmpty())
            kept << line;
    }
    return kept.join('\n');
}

} // namespace roteiro

ScriptWriter::~ScriptWriter()
{
    runner_.cancel();
    runner_.wait();
}

void ScriptWriter::cancel()
{
    runner_.cancel();
}

void ScriptWriter::wait()
{
    runner_.wait();
}

bool ScriptWriter::busy() const
{
    return runner_.busy();
}

void ScriptWriter::write(Request r, Callbacks cb)
{
    runner_.start([r = std::move(r), cb = std::move(cb)](const CancelToken &) {
        // The outcome is collected first and reported after the try block, so an exception from
        // on_done is not taken for a failed request and answered with on_error.
        QString script, error;
        try {
            script = roteiro::write_script(r.kind, r.about, r.facts, r.tone, r.n_scenes, r.provider, r.keys,
                                           cb.on_progress);
        } catch (const KortavoError &e) {
            error = e.text();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[roteiro] %s\n", e.what());
            error = job::error_message(e);
        }
        // An empty text means success, so each handler above has to leave a message here.
        if (!error.isEmpty()) {
            if (cb.on_error)
                cb.on_error(error);
        } else if (cb.on_done) {
            cb.on_done(script);
        }
    });
}
