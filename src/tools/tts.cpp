/*
 * Turns a text into a spoken WAV file through a Gemini request. A synthesize call queues a job
 * that runs the steps in order: check the voice, send the request, take the audio from the reply,
 * wrap it as WAV if needed, and save it under a time-stamped name. Steps report failure by
 * throwing, and the job either hands the path to on_done or lets the exception leave for the
 * runner. Jobs share one cached client, guarded by a mutex; the voice lists are built once from
 * the table at start-up.
 */
#include "tools/tts.h"

#include <QRegularExpression>

#include "tools/error.h"
#include "tools/gemini_service.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdint>
#include <cstdio>

namespace tts {

namespace {

QStringList make_names()
{
    QStringList names;
    for (const Voice &v : VOICES)
        names << QString::fromUtf8(v.name);
    return names;
}

QString label_of(const Voice &v)
{
    return QString::fromUtf8(v.name) + QStringLiteral("  —  ") + QString::fromUtf8(v.description);
}

QStringList make_labels()
{
    QStringList labels;
    for (const Voice &v : VOICES)
        labels << label_of(v);
    return labels;
}

// Keys come from label_of, as the entries of VOICE_LABELS do, so a label picked from that list is
// found here character for character.
std::map<QString, QString> make_label_map()
{
    std::map<QString, QString> map;
    for (const Voice &v : VOICES)
        map.emplace(label_of(v), QString::fromUtf8(v.name));
    return map;
}

// Appends the lowest byte first, as RIFF requires, whatever the byte order of the machine: 24000
// (0x5DC0) becomes C0 5D 00 00.
void put_u32(std::string &out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u16(std::string &out, std::uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

} // namespace

// These three are filled during static initialisation and read only the constexpr table, not each
// other. Another source file's static initialiser may run earlier and find them still empty.
const QStringList VOICE_NAMES = make_names();
const QStringList VOICE_LABELS = make_labels();
const std::map<QString, QString> LABEL_TO_VOICE = make_label_map();

std::string wav_bytes(const std::string &pcm, int sample_rate)
{
    constexpr std::uint16_t channels = 1;
    constexpr std::uint16_t bits = 16;
    // Bytes per sample frame: 1 * 16 / 8 = 2, so 24000 Hz gives a byte rate of 48000.
    constexpr std::uint16_t block_align = channels * bits / 8;
    const auto rate = static_cast<std::uint32_t>(sample_rate);
    const std::uint32_t byte_rate = rate * block_align;
    const auto data_size = static_cast<std::uint32_t>(pcm.size());
    // RIFF chunks are word-aligned: an odd data chunk is followed by a pad
    // byte that its declared size does not count.
    const std::uint32_t pad = data_size % 2;

    std::string out;
    // 44 header bytes: 12 for RIFF, size and WAVE, 24 for the fmt chunk, 8 for the data chunk's
    // name and size.
    out.reserve(44 + pcm.size() + pad);
    out += "RIFF";
    // The RIFF size leaves out its own first 8 bytes, hence 36 rather than 44, but does count the
    // pad. With 3 bytes of samples it is 40, the data size stays 3 and the file is 48 bytes long.
    put_u32(out, 36 + data_size + pad);
    out += "WAVE";
    out += "fmt ";
    put_u32(out, 16);
    put_u16(out, 1); // PCM
    put_u16(out, channels);
    put_u32(out, rate);
    put_u32(out, byte_rate);
    put_u16(out, block_align);
    put_u16(out, bits);
    out += "data";
    put_u32(out, data_size);
    out += pcm;
    if (pad)
        out.push_back('\0');
    return out;
}

std::string wav_for_reply(const std::string &data, const std::string &mime_type)
{
    // Newer speech models may send a whole WAV file: kept as it is.
    if (data.size() >= 12 && data.compare(0, 4, "RIFF") == 0 && data.compare(8, 4, "WAVE") == 0)
        return data;
    // Raw PCM says its rate in the MIME type ("audio/L16;codec=pcm;rate=24000").
    int rate = SAMPLE_RATE;
    static const QRegularExpression rate_re(QStringLiteral("rate=(\\d+)"), QRegularExpression::CaseInsensitiveOption);
    const auto m = rate_re.match(QString::fromStdString(mime_type));
    if (m.hasMatch()) {
        // toInt gives 0 for a number too large for int, so the range test rejects that as well.
        // "rate=16000" is used; "rate=4000" leaves SAMPLE_RATE in place.
        const int given = m.captured(1).toInt();
        if (given >= 8000 && given <= 192000)
            rate = given;
    }
    return wav_bytes(data, rate);
}

QString output_name(const QString &voice, const QDateTime &when)
{
    return QStringLiteral("tts_%1_%2.wav").arg(voice, when.toString(QStringLiteral("yyyyMMdd_HHmmss")));
}

} // namespace tts

TTSService::TTSService() = default;

TTSService::~TTSService()
{
    // The owner is going away (the program is closing): a request still in
    // flight must not hold it up.
    runner_.cancel();
    runner_.wait();
}

void TTSService::cancel()
{
    runner_.cancel();
}

void TTSService::wait()
{
    runner_.wait();
}

// The lock covers only the lookup, so requests of different jobs can overlap. Returning a
// shared_ptr keeps a client alive for the job using it even when another job replaces it for a
// different key.
std::shared_ptr<gemini::Client> TTSService::client_for(const QString &api_key)
{
    std::lock_guard lock(mutex_);
    if (!client_ || client_key_ != api_key) {
        client_ = std::make_shared<gemini::Client>(api_key.toStdString());
        client_key_ = api_key;
    }
    return client_;
}

QString TTSService::run(const QString &text, const QString &voice, const QString &api_key, const QString &output_dir,
                        const TextCallback &on_progress)
{
    if (on_progress)
        on_progress(QStringLiteral("Gerando áudio..."));
    // Tested before the request, so an unknown voice costs no network call. The bare name is
    // expected: "Kore" passes, its display label does not.
    if (!tts::VOICE_NAMES.contains(voice))
        throw KortavoError(QStringLiteral("Voz desconhecida: %1").arg(voice));

    gemini::Settings settings;
    settings.response_modalities = {"AUDIO"};
    settings.voice_name = voice.toStdString();
    const gemini::Response reply =
        client_for(api_key)->generate_content(tts::DEFAULT_MODEL, gemini::Contents(text.toStdString()), settings);

    if (reply.candidates.empty()) {
        if (!reply.block_reason.empty())
            throw KortavoError("O Gemini recusou o texto (" + reply.block_reason + ").");
        throw KortavoError("O Gemini não devolveu nenhuma resposta.");
    }
    const gemini::Candidate &first = reply.candidates.front();
    if (first.parts.empty() || first.parts.front().data.empty()) {
        std::string message = "O Gemini não devolveu áudio";
        // STOP is the normal ending and would explain nothing, so only another reason is added to
        // the message.
        if (!first.finish_reason.empty() && first.finish_reason != "STOP")
            message += " (" + first.finish_reason + ")";
        throw KortavoError(message + ".");
    }
    const gemini::ReplyPart &audio = first.parts.front();

    if (on_progress)
        on_progress(QStringLiteral("Salvando arquivo..."));
    if (!QDir().mkpath(output_dir))
        throw KortavoError(QStringLiteral("Não foi possível criar a pasta %1.").arg(QDir::toNativeSeparators(output_dir)));
    const QString path = QDir(output_dir).filePath(tts::output_name(voice, QDateTime::currentDateTime()));
    // Written aside and renamed in place, so the file is either whole or absent.
    QSaveFile file(path);
    const std::string wav = tts::wav_for_reply(audio.data, audio.mime_type);
    // The order matters: commit runs only after a complete write. On any failure before it,
    // QSaveFile discards its temporary file when destroyed.
    if (!file.open(QIODevice::WriteOnly) || file.write(wav.data(), static_cast<qint64>(wav.size())) != static_cast<qint64>(wav.size()) ||
        !file.commit()) {
        std::fprintf(stderr, "[tts] write %s: %s\n", qUtf8Printable(path), qUtf8Printable(file.errorString()));
        throw KortavoError(QStringLiteral("Não foi possível salvar o áudio em %1.").arg(QDir::toNativeSeparators(path)));
    }
    return path;
}

void TTSService::synthesize(const QString &text, const QString &voice, const QString &api_key,
                            const QString &output_dir, TextCallback on_progress, TextCallback on_done,
                            TextCallback on_error)
{
    // The strings and callbacks are held by value because the job outlives this call. Only `this`
    // is a bare pointer, which is why the destructor waits for the jobs.
    runner_.start(
        [this, text, voice, api_key, output_dir, on_progress = std::move(on_progress),
         on_done = std::move(on_done)](const CancelToken &) {
            QString path;
            try {
                path = run(text, voice, api_key, output_dir, on_progress);
            } catch (const KortavoError &) {
                throw;
            } catch (const std::exception &e) {
                // Never a library's English text on the screen.
                std::fprintf(stderr, "[tts] %s\n", e.what());
                throw KortavoError(QStringLiteral("Falha inesperada ao gerar o áudio."));
            }
            // Called outside the try block, so an exception thrown by the callback is not reported
            // as a failure to generate the audio.
            if (on_done)
                on_done(path);
        },
        std::move(on_error));
}
