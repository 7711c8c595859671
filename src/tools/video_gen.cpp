/*
 * Gets video scenes from an idea or a pasted script, and joins finished clips into one video with
 * FFmpeg. storyboard() runs the longest path: it fills the prompt template, _llm_text sends it to
 * the chosen provider, _extract_json finds the JSON in the reply and _scenes_of turns it into
 * Scene values. parse_script reaches the same type from typed text without any network call, and
 * concat works on clip paths alone. Nothing but compiled regular expressions is kept between
 * calls.
 */
#include "tools/video_gen.h"

#include "tools/converter.h"
#include "tools/error.h"
#include "tools/gemini_client.h"
#include "tools/paths.h"
#include "tools/process_runner.h"
#include "tools/settings_keys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>

namespace video_gen {

namespace {

using Json = nlohmann::json;

void report(const Progress &progress, const QString &line)
{
    // Progress is optional, and calling an empty std::function would throw.
    if (progress)
        progress(line);
}

QString key_of(const Keys &keys, const char *name)
{
    // A missing key comes back empty rather than as an error; the OpenAI and Claude functions then
    // tell the user which key to configure.
    const auto it = keys.find(QString::fromLatin1(name));
    return it == keys.end() ? QString() : it->second.trimmed();
}

// A member of a scene as text: strings as they are, numbers and the like as
// JSON writes them, anything missing or null empty.
QString text_member(const Json &scene, const char *name)
{
    // The presence test must come first: operator[] on a const object with a missing key is
    // undefined behaviour in this JSON library.
    if (!scene.is_object() || !scene.contains(name) || scene[name].is_null())
        return {};
    const Json &value = scene[name];
    // Strings are handled apart because dump() would put quotes around them. The number 3 becomes
    // "3" through dump(), while arrays and objects fall through to empty.
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_primitive())
        return QString::fromStdString(value.dump());
    return {};
}

} // namespace

std::filesystem::path output_dir()
{
    // Just builds the path; concat() creates the folder when it needs it.
    return paths::documents_dir() / "Kortavo" / "Vídeos IA";
}

// The three key names must match those _scenes_of reads, or the fields come out empty. The braces
// of the JSON sample survive filling because the pattern in _storyboard_prompt matches nothing but
// the three placeholder names.
const char *const STORYBOARD_PROMPT =
    "Você é um diretor de vídeo. A partir da ideia do usuário, crie um roteiro de {n} cena(s) para um vídeo curto. "
    "{style_line}\n"
    "\n"
    "Para CADA cena, escreva:\n"
    "- \"titulo\": resumo curto da cena (3-6 palavras)\n"
    "- \"image_prompt\": prompt DETALHADO em inglês para gerar a imagem da cena (descreva enquadramento, "
    "iluminação, estilo visual, cores, ambiente — bem visual e específico)\n"
    "- \"motion_prompt\": descrição em inglês do MOVIMENTO/animação dessa cena para o vídeo (movimento de câmera, "
    "ação, ritmo — curto, até 1 frase)\n"
    "\n"
    "Responda APENAS com um JSON válido neste formato, sem texto extra:\n"
    "{\"scenes\": [{\"titulo\": \"...\", \"image_prompt\": \"...\", \"motion_prompt\": \"...\"}]}\n"
    "\n"
    "Ideia do usuário: {idea}";

QString _storyboard_prompt(const QString &idea, int n_scenes, const QString &style)
{
    const QString style_line = style.isEmpty() ? QString() : "Estilo visual desejado: " + style + ".";
    // Filled in one pass, so an idea that itself contains "{n}" stays as typed.
    QString out;
    const QString tpl = QString::fromUtf8(STORYBOARD_PROMPT);
    static const QRegularExpression field(R"(\{(n|style_line|idea)\})");
    // `at` is the end of the template text already copied. For "de {n} cena" and 3 scenes, the
    // loop adds "de ", then "3", and moves `at` to the space before "cena"; the final mid() adds
    // what follows the last placeholder.
    qsizetype at = 0;
    for (auto it = field.globalMatch(tpl); it.hasNext();) {
        const auto m = it.next();
        out += tpl.mid(at, m.capturedStart() - at);
        const QString name = m.captured(1);
        out += name == "n" ? QString::number(n_scenes) : name == "idea" ? idea : style_line;
        at = m.capturedEnd();
    }
    return out + tpl.mid(at);
}

std::vector<Scene> storyboard(const QString &idea, int n_scenes, const QString &style, const QString &provider,
                              const Keys &keys, const Progress &progress)
{
    const QString prompt = _storyboard_prompt(idea, n_scenes, style);
    const QString reply = _llm_text(provider, keys, prompt, progress);
    std::vector<Scene> scenes = _scenes_of(_extract_json(reply));
    // Reached when the reply was valid JSON but held no scenes; broken JSON has already thrown in
    // _extract_json.
    if (scenes.empty())
        throw KortavoError("Não consegui montar o roteiro. Tente reescrever a ideia.");
    return scenes;
}

std::vector<Scene> _scenes_of(const Json &reply)
{
    std::vector<Scene> scenes;
    if (!reply.is_object() || !reply.contains("scenes") || !reply["scenes"].is_array())
        return scenes;
    // An entry that is not an object still yields a scene, with three empty fields, so the scenes
    // keep the positions they had in the reply.
    for (const Json &s : reply["scenes"])
        scenes.push_back({text_member(s, "titulo"), text_member(s, "image_prompt"), text_member(s, "motion_prompt")});
    return scenes;
}

QString _llm_text(const QString &provider, const Keys &keys, const QString &prompt, const Progress &progress)
{
    // Anything other than the two names tested below, a misspelling included, goes to Gemini.
    const QString id = provider.trimmed().toLower();
    if (id == "openai")
        return _openai_chat(key_of(keys, "openai"), prompt, progress);
    // The provider is called "claude" but its key is stored under "anthropic".
    if (id == "claude")
        return _claude_chat(key_of(keys, "anthropic"), prompt, progress);
    return gemini_client::generate(key_of(keys, "gemini"), gemini::Contents(prompt.toStdString()), progress);
}

QString _openai_chat(const QString &key, const QString &prompt, const Progress &progress)
{
    const std::string secret = key.trimmed().toStdString();
    // Checked before the progress line and the request, so nothing is sent without a key.
    if (secret.empty())
        throw KortavoError("Configure a chave da OpenAI (ChatGPT) nas Configurações.");
    report(progress, "Criando roteiro com ChatGPT...");
    // Json::array forces `messages` to be a list holding one object; with bare braces the library
    // would decide between list and object by itself.
    const Json body = {{"model", ai_chat::OPENAI_MODEL},
                       {"messages", Json::array({{{"role", "user"}, {"content", prompt.toStdString()}}})},
                       {"temperature", STORYBOARD_TEMPERATURE}};
    const Json reply = ai_chat::_post_json(
        ai_chat::_base_url(settings::OPENAI_BASE_URL, settings::OPENAI_BASE_URL_DEFAULT) + "/v1/chat/completions",
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + secret}}, body, CHAT_TIMEOUT_S, secret,
        "ChatGPT", "ChatGPT recusou (%1). Verifique a chave/créditos da OpenAI.");
    return ai_chat::_openai_reply_text(reply);
}

QString _claude_chat(const QString &key, const QString &prompt, const Progress &progress)
{
    const std::string secret = key.trimmed().toStdString();
    if (secret.empty())
        throw KortavoError("Configure a chave da Anthropic (Claude) nas Configurações.");
    report(progress, "Criando roteiro com Claude...");
    // The Messages API requires max_tokens. A reply cut off at that limit leaves its JSON
    // unfinished, which _extract_json then rejects.
    const Json body = {{"model", ai_chat::CLAUDE_MODEL},
                       {"max_tokens", CLAUDE_MAX_TOKENS},
                       {"messages", Json::array({{{"role", "user"}, {"content", prompt.toStdString()}}})}};
    const Json reply = ai_chat::_post_json(
        ai_chat::_base_url(settings::ANTHROPIC_BASE_URL, settings::ANTHROPIC_BASE_URL_DEFAULT) + "/v1/messages",
        {{"Content-Type", "application/json"}, {"x-api-key", secret}, {"anthropic-version", ai_chat::ANTHROPIC_VERSION}},
        body, CHAT_TIMEOUT_S, secret, "Claude", "Claude recusou (%1). Verifique a chave/créditos da Anthropic.");
    return ai_chat::_claude_reply_text(reply);
}

Json _extract_json(const QString &reply)
{
    // Multiline mode lets ^ and $ match at every line, so fences are removed even after an
    // introductory sentence. This pattern also takes a closing fence that starts its line; the
    // next one catches a fence stuck to the end of text, as in "}```".
    static const QRegularExpression opening_fence(R"(^```(?:json)?)", QRegularExpression::MultilineOption);
    static const QRegularExpression closing_fence(R"(```$)", QRegularExpression::MultilineOption);
    QString text = reply.trimmed();
    text.remove(opening_fence);
    text.remove(closing_fence);
    text = text.trimmed();

    // Accepts any valid JSON value, not just an object; _scenes_of returns no scenes for the other
    // kinds.
    Json json = Json::parse(text.toStdString(), nullptr, false);
    if (!json.is_discarded())
        return json;
    // Drops chatter around the object: in `Ok: {"scenes": []} fim` the braces stand at 4 and 17,
    // so the 14 characters between them, braces included, are parsed.
    const qsizetype first = text.indexOf('{');
    const qsizetype last = text.lastIndexOf('}');
    // Also covers a missing "}", since lastIndexOf then gives -1.
    if (first < 0 || last < first)
        throw KortavoError("Resposta da IA não veio em formato válido.");
    try {
        return Json::parse(text.mid(first, last - first + 1).toStdString());
    } catch (const Json::exception &e) {
        // The parser's account is English and technical: it goes to the log.
        std::fprintf(stderr, "[video_gen] reply is not JSON: %s\n", e.what());
        throw KortavoError("Resposta da IA não veio em formato válido (JSON com erro).");
    }
}

QString _first_chars(const QString &text, int count)
{
    // Counts UTF-16 units, because QString stores an emoji as a surrogate pair. For "a", an emoji
    // and "b" with count 2, units goes 1, then 3, and left(3) keeps the emoji whole. A count of 0
    // gives an empty string.
    qsizetype units = 0;
    for (int n = 0; n < count && units < text.size(); ++n)
        units += (text[units].isHighSurrogate() && units + 1 < text.size()) ? 2 : 1;
    return text.left(units);
}

std::vector<Scene> parse_script(const QString &script)
{
    const QString text = script.trimmed();
    // "CENA 3 — Título": the separators and spaces after the number stay on
    // the header's line ([ \t], not \s), and so does the title.
    static const QRegularExpression header(R"((?:^|\n)\s*CENA\s+(\d+)[ \t]*[—\-:]*[ \t]*([^\n]*))",
                                           QRegularExpression::CaseInsensitiveOption);
    // All headers are collected first because a scene's body ends where the next header starts. A
    // header must begin its line, so "cena 3" in the middle of a sentence does not split the
    // script.
    std::vector<QRegularExpressionMatch> headers;
    for (auto it = header.globalMatch(text); it.hasNext();)
        headers.push_back(it.next());

    std::vector<Scene> scenes;
    if (headers.empty()) {
        static const QRegularExpression blank_line(R"(\n\s*\n)");
        int n = 0;
        for (const QString &block : text.split(blank_line)) {
            const QString body = block.trimmed();
            // The number grows only for blocks with text, which leaves no gaps in the titles. An
            // empty script gives no scenes.
            if (!body.isEmpty())
                scenes.push_back({QString("Cena %1").arg(++n), {}, body});
        }
        return scenes;
    }
    for (size_t i = 0; i < headers.size(); ++i) {
        const auto &m = headers[i];
        // For "CENA 1 — Praia", "Ondas.", "CENA 2", "Sol." on four lines, the first body is
        // "Ondas." with title "Praia", and the second is "Sol.", titled "Cena 2" for want of its
        // own. Text before the first header belongs to no scene.
        const qsizetype end = i + 1 < headers.size() ? headers[i + 1].capturedStart() : text.size();
        const QString body = text.mid(m.capturedEnd(), end - m.capturedEnd()).trimmed();
        // A header with nothing beneath it is dropped, even if its own line carries a title.
        if (body.isEmpty())
            continue;
        QString title = m.captured(2).trimmed();
        if (title.isEmpty())
            title = "Cena " + m.captured(1);
        scenes.push_back({title, {}, body});
    }
    return scenes;
}

QString _concat_list(const QStringList &clips)
{
    QString list;
    for (const QString &clip : clips) {
        // Must come before the quote escaping: on Windows it turns backslashes into slashes and
        // would ruin the backslash the escape adds.
        QString path = QDir::fromNativeSeparators(clip);
        // Inside single quotes FFmpeg takes every character as it is, so a
        // quote is written as: close, an escaped quote, open again.
        path.replace("'", R"('\'')");
        list += "file '" + path + "'\n";
    }
    return list;
}

QString concat(const QStringList &clips, const QString &output)
{
    const QString exe = converter::require_ffmpeg();
    const std::filesystem::path folder = output_dir();
    std::error_code ec;
    // A failure here is not checked, because it shows up below when the list file cannot be
    // opened.
    std::filesystem::create_directories(folder, ec);
    // The random part keeps joins running at the same time from overwriting each other's list.
    const QString list_file =
        QString::fromStdString((folder / ("_concat_" + converter::_uuid_hex().toStdString() + ".txt")).string());
    // Deletes the list on every way out, exceptions included. It is declared before `file`, so
    // `file` is destroyed, and thereby closed, first; Windows would not delete an open file.
    struct RemoveList {
        QString path;
        ~RemoveList() { QFile::remove(path); }
    } remove_list{list_file};

    QFile file(list_file);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(_concat_list(clips).toUtf8()) < 0)
        throw KortavoError("Não foi possível criar a lista de clipes em " + QString::fromStdString(folder.string())
                           + ".");
    // Flushes the buffered text to disk; FFmpeg could otherwise read an incomplete list.
    file.close();

    process_runner::Options o;
    o.program = exe;
    // "-safe 0" is needed because the concat demuxer otherwise refuses absolute paths. The video
    // is encoded again, but the demuxer still expects clips with matching streams.
    o.args = {"-y", "-f", "concat", "-safe", "0", "-i", list_file, "-c:v", "libx264", "-preset", "veryfast",
              "-crf", "20", output};
    const process_runner::Result r = process_runner::run(o);
    // Comes before the exit code test so that a cancelled join is not reported as a failed one.
    if (r.cancelled)
        throw JobCancelled();
    if (r.exit_code != 0 || !QFileInfo::exists(output)) {
        std::fprintf(stderr, "[video_gen] concat exit %d: %s\n", r.exit_code, r.stderr_tail.toUtf8().constData());
        throw KortavoError("Falha ao juntar os clipes.");
    }
    return output;
}

} // namespace video_gen
