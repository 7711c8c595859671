/*
 * Runs transcriptions on a worker thread, through the local Whisper engine or through Gemini.
 * transcribe() starts the job; the Whisper path asks the engine host for one pass and handles each
 * segment as it arrives, while the Gemini path uploads the file, waits for the whole text and
 * splits it into sentences. When Gemini fails for quota or network reasons, the same job carries
 * on with Whisper and the same callbacks. Both paths empty last_segments_ at their start, and only
 * the Whisper one refills it, under segments_mutex_, for export_srt() to read.
 */
#include "tools/transcriber.h"

#include "tools/converter.h"
#include "tools/engine_host.h"
#include "tools/error.h"
#include "tools/error_text.h"
#include "tools/gemini_client.h"
#include "tools/gemini_service.h"
#include "tools/http.h"
#include "tools/transcript_backup.h"
#include "tools/whisper_model.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace {

QString mm_ss(double seconds)
{
    const int s = static_cast<int>(seconds);
    return QString("%1:%2").arg(s / 60, 2, 10, QChar('0')).arg(s % 60, 2, 10, QChar('0'));
}

bool is_quota(const QString &lower)
{
    return lower.contains("quota") || lower.contains("429") || lower.contains("resource_exhausted");
}

// No way to reach the service: our own transfers say so by their kind (DNS,
// refused, time-out, reset, TLS); text from elsewhere by its words.
bool is_network(const std::exception &error)
{
    if (http::failure_of(error))
        return true;
    const QString lower = QString::fromUtf8(error.what()).toLower();
    return lower.contains("getaddrinfo") || lower.contains("connectionerror") || lower.contains("name or service not known")
           || lower.contains("nodename nor servname") || (lower.contains("connection") && lower.contains("refused"));
}

// A copy under an ASCII-only name for services that refuse other paths;
// removed when it goes out of scope.
class AsciiCopy {
public:
    explicit AsciiCopy(const QString &path);
    ~AsciiCopy() { converter::_remove_temp(copy_); }
    QString path() const { return copy_.isEmpty() ? original_ : copy_; }

private:
    QString original_;
    QString copy_;
};

// Deletes the uploaded file from the service when the scope ends. It holds only a reference to the
// client, so the client must be declared before it and outlive it.
class UploadedFile {
public:
    UploadedFile(const gemini::Client &client, gemini::FileHandle file) : client_(client), file_(std::move(file)) {}
    ~UploadedFile()
    {
        if (job::current().cancelled())
            return;
        // An exception leaving a destructor would end the program, and this one also runs while
        // another exception unwinds, so a failed delete is only logged.
        try {
            client_.delete_file(file_);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "transcriber: could not delete %s: %s\n", file_.name.c_str(), e.what());
        }
    }
    UploadedFile(const UploadedFile &) = delete;
    UploadedFile &operator=(const UploadedFile &) = delete;

private:
    const gemini::Client &client_;
    gemini::FileHandle file_;
};

} // namespace

AsciiCopy::AsciiCopy(const QString &path) : original_(path)
{
    copy_ = converter::_to_ascii_safe_path(path).second;
}

// WhisperModel is only forward-declared in the header, so the constructor and the destructor are
// defined here, where unique_ptr can see the whole type.
Transcriber::Transcriber() : whisper_(std::make_unique<WhisperModel>()) {}

Transcriber::~Transcriber()
{
    // A run still going ends at once (its engine host is killed, its
    // transfers and waits abandoned); the screen drops its late callbacks.
    runner_.cancel();
    runner_.wait();
}

void Transcriber::wait()
{
    runner_.wait();
}

void Transcriber::cancel()
{
    runner_.cancel();
}

QVector<Transcriber::Segment> Transcriber::last_segments() const
{
    std::lock_guard lock(segments_mutex_);
    return last_segments_;
}

QString Transcriber::_repo_name(const QString &size)
{
    return WhisperModel::_repo_name(size);
}

// An empty optional compares unequal to each literal, so no language, like an unlisted code, gives
// Brazilian Portuguese.
QString Transcriber::language_name(const std::optional<QString> &code)
{
    if (code == "en")
        return "inglês";
    if (code == "es")
        return "espanhol";
    if (code == "fr")
        return "francês";
    return "português brasileiro";
}

QString Transcriber::gemini_prompt(const std::optional<QString> &code)
{
    return "Transcreva este áudio em " + language_name(code).toUpper() + ".\n\nRegras:\n"
           "- Responda APENAS com a transcrição literal\n"
           "- Use pontuação correta (vírgulas, pontos, interrogação)\n"
           "- Mantenha gírias e expressões naturais\n"
           "- Não adicione comentários nem prefácios\n"
           "- Se houver vários falantes, separe por linha (sem identificar nomes)\n";
}

QStringList Transcriber::split_sentences(const QString &text)
{
    // The lookbehind leaves the punctuation with the sentence before it and only the white space
    // is consumed: "Oi. Tudo bem? Sim" gives "Oi.", "Tudo bem?" and "Sim", while "3.5" stays
    // whole.
    static const QRegularExpression boundary(R"((?<=[.!?])\s+)");
    QStringList out;
    for (const QString &piece : text.split(boundary)) {
        const QString s = piece.trimmed();
        if (!s.isEmpty())
            out << s;
    }
    return out;
}

// The labelled delay is tried first because the looser pattern takes the first number followed by
// an s: in "limit 15 set, retryDelay: 37s" it would read 15, where the first pattern reads 37.
int Transcriber::_extract_retry_delay(const QString &error_text)
{
    static const QRegularExpression retry(R"(retry.?delay["':\s]*(\d+))", QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression seconds(R"((\d+)\s*s(?:econds)?)");
    int value = 0;
    if (const auto m = retry.match(error_text); m.hasMatch())
        value = m.captured(1).toInt();
    else if (const auto m2 = seconds.match(error_text); m2.hasMatch())
        value = m2.captured(1).toInt();
    // toInt() gives 0 for a number too large for an int, so that case, a delay of zero and a text
    // without a delay all end as 8 seconds.
    return value > 0 ? value : 8;
}

// The first matching test wins, so a text with both 401 and 429 is reported here as a key problem.
// A text that matches none comes back unchanged. run_gemini() sends quota errors here only once
// the job is cancelled; before that they lead to Whisper.
QString Transcriber::_friendly_gemini_error(const QString &error_text)
{
    const QString t = error_text.toLower();
    if (t.contains("api key") || t.contains("401") || t.contains("permission"))
        return "API key do Gemini inválida ou sem permissão.";
    if (is_quota(t))
        return "Cota grátis do Gemini esgotada por agora.\nSoluções: (1) troque o provedor para 'Whisper local' (funciona "
               "offline, sem cota), ou (2) espere alguns minutos / até amanhã para a cota resetar.";
    if (t.contains("size") && t.contains("limit"))
        return "Arquivo muito grande pro Gemini. Use o Whisper local nesse caso.";
    if (t.contains("getaddrinfo") || t.contains("name or service not known") || t.contains("nodename nor servname"))
        return "Sem conexão com o Gemini (falha de rede / DNS).\nSolução: mude o provedor para 'Whisper local' — funciona "
               "100% offline, sem internet.";
    if (t.contains("connectionerror") || (t.contains("connection") && t.contains("refused")) || t.contains("timeout"))
        return "Não foi possível conectar ao Gemini (rede instável ou VPN bloqueando).\nTente novamente ou use o 'Whisper "
               "local' que funciona offline.";
    return error_text;
}

QString Transcriber::_srt_time(double seconds)
{
    if (seconds < 0)
        seconds = 0;
    const qint64 whole = static_cast<qint64>(seconds);
    // Cut off, not rounded: 1.9996 gives 999 ms, where rounding would give 1000 and break the
    // three-digit field. As a whole, 3725.5 becomes 01:02:05,500.
    const int ms = static_cast<int>((seconds - static_cast<double>(whole)) * 1000.0);
    return QString("%1:%2:%3,%4")
        .arg(whole / 3600, 2, 10, QChar('0'))
        .arg((whole % 3600) / 60, 2, 10, QChar('0'))
        .arg(whole % 60, 2, 10, QChar('0'))
        .arg(ms, 3, 10, QChar('0'));
}

QString Transcriber::export_srt(const QString &path) const
{
    // Works on a snapshot, so the lock is not held while the file is written. It is empty after a
    // run that stayed with Gemini, because that run clears the list and adds no segments.
    const QVector<Segment> segments = last_segments();
    if (segments.isEmpty())
        throw KortavoError("Sem timestamps — exporte SRT após transcrever com Whisper local.");
    QStringList lines;
    for (int i = 0; i < segments.size(); ++i) {
        // Cues count from 1, and the empty string at the end becomes the blank line that separates
        // one cue from the next once the list is joined.
        lines << QString::number(i + 1) << _srt_time(segments[i].start) + " --> " + _srt_time(segments[i].end)
              << segments[i].text << QString();
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(lines.join("\n").toUtf8()) < 0)
        throw KortavoError("Não foi possível salvar o SRT: " + file.errorString());
    return path;
}

void Transcriber::transcribe(const QString &audio_path, const QString &model_size, const std::optional<QString> &language,
                             const QString &provider, const QString &gemini_key, Callbacks callbacks)
{
    wait(); // one run at a time; the screens disable their button meanwhile
    // The job captures by value, because the arguments are references that may be gone by the time
    // the worker runs. The token goes unused here: the code below finds its job through
    // job::current().
    runner_.start(
        [=, this](const CancelToken &) {
            if (provider == PROVIDER_GEMINI)
                run_gemini(audio_path, model_size, language, gemini_key, callbacks);
            else
                run_whisper(audio_path, model_size, language, callbacks, {});
        },
        callbacks.on_error);
}

// The engine pass shared by run_whisper() and transcribe_local(). request() must deliver its
// events before it returns, as the handler writes to the local result by reference.
Transcriber::LocalResult Transcriber::whisper_pass(const QString &path, const QString &size,
                                                  const std::optional<QString> &language, bool word_timestamps,
                                                  const Callbacks &cb,
                                                  const std::function<void(const Segment &, double)> &on_segment)
{
    whisper_->load(size, cb.on_progress);
    if (cb.on_progress)
        cb.on_progress("Transcrevendo áudio...");

    QJsonObject req{{"op", "whisper_transcribe"},
                    {"size", WhisperModel::engine_size(size)},
                    {"path", path},
                    {"beam_size", 5},
                    {"vad_filter", true}};
    if (language)
        req["language"] = *language;
    if (word_timestamps)
        req["word_timestamps"] = true;
    LocalResult result;
    whisper_->host().request(req, [&](const QJsonObject &event) {
        const QString kind = event.value("event").toString();
        // The duration must be in place before segments are passed on: on_segment gets whatever is
        // stored so far, which is 0 until this event arrives.
        if (kind == "info") {
            result.duration = event.value("duration").toDouble();
            result.language = event.value("language").toString();
            return;
        }
        if (kind != "segment")
            return;
        Segment segment{event.value("start").toDouble(), event.value("end").toDouble(),
                        event.value("text").toString().trimmed()};
        for (const QJsonValue &w : event.value("words").toArray()) {
            const QJsonObject word = w.toObject();
            segment.words.push_back(
                {word.value("start").toDouble(), word.value("end").toDouble(), word.value("word").toString().trimmed()});
        }
        result.segments.push_back(segment);
        if (on_segment)
            on_segment(segment, result.duration);
    });
    // The host stops early, without an error, when asked to: the caller's job
    // was called off.
    job::current().throw_if_cancelled();
    return result;
}

// Passes on_segment separately from Callbacks, whose own on_segment takes only text. It leaves
// last_segments_ alone, so export_srt() still writes the segments of the last transcribe() run.
Transcriber::LocalResult Transcriber::transcribe_local(const QString &path, const QString &model_size,
                                                      const std::optional<QString> &language, bool word_timestamps,
                                                      const std::function<void(const QString &)> &on_progress,
                                                      const std::function<void(const Segment &, double)> &on_segment)
{
    Callbacks cb;
    cb.on_progress = on_progress;
    return whisper_pass(path, model_size, language, word_timestamps, cb, on_segment);
}

void Transcriber::run_whisper(const QString &audio_path, const QString &size, const std::optional<QString> &language,
                              const Callbacks &cb, const QString &label_suffix)
{
    {
        // Cleared before anything can fail, so a failed run does not leave the previous file's
        // segments to be exported as if they were this one's.
        std::lock_guard lock(segments_mutex_);
        last_segments_.clear();
    }
    TranscriptBackup backup(audio_path, "Áudio → Texto");
    try {
        QStringList texts;
        const LocalResult result =
            whisper_pass(audio_path, size, language, false, cb, [&](const Segment &segment, double duration) {
                const double end = segment.end;
                texts << segment.text;
                {
                    // The lock covers just the append. std::mutex is not recursive, so calling
                    // cb.on_segment while holding it would deadlock if the callback read
                    // last_segments().
                    std::lock_guard lock(segments_mutex_);
                    last_segments_.push_back(segment);
                }
                backup.write(segment.text);
                if (cb.on_segment)
                    cb.on_segment(segment.text);
                if (!cb.on_progress)
                    return;
                if (duration > 0) {
                    // Held at 99 because the run is not over until the pass returns, even if an
                    // end time lies past the reported duration. An end of 45 in 60 seconds gives
                    // 75% and 00:45 / 01:00.
                    const int percent = std::min(99, static_cast<int>(std::floor(100.0 * end / duration)));
                    cb.on_progress("Transcrevendo... " + QString::number(percent) + "%\n" + mm_ss(end) + " / "
                                   + mm_ss(duration));
                } else {
                    cb.on_progress("Transcrevendo... " + QString::number(std::llround(end)) + "s");
                }
            });
        const QString full = texts.join(' ');
        backup.close(full);
        if (cb.on_done)
            cb.on_done(full, result.language + label_suffix);
    } catch (const std::exception &e) {
        backup.close();
        std::fprintf(stderr, "transcriber (whisper): %s\n", e.what());
        if (cb.on_error)
            cb.on_error(QString::fromUtf8(e.what()));
    }
}

QString Transcriber::_gemini_generate_with_retry(const QString &key, const QString &file_uri, const QString &mime,
                                                 const QString &prompt, const Callbacks &cb)
{
    gemini::Client client(key.toStdString());
    client.set_timeout(gemini_timeout_s_);
    gemini::FileHandle file;
    file.uri = file_uri.toStdString();
    file.mime_type = mime.toStdString();
    const gemini::Contents contents(std::vector<gemini::Part>{gemini::Part::from_text(prompt.toStdString()),
                                                              gemini::Part::from_file(file)});
    gemini_client::CallPolicy policy;
    policy.attempt_text = [](const QString &display) { return "Transcrevendo com " + display + "..."; };
    policy.wait_text = [](int delay) {
        return "Cota atingida — aguardando " + QString::number(delay) + "s e tentando de novo...";
    };
    policy.retry_delay = [](const QString &text) { return _extract_retry_delay(text); };
    policy.nothing_tried = "Falha ao transcrever com Gemini.";
    // The model name is an argument, so the same prompt and file are sent whichever model
    // with_fallback() asks for.
    const gemini::Response response = gemini_client::with_fallback(
        policy, [&](const std::string &model) { return client.generate_content(model, contents); }, cb.on_progress,
        sleeper_);
    return gemini_client::reply_text(response);
}

void Transcriber::run_gemini(const QString &audio_path, const QString &size, const std::optional<QString> &language,
                             const QString &key, const Callbacks &cb)
{
    {
        std::lock_guard lock(segments_mutex_);
        last_segments_.clear();
    }
    // Kept outside the try block, so the text is delivered after it: an error in a callback is
    // then not mistaken for a Gemini failure and cannot start a Whisper run.
    QString reply;
    try {
        if (key.trimmed().isEmpty())
            throw KortavoError(error_text::apikey_marker("gemini") + " API key do Gemini não configurada.");
        if (cb.on_progress)
            cb.on_progress("Preparando arquivo...");
        // Locals end in reverse order: the upload is deleted while its client still exists, and
        // this copy is removed last. That happens before a catch block below starts, so a fallback
        // run begins after the clean-up.
        const AsciiCopy safe(audio_path);
        if (cb.on_progress)
            cb.on_progress("Enviando arquivo para o Gemini...");
        gemini::Client client(key.trimmed().toStdString());
        client.set_timeout(gemini_timeout_s_);
        const gemini::FileHandle file = client.upload_file(safe.path().toStdString());
        // The upload is only needed for this run: removed when it ends, however
        // it ends (a cancelled run leaves it, since closing must not wait on
        // the network; the service drops it after two days).
        const UploadedFile uploaded(client, file);
        if (cb.on_progress)
            cb.on_progress("Transcrevendo com Gemini 2.5 Flash...");
        reply = _gemini_generate_with_retry(key, QString::fromStdString(file.uri), QString::fromStdString(file.mime_type),
                                            gemini_prompt(language), cb);
    } catch (const JobCancelled &) {
        // The run was called off (its screen or the program is closing):
        // never fall back to a long local run nobody waits for.
        if (cb.on_error)
            cb.on_error(JobCancelled().text());
        return;
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what());
        std::fprintf(stderr, "transcriber (gemini): %s\n", e.what());
        const QString lower = text.toLower();
        // The job is tested again because a cancel may surface as an ordinary error, such as a
        // broken transfer, instead of as JobCancelled.
        if ((is_quota(lower) || is_network(e)) && !job::current().cancelled()) {
            const QString reason = is_network(e) ? "Sem conexão com o Gemini (rede/DNS)" : "Cota do Gemini esgotada";
            if (cb.on_progress)
                cb.on_progress("⚠️ " + reason + ".\nDetalhe: " + text + "\n\nUsando Whisper local como alternativa...");
            // Runs on this same thread and reports its own end through the same callbacks, hence
            // the return right after. The suffix tells on_done why another engine answered.
            run_whisper(audio_path, size, language, cb, " (via Whisper local — Gemini falhou: " + reason + ")");
            return;
        }
        // A missing key keeps its marker, so the screen can offer the key
        // dialog instead of calling the key invalid.
        if (cb.on_error)
            cb.on_error(error_text::apikey_provider(text) ? text : _friendly_gemini_error(text));
        return;
    }

    // Opened only once the reply is whole, so a failed Gemini attempt leaves no file of its own
    // and a fallback run has just the Whisper one.
    TranscriptBackup backup(audio_path, "Áudio → Texto (Gemini)");
    for (const QString &sentence : split_sentences(reply)) {
        backup.write(sentence);
        if (cb.on_segment)
            cb.on_segment(sentence);
    }
    backup.close(reply);
    // Gemini is asked only for the text, so the language reported is the one requested, with "pt"
    // for none.
    if (cb.on_done)
        cb.on_done(reply, language.value_or("pt"));
}
