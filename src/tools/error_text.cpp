/*
 * Turns raw failure text into the Portuguese message shown on screen, by searching it for known
 * fragments. Action markers are built, found and stripped by regular expressions that have to
 * agree on which characters an id may hold. The translation strips markers first, then tries its
 * rules from top to bottom on a lowered, path-free copy; the first hit wins, so the order of the
 * rules is part of the behaviour. Nothing is kept between calls except the compiled patterns.
 */
#include "tools/error_text.h"

#include <QRegularExpression>
#include <QStringList>

namespace error_text {

namespace {

// Compiled on the first call and shared afterwards. The id is letters, digits and underscores
// only, so a marker such as "[APIKEY:a-b]" is not found here, nor removed by clean_error.
const QRegularExpression &apikey_re()
{
    static const QRegularExpression re(R"(\[APIKEY:(\w+)\])");
    return re;
}

// Unlike the provider pattern this one admits hyphens, which ids like "transcricao-local" need.
const QRegularExpression &component_re()
{
    static const QRegularExpression re(R"(\[COMPONENTE:([\w-]+)\])");
    return re;
}

// The search is case-sensitive, so callers pass lowered text and lower-case needles. Needles are
// read as Latin-1; keep them plain ASCII.
bool any_of(const QString &text, std::initializer_list<const char *> needles)
{
    for (const char *n : needles)
        if (text.contains(QLatin1String(n)))
            return true;
    return false;
}

bool has(const QString &text, const char *needle)
{
    return text.contains(QString::fromUtf8(needle));
}

QString two_lines(const char *first, const char *second)
{
    return QString::fromUtf8(first) + "\n" + QString::fromUtf8(second);
}

} // namespace

QString network_message(NetFailure failure)
{
    switch (failure) {
    case NetFailure::Dns:
        return two_lines("Sem conexão com a internet (falha de DNS).", "Verifique sua rede e tente de novo.");
    case NetFailure::Timeout:
        return two_lines("A conexão demorou demais e expirou.", "Sua internet pode estar lenta — tente de novo.");
    // These kinds share the general text below. Naming them instead of using a default lets the
    // compiler warn when a new kind is added to the enum.
    case NetFailure::Refused:
    case NetFailure::Tls:
    case NetFailure::Reset:
    case NetFailure::Other:
        break;
    }
    return two_lines("Não consegui me conectar ao servidor.",
                     "Verifique a internet (ou uma VPN/firewall bloqueando) e tente de novo.");
}

QString apikey_marker(const QString &provider)
{
    return "[APIKEY:" + provider + "]";
}

QString component_marker(const QString &component_id)
{
    return "[COMPONENTE:" + component_id + "]";
}

std::optional<QString> apikey_provider(const QString &text)
{
    const auto m = apikey_re().match(text);
    if (!m.hasMatch())
        return std::nullopt;
    // Group 1 is the id without its brackets: "[APIKEY:gemini] Falta a chave" gives "gemini".
    return m.captured(1);
}

std::optional<QString> component_id(const QString &text)
{
    const auto m = component_re().match(text);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1);
}

QString clean_error(const QString &text)
{
    static const QRegularExpression markers(R"(\[(?:APIKEY:\w+|COMPONENTE:[\w-]+)\]\s*)");
    QString out = text;
    out.remove(markers);
    return out.trimmed();
}

QString friendly_error(const QString &raw)
{
    // Kept in its original case and with its paths, because it is what the user reads when no rule
    // matches.
    const QString cleaned = clean_error(raw);
    // The rules read what went wrong, not the names of files and addresses in
    // the text: a folder called "ssl" or "cuda", a photo IMG_4290 or a
    // temporary folder whose random name holds such letters must not decide
    // the message.
    static const QRegularExpression paths(R"((?:[a-z]:)?[/\\][^\s'"]*)");
    // Lowering comes before the path removal, whose drive letter is matched as a-z only:
    // "C:\ssl\a.mp4 timed out" becomes " timed out".
    QString t = cleaned.toLower();
    t.remove(paths);

    // Other programs' network failures (Python engines, FFmpeg) arrive as
    // their own English text; ours already carry network_message.
    if (any_of(t, {"getaddrinfo", "name or service not known", "nodename nor servname", "failed to resolve",
                   "temporary failure in name resolution"}))
        return network_message(NetFailure::Dns);
    // Specific causes come before the general connection rule: "Max retries exceeded ... timed
    // out" holds fragments of both and should report the timeout.
    if (any_of(t, {"timed out", "timeout", "timeouterror"}))
        return network_message(NetFailure::Timeout);
    if (any_of(t, {"connection refused", "connectionerror", "connection aborted", "connection reset", "max retries", "ssl",
                   "certificate"}))
        return network_message(NetFailure::Refused);
    // "could not copy" and "decrypt" are too common alone, so they count only beside "cookie".
    if (has(t, "dpapi") || (has(t, "could not copy") && has(t, "cookie")) || (has(t, "decrypt") && has(t, "cookie")))
        return two_lines("O navegador travou os cookies e o download pediu login.",
                         "Feche o Chrome/Edge completamente, ou instale o Firefox e faça login no YouTube nele uma vez, e "
                         "tente de novo.");
    // Each path in this block returns, so text that names FFmpeg never reaches the rules below.
    if (any_of(t, {"ffmpeg", "libx264", "invalid data found"})) {
        if (any_of(t, {"no such file", "does not exist"}))
            return QString::fromUtf8("O arquivo de entrada não foi encontrado. Selecione de novo.");
        if (any_of(t, {"invalid data", "moov atom"}))
            return two_lines("O arquivo de vídeo/áudio parece corrompido ou incompleto.", "Tente outro arquivo.");
        return two_lines("Falha ao processar o vídeo/áudio.", "Confira se o arquivo tem faixa de áudio/vídeo válida.");
    }
    if (any_of(t, {"no space", "not enough space", "disk full", "winerror 112"}))
        return two_lines("Sem espaço no disco.", "Libere espaço no HD e tente de novo.");
    if (any_of(t, {"permission denied", "winerror 5", "access is denied"}))
        return two_lines("Sem permissão pra salvar aqui (ou o arquivo está aberto em outro programa).",
                         "Feche o arquivo ou escolha outra pasta.");
    if (any_of(t, {"being used by another process", "winerror 32"}))
        return two_lines("O arquivo está aberto em outro programa.", "Feche-o e tente de novo.");
    // "allocate" needs "memory" beside it, since other resources can fail to allocate too.
    if (any_of(t, {"out of memory", "cuda", "cublas", "memoryerror"}) || (has(t, "allocate") && has(t, "memory")))
        return two_lines("Faltou memória pra processar (arquivo grande demais pro PC).",
                         "Tente um arquivo menor ou feche outros programas.");
    if (has(t, "dshow") || (has(t, "could not") && has(t, "audio") && has(t, "device")) || has(t, "no such audio device"))
        return two_lines("Não encontrei o microfone / dispositivo de áudio.",
                         "Verifique se está conectado e selecionado nas configurações de som do sistema.");
    if (any_of(t, {"modulenotfounderror", "no module named"}))
        return two_lines("Um componente necessário não está instalado.", "Baixe em ⚙️ Configurações → Componentes.");
    if (any_of(t, {"quota", "429", "resource_exhausted"}))
        return two_lines("A cota grátis da IA esgotou por agora.", "Espere alguns minutos, ou use outro provedor.");
    return cleaned;
}

} // namespace error_text
