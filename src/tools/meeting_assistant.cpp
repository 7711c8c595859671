/*
 * Records a meeting from the microphone and the system audio and turns it into a timed transcript
 * that can be read live, saved or summarised. Two capture threads append blocks to one buffer per
 * source; the recording's job takes those buffers as chunks, drops the silent ones, has the rest
 * transcribed by Whisper or Gemini and appends what passes the text filters. With Whisper, an
 * optional third thread rewrites accepted entries in place through Gemini, addressing them by id.
 * A recording's state sits in a shared Recording, so a new one can start while the old one drains.
 * stop() only raises flags and the loop then finishes what is pending, whereas cancel() gives up
 * what is left.
 */
#include "tools/meeting_assistant.h"

#include "tools/engine_host.h"
#include "tools/error.h"
#include "tools/error_text.h"
#include "tools/gemini_client.h"
#include "tools/gemini_service.h"
#include "tools/transcript_backup.h"
#include "tools/whisper_model.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTime>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds on the steady clock: only differences between two readings mean anything, and
// changing the system time does not disturb them.
qint64 now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// An accepted segment waiting for its rewrite. The id is its index in the transcript; speaker and
// time travel along so the entry can be replaced whole.
struct CleanupItem {
    int id;
    QString speaker;
    QString raw;
    QString time;
};

// One source's captured blocks, waiting to become a chunk. Kept as 16-bit
// samples (half the memory of floats) until a chunk is taken.
struct Buffer {
    std::vector<audio_io::Block> blocks;
    // Sum of the sizes of the blocks, kept so the thresholds can be tested without walking them.
    // It has to change together with blocks, under buffers_mutex.
    std::size_t frames = 0;
};

// A lost chunk's reason in Portuguese: the service's own error texts are
// English, so an unknown refusal is named by its status code.
QString gemini_failure(const std::exception &e)
{
    const QString raw = QString::fromUtf8(e.what());
    // A text that comes back unchanged counts as unknown; only then are the status code and, last,
    // the general error texts tried.
    const QString known = gemini_client::friendly_error(raw);
    if (known != raw)
        return known;
    // The cast needs the exception's dynamic type, which is why it is passed by reference down to
    // here.
    if (const auto *api = dynamic_cast<const gemini::ApiError *>(&e))
        return "o Gemini recusou o pedido (código " + QString::number(api->status()) + ").";
    return error_text::friendly_error(raw);
}

} // namespace

// Everything one recording owns. A recording that drains after stop keeps
// writing here while a new recording has state of its own.
struct MeetingAssistant::Recording {
    QString model_size;
    QString provider;
    QString key;
    Callbacks cb;

    std::atomic<bool> recording{false};      // the captures run
    std::atomic<bool> stop_requested{false}; // stop (or a capture failure) came
    // Set once the job is over, drained and with its threads joined; stop_requested can be true
    // long before that.
    std::atomic<bool> finished{false};
    // Decided at start, but the cleanup thread clears it when it cannot create its client, and the
    // loop then stops queueing segments.
    std::atomic<bool> cleanup_enabled{false};
    // Tells the cleanup thread that no further segments will be queued, so an empty queue means
    // the end and not a pause.
    std::atomic<bool> loop_done{false};
    // -1 until the provider is open and capture is about to begin, so loading a model does not
    // count as meeting time.
    std::atomic<qint64> started_ms{-1};
    // Stays -1 when the recording is halted before it ever captured.
    std::atomic<qint64> stopped_ms{-1};

    // Guards both buffers and the statistics together, so the counts agree with each other
    // whenever they are read.
    mutable std::mutex buffers_mutex;
    Buffer mic;
    Buffer sys;
    BufferStats stats;

    // Entries are appended or overwritten in place, not removed, so an index handed out as an id
    // keeps pointing at the same segment.
    mutable std::mutex transcript_mutex;
    QVector<Entry> transcript;

    std::mutex cleanup_mutex;
    std::deque<CleanupItem> cleanup_queue;

    // Touched by the transcription loop only.
    QMap<QString, QString> last_text;
    std::unique_ptr<TranscriptBackup> backup;
    std::unique_ptr<gemini::Client> gemini;
    int processed = 0;
    int silent = 0;

    // The path has a lock of its own because the view reads it while the job owns the backup
    // object.
    mutable std::mutex backup_path_mutex;
    std::optional<QString> backup_path;

    // Turns false as soon as a stop is requested, even though draining goes on; this is what lets
    // start() begin another recording meanwhile.
    bool active() const { return !finished && !stop_requested; }

    void status(const QString &message) const
    {
        if (cb.on_status)
            cb.on_status(message);
    }
    // Without a warning callback the message falls back to the status line, so a lost chunk still
    // shows there.
    void warn(const QString &message) const
    {
        std::fprintf(stderr, "meeting: %s\n", message.toUtf8().constData());
        if (cb.on_warning)
            cb.on_warning(message);
        else
            status(message);
    }
    void error(const QString &message) const
    {
        std::fprintf(stderr, "meeting: %s\n", message.toUtf8().constData());
        if (cb.on_error)
            cb.on_error(message);
    }
    // May be called repeatedly and from several threads. stop_requested goes up before recording
    // is cleared because run_recording sets recording first and then checks stop_requested:
    // whichever side comes second sees the other, so a stop during start-up is not lost.
    void halt()
    {
        stop_requested = true;
        // The exchange lets only the call that really ended the capture stamp the time; later
        // calls leave it alone.
        if (recording.exchange(false))
            stopped_ms = now_ms();
    }

    // The whole buffer as one chunk once it holds twelve seconds, or, when
    // forced after stop, whatever it holds beyond one second.
    std::optional<std::vector<float>> take_chunk(bool microphone, bool forced)
    {
        // The blocks are swapped out under the lock and converted after it is released, so a
        // capture thread waits for a swap and not for the conversion of a whole chunk.
        std::vector<audio_io::Block> blocks;
        std::size_t frames = 0;
        {
            const std::lock_guard lock(buffers_mutex);
            Buffer &b = microphone ? mic : sys;
            // CHUNK_FRAMES is a minimum and not a size: if transcription falls behind, the next
            // chunk is simply longer.
            if (b.frames == 0 || (b.frames < CHUNK_FRAMES && !forced))
                return std::nullopt;
            // After stop, one second or less is a tail not worth a request,
            // whether the stop came before this pass or while it slept.
            if (forced && b.frames <= PENDING_FRAMES)
                return std::nullopt;
            blocks.swap(b.blocks);
            frames = b.frames;
            b.frames = 0;
            stats.taken += frames;
        }
        std::vector<float> chunk;
        chunk.reserve(frames);
        // Dividing by 32768 maps the 16-bit range into -1.0 up to just under 1.0: -32768 gives
        // -1.0 and 16384 gives 0.5.
        for (const audio_io::Block &block : blocks)
            for (const std::int16_t s : block)
                chunk.push_back(static_cast<float>(s) / 32768.0f);
        return chunk;
    }

    // Uses the same limit as a forced take_chunk(). If this reported audio that take_chunk()
    // refuses, the loop would go round forever after a stop.
    bool has_pending_audio()
    {
        const std::lock_guard lock(buffers_mutex);
        return mic.frames > PENDING_FRAMES || sys.frames > PENDING_FRAMES;
    }

    // Appends the entry, writes it to the backup and reports it; its id.
    int accept(const QString &speaker, const QString &text, QString *accepted_at = nullptr)
    {
        // The time at which the text was accepted, which is later than the speech by the chunk's
        // length and the transcription.
        const QString time = QTime::currentTime().toString("HH:mm:ss");
        if (accepted_at)
            *accepted_at = time;
        int id = 0;
        {
            const std::lock_guard lock(transcript_mutex);
            // The index the new entry is about to get, read under the same lock as the append; the
            // first segment has id 0.
            id = static_cast<int>(transcript.size());
            transcript.push_back({speaker, text, time});
        }
        // The backup receives the text as first accepted; later rewrites by the cleanup thread
        // change only the transcript in memory.
        if (backup)
            backup->write("[" + time + "] " + speaker + ": " + text);
        // Called with transcript_mutex released, so the callback can ask for full_transcript()
        // without a deadlock.
        if (cb.on_segment)
            cb.on_segment(speaker, text, time, id);
        return id;
    }
};

// transcribe_chunk_gemini() looks for the literal [vazio] asked for here, so the marker has to be
// changed in both places.
const QString MeetingAssistant::GEMINI_TRANSCRIBE_PROMPT = QStringLiteral(
    "Transcreva este áudio em PORTUGUÊS BRASILEIRO.\n"
    "\n"
    "Regras:\n"
    "- Responda APENAS com a transcrição literal do que foi dito\n"
    "- Use pontuação correta (vírgulas, pontos, interrogação)\n"
    "- Mantenha gírias e expressões brasileiras como foram ditas\n"
    "- Se o áudio for silêncio, ruído ou ininteligível, responda APENAS: [vazio]\n"
    "- Não adicione comentários, prefácios ou explicações\n"
    "- Não traduza para outras línguas\n"
    "\n"
    "Transcrição:");

// cleanup_worker() fills in {context}, {speaker} and {raw}, and recognises the word
// "ininteligível" in the reply as a refusal. Renaming a placeholder or the marker here needs the
// same change there.
const QString MeetingAssistant::CLEANUP_PROMPT = QStringLiteral(
    "Você corrige transcrições do Whisper em PORTUGUÊS BRASILEIRO.\n"
    "\n"
    "O Whisper transcreve MAL e produz muitos erros — sua função é interpretar a INTENÇÃO da fala e reescrever em "
    "português brasileiro natural.\n"
    "\n"
    "REGRAS:\n"
    "1. Foque no CONTEXTO da conversa pra inferir o que foi dito de verdade\n"
    "2. Corrija palavras claramente erradas (ex: \"frussista\" → \"frustrado\", \"ourança\" → talvez \"ousa\", "
    "\"comaroch\" → provavelmente lixo)\n"
    "3. Mantenha gírias, expressões e jeito brasileiro de falar\n"
    "4. Use pontuação correta\n"
    "5. Se a fala estiver muito incoerente (palavras desconexas sem sentido), responda APENAS: [ininteligível]\n"
    "6. NUNCA invente fatos, nomes ou números que não foram ditos\n"
    "7. Se tiver mistura de línguas estranha (ex: \"multiplying 20 euro\"), provavelmente é erro do Whisper — "
    "interprete em PT-BR\n"
    "8. Responda SOMENTE com o texto final, sem comentários ou explicações\n"
    "\n"
    "EXEMPLO de correção:\n"
    "Bruto: \"E agora não vamos se desordar e explorar o link de forcorro\"\n"
    "Corrigido: \"E agora vamos explorar o link de socorro\" (se fizer sentido no contexto) OU [ininteligível] se não "
    "der pra inferir\n"
    "\n"
    "Contexto da conversa anterior (referência apenas):\n"
    "{context}\n"
    "\n"
    "Falante: {speaker}\n"
    "Texto bruto: {raw}\n"
    "\n"
    "Texto corrigido (ou [ininteligível]):");

// summarize() puts the text of get_full_text() in place of {transcript}.
const QString MeetingAssistant::SUMMARY_PROMPT = QStringLiteral(
    "Você é um assistente que resume reuniões em português brasileiro.\n"
    "\n"
    "Analise a transcrição abaixo e gere um resumo estruturado com:\n"
    "\n"
    "**📌 Resumo executivo** (2-3 frases)\n"
    "\n"
    "**🎯 Pontos principais discutidos**\n"
    "- ponto 1\n"
    "- ponto 2\n"
    "- ...\n"
    "\n"
    "**✅ Decisões tomadas** (se houver)\n"
    "- decisão 1\n"
    "- ...\n"
    "\n"
    "**🚀 Próximos passos / Ações** (se houver, com responsável quando mencionado)\n"
    "- ação 1\n"
    "- ...\n"
    "\n"
    "**❓ Pendências / Dúvidas** (se houver)\n"
    "\n"
    "Seja objetivo. Se um item não tiver conteúdo na reunião, omita a seção.\n"
    "Não invente nada que não esteja na transcrição.\n"
    "\n"
    "Marcadores na transcrição:\n"
    "- [Você] = falas do microfone do usuário\n"
    "- [Outros] = falas vindas do áudio do sistema (outros participantes na reunião)\n"
    "\n"
    "Transcrição:\n"
    "{transcript}\n");

// The real devices are the default sources; set_sources() can replace them before a recording
// starts.
MeetingAssistant::MeetingAssistant()
    : mic_source_(audio_io::capture_microphone), sys_source_(audio_io::capture_loopback),
      whisper_(std::make_unique<WhisperModel>())
{
}

MeetingAssistant::~MeetingAssistant()
{
    // Closing mid-meeting ends at once: captures, host and requests are
    // called off, not drained.
    runner_.cancel();
    // The jobs capture this and use its members, so those must outlive them.
    runner_.wait();
}

void MeetingAssistant::wait()
{
    runner_.wait();
}

// Does not wait for the job to end; wait() does that.
void MeetingAssistant::cancel()
{
    runner_.cancel();
}

// Each capture copies its source once as it begins, so a change reaches the next captures and not
// those already running.
void MeetingAssistant::set_sources(Source microphone, Source system)
{
    const std::lock_guard lock(mutex_);
    mic_source_ = std::move(microphone);
    sys_source_ = std::move(system);
}

// Used by the Whisper path only. It is looked up again for each chunk, so a change takes effect
// from the next one, and if it is set when a recording opens, no model is loaded.
void MeetingAssistant::set_chunk_engine(ChunkEngine engine)
{
    const std::lock_guard lock(mutex_);
    chunk_engine_ = std::move(engine);
}

// Since captured, taken and both buffers are read under one lock, captured equals taken plus
// pending in the result.
MeetingAssistant::BufferStats MeetingAssistant::buffer_stats() const
{
    const auto rec = current();
    if (!rec)
        return {};
    const std::lock_guard lock(rec->buffers_mutex);
    BufferStats s = rec->stats;
    s.pending = rec->mic.frames + rec->sys.frames;
    return s;
}

// Like the sources, the device names are copied when a capture begins, so a running one keeps its
// device.
void MeetingAssistant::set_devices(const QString &microphone, const QString &system_monitor)
{
    const std::lock_guard lock(mutex_);
    mic_device_ = microphone;
    sys_device_ = system_monitor;
}

// Hands out a shared pointer so the caller's recording stays alive after the lock is released,
// even if start() replaces it in the meantime.
std::shared_ptr<MeetingAssistant::Recording> MeetingAssistant::current() const
{
    const std::lock_guard lock(mutex_);
    return current_;
}

// ---- text filters --------------------------------------------------------

bool MeetingAssistant::_is_garbage(const QString &text)
{
    // Phrases compared with the whole text, lower-cased and trimmed. Punctuation is not stripped,
    // hence both "obrigado" and "obrigado."; a longer sentence containing one of them is kept.
    static const QSet<QString> known = {
        "olá tudo bem",  "olá, tudo bem.", "olá, tudo bem?", "valeu pelo vídeo", "obrigado.",   "se inscreve",
        "subtitled by",  "legendado por",  "thanks for watching", "obrigada",     "obrigado",    "compartilhe",
    };
    // Words are Unicode letters, digits and "_": "ação" is one word.
    static const QRegularExpression looped(R"(\b(\w+\s+\w+\s+\w+)(\s+\1){2,})",
                                           QRegularExpression::UseUnicodePropertiesOption);
    const QString t = text.toLower().trimmed();
    // Counted in code points, so a lone character outside the 16-bit range still counts as one and
    // is dropped.
    if (t.toUcs4().size() < 2)
        return true;
    if (known.contains(t))
        return true;
    const QStringList words = t.split(QRegularExpression(R"(\s+)"), Qt::SkipEmptyParts);
    // Long texts with few distinct words are loops: 2 distinct out of 10 is 0.2 and is dropped,
    // while 3 out of 12 is exactly 0.25 and passes this test. Under ten words the ratio says too
    // little.
    if (words.size() >= 10) {
        const QSet<QString> distinct(words.begin(), words.end());
        if (double(distinct.size()) / double(words.size()) < 0.25)
            return true;
    }
    // Finds three words said three or more times in a row, such as "a b c a b c a b c", whose nine
    // words are too few for the ratio test above.
    return looped.match(t).hasMatch();
}

bool MeetingAssistant::_too_similar(const QString &a, const QString &b)
{
    // A speaker without earlier text has an empty last text, so the first segment is not taken for
    // a repeat.
    if (a.isEmpty() || b.isEmpty())
        return false;
    const QString x = a.toLower().trimmed();
    const QString y = b.toLower().trimmed();
    if (x == y)
        return true;
    const QString &shorter = x.size() <= y.size() ? x : y;
    const QString &longer = x.size() <= y.size() ? y : x;
    if (longer.isEmpty() || !longer.contains(shorter))
        return false;
    return double(shorter.toUcs4().size()) / double(longer.toUcs4().size()) > 0.7;
}

// A word said three or more times in a row becomes one, with the first spelling kept: "Não, não,
// não" gives "Não". A plain doubling such as "muito muito" stays, since it is normal speech.
QString MeetingAssistant::_collapse_repetitions(const QString &text)
{
    static const QRegularExpression repeated(R"(\b(\w+)(\W+\1\b){2,})", QRegularExpression::CaseInsensitiveOption
                                                                             | QRegularExpression::UseUnicodePropertiesOption);
    QString out = text;
    out.replace(repeated, "\\1");
    return out;
}

// Judges the average level over the whole chunk, so a brief sound within a long quiet stretch may
// still count as silence.
bool MeetingAssistant::_has_voice(const std::vector<float> &chunk)
{
    return audio_io::measure(chunk.data(), chunk.size()).mean_abs > SILENCE_THRESHOLD;
}

// Builds a mono 16-bit PCM WAV in memory: a 44-byte header followed by two bytes per sample.
QByteArray MeetingAssistant::wav_bytes(const std::vector<float> &chunk)
{
    const auto data_bytes = static_cast<std::uint32_t>(chunk.size() * 2);
    QByteArray out;
    out.reserve(static_cast<qsizetype>(44 + data_bytes));
    // Writes the lowest byte first whatever the host's byte order, as WAV requires.
    auto u32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.append(char((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&out](std::uint16_t v) {
        out.append(char(v & 0xFF));
        out.append(char(v >> 8));
    };
    out.append("RIFF", 4);
    // The RIFF size leaves out its own eight leading bytes: 44 - 8 = 36, plus the samples.
    u32(36 + data_bytes);
    out.append("WAVEfmt ", 8);
    u32(16);
    u16(1); // PCM
    u16(1); // mono
    u32(SAMPLE_RATE);
    // Bytes per second: one channel of two bytes per sample. This, the two bytes per frame and the
    // 16 bits below must change together.
    u32(SAMPLE_RATE * 2);
    u16(2);
    u16(16);
    out.append("data", 4);
    u32(data_bytes);
    for (const float f : chunk) {
        // Clipped to full scale, then truncated toward zero.
        const float clipped = std::clamp(f, -1.0f, 1.0f);
        // 1.0 becomes 32767, -1.0 becomes -32767 and 0.5 becomes 16383. Without the clipping
        // above, a louder sample would not fit the 16-bit type.
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(clipped * 32767.0f)));
    }
    return out;
}

QString MeetingAssistant::cleanup_context(const QVector<Entry> &transcript)
{
    // The (up to) three entries before the newest one.
    const qsizetype n = transcript.size();
    QStringList lines;
    // With five entries this takes indexes 1 to 3 and leaves out 4, the newest; with one entry the
    // range is empty and the placeholder text is returned.
    for (qsizetype i = std::max<qsizetype>(0, n - 4); i <= n - 2; ++i)
        lines << "[" + transcript[i].speaker + "] " + transcript[i].text;
    return lines.isEmpty() ? QStringLiteral("(início da conversa)") : lines.join('\n');
}

// ---- state seen by the view ---------------------------------------------

QVector<MeetingAssistant::Entry> MeetingAssistant::full_transcript() const
{
    const auto rec = current();
    if (!rec)
        return {};
    // The copy shares its data with the original until one side is written to, so the lock is held
    // briefly and later appends do not alter what the caller got.
    const std::lock_guard lock(rec->transcript_mutex);
    return rec->transcript;
}

// Also turns false during a recording if the cleanup thread could not start.
bool MeetingAssistant::ai_cleanup_enabled() const
{
    const auto rec = current();
    return rec && rec->cleanup_enabled;
}

// Already true while the model loads, and false from the moment a stop is requested, though text
// may still arrive while the rest drains.
bool MeetingAssistant::recording() const
{
    const auto rec = current();
    return rec && rec->active();
}

// Empty until the job has created the backup, so a call right after start() may find no path yet.
std::optional<QString> MeetingAssistant::backup_path() const
{
    const auto rec = current();
    if (!rec)
        return std::nullopt;
    const std::lock_guard lock(rec->backup_path_mutex);
    return rec->backup_path;
}

// One line per entry, with the cleaned text where a rewrite has arrived. An empty transcript gives
// an empty string, which summarize() relies on.
QString MeetingAssistant::get_full_text() const
{
    QStringList lines;
    for (const Entry &e : full_transcript())
        lines << "[" + e.speaker + " " + e.time + "] " + e.text;
    return lines.join('\n');
}

QString MeetingAssistant::save_transcript(const QString &path) const
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw KortavoError("Não consegui criar a pasta " + info.absolutePath());
    QFile file(path);
    // The flush brings out write errors that buffering would otherwise hide until the file closes,
    // when nobody could report them. An existing file is overwritten.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(get_full_text().toUtf8()) < 0 || !file.flush())
        throw KortavoError("Não consegui salvar " + path + ": " + file.errorString());
    return path;
}

QString MeetingAssistant::meeting_file_text(const QString &summary, const QString &full_text, const QDateTime &when)
{
    const QString rule(60, '=');
    const QString line(60, '-');
    QString out = rule + "\nREUNIÃO — " + when.toString("dd/MM/yyyy HH:mm") + "\n" + rule + "\n\n";
    // A blank summary leaves the whole section out, so the file then starts straight with the
    // transcript.
    if (!summary.trimmed().isEmpty())
        out += "RESUMO\n" + line + "\n" + summary.trimmed() + "\n\n";
    out += "TRANSCRIÇÃO COMPLETA\n" + line + "\n" + full_text + "\n";
    return out;
}

int MeetingAssistant::elapsed() const
{
    const auto rec = current();
    if (!rec || rec->started_ms < 0)
        return 0;
    // After a stop the count freezes at the stop time, even while draining goes on. A start at
    // 1000 and a stop at 63900 give 62 whole seconds.
    const qint64 end = rec->stopped_ms >= 0 ? rec->stopped_ms.load() : now_ms();
    return static_cast<int>(std::max<qint64>(0, end - rec->started_ms) / 1000);
}

// ---- a recording ----------------------------------------------------------

void MeetingAssistant::start(const QString &model_size, const QString &provider, Callbacks callbacks, bool ai_cleanup,
                             const QString &gemini_api_key)
{
    auto rec = std::make_shared<Recording>();
    rec->model_size = model_size.isEmpty() ? QStringLiteral("small") : model_size;
    // Any name other than the Gemini one selects Whisper.
    rec->provider = provider == PROVIDER_GEMINI ? PROVIDER_GEMINI : PROVIDER_WHISPER;
    rec->key = gemini_api_key.trimmed();
    rec->cb = std::move(callbacks);
    // The clean-up repairs Whisper's output and does so through Gemini, so it needs that provider
    // and a key; without a key it is turned off silently.
    rec->cleanup_enabled = ai_cleanup && !rec->key.isEmpty() && rec->provider == PROVIDER_WHISPER;
    {
        const std::lock_guard lock(mutex_);
        // A start during an active recording is ignored without any callback. The check and the
        // replacement share one lock, so two simultaneous calls cannot both succeed.
        if (current_ && current_->active())
            return;
        current_ = rec;
    }
    // The job holds its own reference to rec, which keeps the recording alive to its end even when
    // a newer one has become current.
    runner_.start([this, rec](const CancelToken &token) { run_recording(rec, token); },
                  [rec](const QString &message) { rec->error(message); });
}

// Returns at once: the job notices the flags, drains the buffers and reports the end through
// on_finished.
void MeetingAssistant::stop()
{
    if (const auto rec = current())
        rec->halt();
}

// Returns false after having reported the reason itself, so the caller only has to clean up. A
// cancel is passed on as an exception and not reported as a failure to start.
bool MeetingAssistant::open_provider(Recording &rec)
{
    if (rec.provider == PROVIDER_GEMINI) {
        rec.status("Inicializando Gemini...");
        try {
            rec.gemini = std::make_unique<gemini::Client>(rec.key.toStdString());
            rec.gemini->set_timeout(gemini_timeout_s_);
        } catch (const JobCancelled &) {
            throw;
        } catch (const std::exception &e) {
            rec.error("Erro ao iniciar Gemini: " + QString::fromUtf8(e.what()));
            return false;
        }
        return true;
    }
    rec.status("Carregando modelo Whisper...");
    {
        // Held just for this look: keeping mutex_ during the load would block the view, whose
        // getters need it in current().
        const std::lock_guard lock(mutex_);
        if (chunk_engine_)
            return true;
    }
    try {
        // An earlier recording may still be draining through the same model, so loading has to
        // take turns with its requests.
        const std::lock_guard lock(whisper_mutex_);
        // Only a download is worth more lines: loading cached weights is
        // what "Carregando modelo Whisper..." already says.
        whisper_->load(rec.model_size, rec.cb.on_status, false);
    } catch (const JobCancelled &) {
        throw;
    } catch (const KortavoError &e) {
        // The component marker leads its message, so the screen can offer
        // the download.
        const QString text = e.text();
        rec.error(text.startsWith("[COMPONENTE:") ? text : "Erro ao iniciar: " + text);
        return false;
    }
    return true;
}

void MeetingAssistant::run_recording(const std::shared_ptr<Recording> &rec, const CancelToken &token)
{
    // Declared first so that it is destroyed last: its destructor runs on any way out of the
    // function, early returns and exceptions included. finished is set before on_finished is
    // called, so the callback already sees the recording as over.
    struct Finish {
        Recording &rec;
        ~Finish()
        {
            rec.halt();
            rec.finished = true;
            if (rec.cb.on_finished)
                rec.cb.on_finished();
        }
    } finish{*rec};

    if (rec->provider == PROVIDER_GEMINI && rec->key.isEmpty()) {
        rec->error("Provedor Gemini selecionado mas API key não configurada.");
        return;
    }
    rec->backup = std::make_unique<TranscriptBackup>("reuniao", "Reunião");
    {
        const std::lock_guard lock(rec->backup_path_mutex);
        rec->backup_path = rec->backup->file_path();
    }
    if (!open_provider(*rec)) {
        rec->backup->close();
        return;
    }

    rec->status("🔴 Gravando — fale algo!");
    rec->started_ms = now_ms();
    // Has to be set before the threads start, because capture() returns at once when it is false,
    // and before the check below, which pairs with the order in halt().
    rec->recording = true;
    // A stop that came while the model loaded ends the recording before it
    // captures anything.
    if (rec->stop_requested || token.cancelled())
        rec->halt();

    std::thread mic([this, rec, token] { capture(*rec, true, token); });
    std::thread sys([this, rec, token] { capture(*rec, false, token); });
    std::optional<std::thread> cleaner;
    if (rec->cleanup_enabled)
        cleaner.emplace([this, rec, token] { cleanup_worker(*rec, token); });
    // Can be called more than once, as joinable() skips threads already joined: the loop calls it
    // when recording ends, and the code below calls it again on either way out.
    auto join_captures = [&] {
        if (mic.joinable())
            mic.join();
        if (sys.joinable())
            sys.join();
    };

    try {
        transcription_loop(*rec, token, join_captures);
    } catch (const std::exception &e) {
        // Only a cancel (the program closing) ends the loop this way.
        rec->halt();
        // Set before the cleanup thread is joined, since that thread does not take an empty queue
        // for the end without it. The joins are required: destroying a std::thread that is still
        // joinable terminates the program.
        rec->loop_done = true;
        join_captures();
        if (cleaner)
            cleaner->join();
        rec->backup->close();
        rec->error(job::error_message(e));
        return;
    }
    join_captures();
    rec->loop_done = true;
    // Everything the loop accepted, including while it drained, is in the
    // backup by now.
    rec->backup->close();
    rec->status("⏹️ Encerrado — " + QString::number(rec->processed) + " falas transcritas");
    // Rewrites may still arrive after the closing status above; on_finished follows only once this
    // thread has ended.
    if (cleaner)
        cleaner->join();
}

void MeetingAssistant::capture(Recording &rec, bool microphone, const CancelToken &token)
{
    const job::ScopedToken scope(token);
    Source source;
    audio_io::CaptureOptions options;
    {
        const std::lock_guard lock(mutex_);
        source = microphone ? mic_source_ : sys_source_;
        options.device = microphone ? mic_device_ : sys_device_;
    }
    options.rate = SAMPLE_RATE;
    options.channels = 1;
    options.block_frames = BLOCK_FRAMES;
    options.stall_timeout = stall_timeout_;
    // This is how halt() reaches the capture: it clears recording, and the source is asked to go
    // on only while that is true.
    options.keep_going = [&rec] { return rec.recording.load(); };
    const QString meter_name = microphone ? QStringLiteral("mic") : QStringLiteral("sys");
    if (!rec.recording)
        return;
    try {
        source(options, [&](audio_io::Block &&block) {
            if (block.empty())
                return true;
            // Measured before the lock is taken, and before the block is moved into the buffer and
            // can no longer be read.
            const double level = audio_io::measure(block.data(), block.size()).mean_abs;
            {
                const std::lock_guard lock(rec.buffers_mutex);
                Buffer &b = microphone ? rec.mic : rec.sys;
                // The size is read before the move below empties block; the statistics then read
                // it from the stored copy.
                b.frames += block.size();
                b.blocks.push_back(std::move(block));
                rec.stats.captured += b.blocks.back().size();
                // The peak covers both sources together, to show how far transcription fell behind
                // the captures.
                rec.stats.peak_pending = std::max(rec.stats.peak_pending, rec.mic.frames + rec.sys.frames);
            }
            if (rec.cb.on_meter) {
                try {
                    rec.cb.on_meter(meter_name, level);
                } catch (...) {
                    // A meter that cannot show the level costs no audio.
                }
            }
            return true;
        });
    } catch (const JobCancelled &) {
        return;
    } catch (const std::exception &e) {
        // Once cancelled, an error from the source is part of the shutdown and not worth
        // reporting.
        if (token.cancelled())
            return;
        // Without one of its sources the meeting's record would be silently
        // one-sided: the recording stops, and what was captured is drained.
        rec.error(QString(microphone ? "Microfone: " : "Áudio do sistema: ") + QString::fromUtf8(e.what()));
        // Clearing the shared flag ends the other source's capture too.
        rec.halt();
    }
}

// The only consumer of the buffers. It wakes once per LOOP_PERIOD, offers both sources a chunk and
// leaves when recording is over and no more than a short tail is pending; a cancel leaves by
// exception.
void MeetingAssistant::transcription_loop(Recording &rec, const CancelToken &token, const std::function<void()> &join_captures)
{
    const bool gemini = rec.provider == PROVIDER_GEMINI;
    bool captures_ended = false;
    for (;;) {
        token.throw_if_cancelled();
        if (!rec.recording && !captures_ended) {
            // The captures hand over their last block as they end; only then
            // is what is pending known.
            join_captures();
            captures_ended = true;
        }
        if (!rec.recording && !rec.has_pending_audio())
            break;
        if (!token.wait_for(LOOP_PERIOD))
            throw JobCancelled();
        // Read after the wait, so a stop that came while the loop slept already lets this pass
        // take short chunks. One value serves both sources.
        const bool forced = !rec.recording;
        for (const bool microphone : {true, false}) {
            const auto chunk = rec.take_chunk(microphone, forced);
            if (!chunk)
                continue;
            const QString speaker = microphone ? SPEAKER_MIC : SPEAKER_SYSTEM;
            if (!_has_voice(*chunk)) {
                ++rec.silent;
                continue;
            }
            // Counts chunks handed to an engine, including those whose request fails or whose text
            // is filtered out.
            ++rec.processed;
            if (gemini)
                transcribe_chunk_gemini(rec, speaker, *chunk);
            else
                transcribe_chunk(rec, speaker, *chunk);
        }
        // Until a first chunk has been taken, the invitation to speak stays on screen.
        if (rec.processed > 0 || rec.silent > 0)
            rec.status(QString(gemini ? "🔴 Gravando (Gemini) — " : "🔴 Gravando — ") + QString::number(rec.processed)
                       + " falas / " + QString::number(rec.silent) + " silêncios");
    }
}

namespace {

QJsonObject whisper_request(const QString &size, const std::vector<float> &chunk)
{
    // Sends the floats as they lie in memory, four bytes each; Base64 then makes them fit for a
    // JSON string.
    const QByteArray samples(reinterpret_cast<const char *>(chunk.data()), static_cast<qsizetype>(chunk.size() * sizeof(float)));
    return QJsonObject{
        {"op", "whisper_transcribe"},
        {"size", WhisperModel::engine_size(size)},
        {"samples", QString::fromLatin1(samples.toBase64())},
        {"language", "pt"},
        {"initial_prompt", MeetingAssistant::INITIAL_PROMPT_PT_BR},
        {"beam_size", 5},
        {"temperature", 0.0},
        {"vad_filter", true},
        {"vad_parameters", QJsonObject{{"min_silence_duration_ms", 1500}, {"speech_pad_ms", 200}, {"threshold", 0.5}}},
        {"no_speech_threshold", 0.85},
        {"compression_ratio_threshold", 2.0},
        {"log_prob_threshold", -0.8},
        {"condition_on_previous_text", false},
        {"hallucination_silence_threshold", 1.5},
    };
}

} // namespace

void MeetingAssistant::transcribe_chunk(Recording &rec, const QString &speaker, const std::vector<float> &chunk)
{
    ChunkEngine stand_in;
    {
        const std::lock_guard lock(mutex_);
        // Copied so the engine runs without mutex_, which the view needs while a chunk is being
        // transcribed.
        stand_in = chunk_engine_;
    }
    QStringList raw;
    try {
        if (stand_in) {
            raw = stand_in(chunk);
        } else {
            const QJsonObject request = whisper_request(rec.model_size, chunk);
            // Covers the load and the request together; otherwise another recording could switch
            // the model between the two.
            const std::lock_guard lock(whisper_mutex_);
            // A recording that began meanwhile may have loaded another size.
            whisper_->load(rec.model_size, {}, false);
            whisper_->host().request(request, [&raw](const QJsonObject &event) {
                if (event.value("event").toString() == "segment")
                    raw << event.value("text").toString();
            });
        }
    } catch (const JobCancelled &) {
        throw;
    } catch (const std::exception &e) {
        // The failure costs this chunk only: its audio has already left the buffer and is not
        // retried, and the recording goes on.
        rec.warn("Transcrição falhou: " + QString::fromUtf8(e.what()));
        return;
    }
    // Filtered segment by segment, so one invented phrase does not discard the real speech around
    // it.
    QStringList texts;
    for (const QString &segment : raw) {
        const QString text = segment.trimmed();
        if (!text.isEmpty() && !_is_garbage(text))
            texts << text;
    }
    if (texts.isEmpty())
        return;
    const QString merged = texts.join(' ');
    // Compared with the same speaker's last accepted text only; the other speaker may well say the
    // same thing.
    if (_too_similar(merged, rec.last_text.value(speaker)))
        return;
    const QString text = _collapse_repetitions(merged);
    rec.last_text[speaker] = text;
    QString time;
    const int id = rec.accept(speaker, text, &time);
    if (rec.cleanup_enabled) {
        // Queued after accept(), so the entry already exists when the cleanup thread looks it up
        // by id.
        const std::lock_guard lock(rec.cleanup_mutex);
        rec.cleanup_queue.push_back({id, speaker, text, time});
    }
}

void MeetingAssistant::transcribe_chunk_gemini(Recording &rec, const QString &speaker, const std::vector<float> &chunk)
{
    QString reply;
    try {
        const gemini::Contents contents(std::vector<gemini::Part>{
            gemini::Part::from_text(GEMINI_TRANSCRIBE_PROMPT.toStdString()),
            gemini::Part::from_bytes(wav_bytes(chunk).toStdString(), "audio/wav")});
        reply = gemini_client::reply_text(rec.gemini->generate_content(GEMINI_MODEL, contents)).trimmed();
    } catch (const JobCancelled &) {
        throw;
    } catch (const std::exception &e) {
        // The log keeps the service's own text, while the user gets the Portuguese reason.
        std::fprintf(stderr, "meeting: gemini chunk of %s: %s\n", speaker.toUtf8().constData(), e.what());
        rec.warn("Gemini falhou: " + gemini_failure(e));
        return;
    }
    if (reply.isEmpty())
        return;
    // The length limit keeps a real transcription that merely contains the marker: "[vazio]" alone
    // has 7 characters, well below 20.
    if (reply.contains("[vazio]", Qt::CaseInsensitive) && reply.size() < 20)
        return;
    if (_is_garbage(reply) || _too_similar(reply, rec.last_text.value(speaker)))
        return;
    rec.last_text[speaker] = reply;
    rec.accept(speaker, reply);
}

void MeetingAssistant::cleanup_worker(Recording &rec, const CancelToken &token)
{
    const job::ScopedToken scope(token);
    std::unique_ptr<gemini::Client> client;
    try {
        // A client of its own, since the one in Recording belongs to the loop and is not created
        // in Whisper mode.
        client = std::make_unique<gemini::Client>(rec.key.toStdString());
        client->set_timeout(gemini_timeout_s_);
    } catch (const std::exception &e) {
        rec.cleanup_enabled = false;
        rec.warn("Limpeza IA desativada: " + QString::fromUtf8(e.what()));
        return;
    }
    // Runs until the loop has accepted its last segment and the queue is
    // empty, so segments accepted while draining are cleaned too.
    while (token.wait_for(CLEANUP_POLL)) {
        std::optional<CleanupItem> item;
        {
            const std::lock_guard lock(rec.cleanup_mutex);
            if (!rec.cleanup_queue.empty()) {
                item = std::move(rec.cleanup_queue.front());
                rec.cleanup_queue.pop_front();
            }
        }
        if (!item) {
            if (rec.loop_done)
                return;
            continue;
        }
        // Works on a copy so that the lock is not held during the request, which would stall the
        // loop in accept().
        QVector<Entry> snapshot;
        {
            const std::lock_guard lock(rec.transcript_mutex);
            snapshot = rec.transcript;
        }
        QString prompt = CLEANUP_PROMPT;
        prompt.replace("{context}", cleanup_context(snapshot));
        prompt.replace("{speaker}", item->speaker);
        prompt.replace("{raw}", item->raw);
        QString cleaned;
        try {
            cleaned = gemini_client::reply_text(client->generate_content(GEMINI_MODEL, prompt.toStdString())).trimmed();
        } catch (const JobCancelled &) {
            return;
        } catch (const std::exception &e) {
            // The segment keeps its raw text.
            std::fprintf(stderr, "meeting: clean-up of segment %d failed: %s\n", item->id, e.what());
            continue;
        }
        // An empty or identical reply changes nothing, so the view gets no update for it.
        if (cleaned.isEmpty() || cleaned == item->raw)
            continue;
        // Only a short reply counts as a refusal; a longer one containing the word may be real
        // speech and is used.
        if (cleaned.contains(QString::fromUtf8("ininteligível"), Qt::CaseInsensitive) && cleaned.size() < 30)
            continue;
        {
            const std::lock_guard lock(rec.transcript_mutex);
            if (item->id < 0 || item->id >= rec.transcript.size())
                continue;
            // Replaces the entry in its place with the original speaker and time, so order and ids
            // do not change.
            rec.transcript[item->id] = {item->speaker, cleaned, item->time};
        }
        if (rec.cb.on_segment_updated)
            rec.cb.on_segment_updated(item->id, item->speaker, cleaned, item->time);
    }
}

// ---- summary ---------------------------------------------------------------

void MeetingAssistant::summarize(const QString &api_key, std::function<void(const QString &)> on_done,
                                 std::function<void(const QString &)> on_error, std::function<void(const QString &)> on_status)
{
    runner_.start(
        [this, key = api_key.trimmed(), on_done, on_error, on_status](const CancelToken &) {
            // Read when the job runs and not when summarize() is called, so it includes rewrites
            // made up to then.
            const QString transcript = get_full_text();
            if (transcript.isEmpty()) {
                if (on_error)
                    on_error("Transcrição vazia — grave algo primeiro.");
                return;
            }
            if (on_status)
                on_status("Gerando resumo com Gemini...");
            QString prompt = SUMMARY_PROMPT;
            prompt.replace("{transcript}", transcript);
            QString summary;
            try {
                gemini::Client client(key.toStdString());
                // A whole meeting takes longer to answer than one chunk, so the limit is at least
                // 300 seconds: a setting of 60 becomes 300, one of 600 stays.
                client.set_timeout(std::max(gemini_timeout_s_, 300));
                summary = gemini_client::reply_text(client.generate_content(GEMINI_MODEL, prompt.toStdString()));
            } catch (const JobCancelled &e) {
                if (on_error)
                    on_error(e.text());
                return;
            } catch (const std::exception &e) {
                const QString text = QString::fromUtf8(e.what());
                std::fprintf(stderr, "meeting: summary failed: %s\n", e.what());
                if (on_error)
                    on_error(text.contains("API key") || text.contains("401")
                                 ? QStringLiteral("API key do Gemini inválida — vá em Texto → Voz e salve uma key válida.")
                                 : gemini_client::friendly_error(text));
                return;
            }
            if (on_done)
                on_done(summary);
        },
        on_error);
}
