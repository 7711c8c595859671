#include "tools/audio_io.h"

#include "platform/loopback_capture.h"
#include "tools/error.h"
#include "tools/job_runner.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioSource>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMediaDevices>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace audio_io {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds POLL{10};
// Playback may start late (a suspended output wakes up first, about two
// seconds on a null sink); past the sound's length plus this, it is stuck.
constexpr std::chrono::milliseconds PLAY_MARGIN{8000};
constexpr double TAIL_SECONDS = 0.3;

// Qt hides monitors from its inputs; the name check keeps one out should a
// backend list it anyway.
bool is_monitor(const QAudioDevice &d)
{
    return d.id().endsWith(".monitor");
}

Device to_device(const QAudioDevice &d)
{
    // The preferred format carries the device's own channel count; the
    // maximum is what the server could remix to (32 on PulseAudio).
    return {d.description(), QString::fromUtf8(d.id()), d.preferredFormat().channelCount()};
}

std::optional<QAudioDevice> lookup(const QList<QAudioDevice> &list, const QAudioDevice &fallback, const QString &id_or_name)
{
    if (id_or_name.isEmpty()) {
        if (fallback.isNull())
            return std::nullopt;
        return fallback;
    }
    for (const QAudioDevice &d : list)
        if (QString::fromUtf8(d.id()) == id_or_name || d.description() == id_or_name)
            return d;
    return std::nullopt;
}

QList<QAudioDevice> microphones()
{
    QList<QAudioDevice> list = QMediaDevices::audioInputs();
    list.removeIf(is_monitor);
    return list;
}

QString stalled_message(std::chrono::milliseconds timeout)
{
    const auto seconds = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    return QString("O microfone não enviou som por %1 s — verifique se ele está conectado e ligado.").arg(seconds);
}

// Cuts what arrives into blocks of a fixed size.
class Blocker {
public:
    Blocker(const CaptureOptions &o, const BlockFn &on_block)
        : size_(static_cast<std::size_t>(o.block_frames) * o.channels), on_block_(on_block)
    {
        pending_.reserve(size_);
    }
    // False when the receiver asked to stop.
    bool add(const std::int16_t *samples, std::size_t count)
    {
        while (count > 0) {
            const std::size_t take = std::min(count, size_ - pending_.size());
            pending_.insert(pending_.end(), samples, samples + take);
            samples += take;
            count -= take;
            if (pending_.size() == size_) {
                Block full;
                full.reserve(size_);
                full.swap(pending_);
                if (!on_block_(std::move(full)))
                    return false;
            }
        }
        return true;
    }
    void flush()
    {
        if (!pending_.empty()) {
            Block rest;
            rest.swap(pending_);
            on_block_(std::move(rest));
        }
    }

private:
    std::size_t size_;
    const BlockFn &on_block_;
    Block pending_;
};

} // namespace

Inventory list_devices()
{
    Inventory inv;
    for (const QAudioDevice &d : QMediaDevices::audioOutputs())
        inv.speakers.push_back(to_device(d));
    for (const QAudioDevice &d : microphones())
        inv.microphones.push_back(to_device(d));
    // Qt marks inputs as default wrongly; ask for the defaults themselves.
    if (const QAudioDevice out = QMediaDevices::defaultAudioOutput(); !out.isNull())
        inv.default_speaker = out.description();
    if (const QAudioDevice in = QMediaDevices::defaultAudioInput(); !in.isNull() && !is_monitor(in))
        inv.default_microphone = in.description();
    if (inv.speakers.isEmpty() && inv.microphones.isEmpty() && !platform::loopback::server_available())
        inv.error = QString::fromUtf8(NO_SERVER);
    return inv;
}

std::optional<Device> find_speaker(const QString &id_or_name)
{
    const auto d = lookup(QMediaDevices::audioOutputs(), QMediaDevices::defaultAudioOutput(), id_or_name);
    return d ? std::optional<Device>(to_device(*d)) : std::nullopt;
}

std::optional<Device> find_microphone(const QString &id_or_name)
{
    QAudioDevice fallback = QMediaDevices::defaultAudioInput();
    if (is_monitor(fallback))
        fallback = QAudioDevice();
    const auto d = lookup(microphones(), fallback, id_or_name);
    return d ? std::optional<Device>(to_device(*d)) : std::nullopt;
}

void capture_microphone(const CaptureOptions &o, const BlockFn &on_block)
{
    const CancelToken token = job::current();
    // Qt's audio objects need an event dispatcher on this thread; making a
    // loop gives a worker one.
    QEventLoop loop;
    const auto device = lookup(microphones(), QMediaDevices::defaultAudioInput(), o.device);
    if (!device)
        throw KortavoError("Microfone não encontrado");
    QAudioFormat format;
    format.setSampleRate(o.rate);
    format.setChannelCount(o.channels);
    format.setSampleFormat(QAudioFormat::Int16);
    QAudioSource source(*device, format);
    QIODevice *io = source.start();
    if (!io || source.error() != QAudio::NoError) {
        std::fprintf(stderr, "audio_io: cannot open input %s (Qt error %d)\n", device->id().constData(), int(source.error()));
        throw KortavoError("Não consegui abrir o microfone \"" + device->description() + "\".");
    }
    Blocker blocker(o, on_block);
    Clock::time_point last_data = Clock::now();
    QByteArray carry; // an odd byte left by a read
    for (;;) {
        if (token.cancelled()) {
            source.stop();
            throw JobCancelled();
        }
        if (o.keep_going && !o.keep_going()) {
            // What the device already holds belongs to the recording too.
            QByteArray rest = carry + io->readAll();
            blocker.add(reinterpret_cast<const std::int16_t *>(rest.constData()), rest.size() / 2);
            source.stop();
            blocker.flush();
            return;
        }
        QByteArray data = io->readAll();
        if (!data.isEmpty()) {
            last_data = Clock::now();
            if (!carry.isEmpty()) {
                data.prepend(carry);
                carry.clear();
            }
            if (data.size() % 2)
                carry = data.right(1), data.chop(1);
            if (!blocker.add(reinterpret_cast<const std::int16_t *>(data.constData()), data.size() / 2)) {
                source.stop();
                return;
            }
        } else if (source.error() != QAudio::NoError && source.error() != QAudio::UnderrunError) {
            std::fprintf(stderr, "audio_io: input %s failed (Qt error %d)\n", device->id().constData(), int(source.error()));
            source.stop();
            throw KortavoError("O microfone parou de funcionar durante a gravação.");
        } else if (Clock::now() - last_data >= o.stall_timeout) {
            source.stop();
            throw KortavoError(stalled_message(o.stall_timeout));
        }
        loop.processEvents();
        token.wait_for(POLL);
    }
}

void capture_loopback(const CaptureOptions &o, const BlockFn &on_block)
{
    const CancelToken token = job::current();
    platform::loopback::Options po;
    po.rate = o.rate;
    po.channels = o.channels;
    po.fragment_frames = o.block_frames;
    po.data_timeout = o.stall_timeout;
    po.source = o.device.toStdString();
    // Stops the loop at once on a cancel, or at the next poll when the
    // receiver is done.
    std::atomic<bool> stop{false};
    po.cancel = &stop;
    const auto watch = token.on_cancel([&stop] { stop = true; });
    Blocker blocker(o, on_block);
    try {
        platform::loopback::capture(po, [&](const std::int16_t *samples, std::size_t frames) {
            if (!blocker.add(samples, frames * o.channels))
                return false;
            if (o.keep_going && !o.keep_going()) {
                blocker.flush();
                return false;
            }
            return true;
        });
    } catch (const platform::loopback::Error &e) {
        std::fprintf(stderr, "audio_io: loopback capture: %s\n", e.what());
        switch (e.kind()) {
        case platform::loopback::Failure::NoServer:
            throw KortavoError(NO_SERVER);
        case platform::loopback::Failure::Stalled:
            throw KortavoError("O som do computador não chegou a tempo — verifique a saída de áudio padrão.");
        case platform::loopback::Failure::OpenFailed:
            break;
        }
        throw KortavoError("Não consegui capturar o som do computador.");
    }
    token.throw_if_cancelled();
}

void play(const QString &speaker, const std::vector<float> &samples, int rate, int channels)
{
    const CancelToken token = job::current();
    QEventLoop loop;
    const auto device = lookup(QMediaDevices::audioOutputs(), QMediaDevices::defaultAudioOutput(), speaker);
    if (!device)
        throw KortavoError("Dispositivo não encontrado");
    QAudioFormat format;
    format.setSampleRate(rate);
    format.setChannelCount(channels);
    format.setSampleFormat(QAudioFormat::Float);
    QAudioSink sink(*device, format);
    QIODevice *io = sink.start();
    if (!io || sink.error() != QAudio::NoError) {
        std::fprintf(stderr, "audio_io: cannot open output %s (Qt error %d)\n", device->id().constData(), int(sink.error()));
        throw KortavoError("Não consegui abrir a saída \"" + device->description() + "\".");
    }
    // Stopping the output drops what the server has not played yet, and what
    // Qt reports as processed is what it handed over, not what was heard: a
    // tail of silence makes sure the sound itself is played in full.
    std::vector<float> padded(samples);
    padded.resize(samples.size() + static_cast<std::size_t>(rate * channels * TAIL_SECONDS), 0.0f);
    const char *bytes = reinterpret_cast<const char *>(padded.data());
    const qint64 total = static_cast<qint64>(padded.size() * sizeof(float));
    const auto length = std::chrono::milliseconds(static_cast<long long>(1000.0 * samples.size() / channels / rate));
    const Clock::time_point deadline = Clock::now() + length + PLAY_MARGIN;
    qint64 written = 0;
    const qint64 total_us = static_cast<qint64>(1e6 * padded.size() / channels / rate);
    for (;;) {
        if (token.cancelled()) {
            sink.stop();
            throw JobCancelled();
        }
        if (written < total) {
            const qint64 room = std::min<qint64>(sink.bytesFree(), total - written);
            if (room > 0) {
                const qint64 n = io->write(bytes + written, room - room % (channels * sizeof(float)));
                if (n > 0)
                    written += n;
            }
        } else if (sink.processedUSecs() >= total_us || sink.state() == QAudio::StoppedState) {
            break;
        }
        if (sink.error() != QAudio::NoError && sink.error() != QAudio::UnderrunError) {
            std::fprintf(stderr, "audio_io: output %s failed (Qt error %d)\n", device->id().constData(), int(sink.error()));
            sink.stop();
            throw KortavoError("A reprodução falhou na saída \"" + device->description() + "\".");
        }
        if (Clock::now() >= deadline) {
            sink.stop();
            throw KortavoError("A saída \"" + device->description() + "\" não tocou o som a tempo.");
        }
        loop.processEvents();
        token.wait_for(POLL);
    }
    sink.stop();
}

Level measure(const std::int16_t *samples, std::size_t count)
{
    Level l;
    if (count == 0)
        return l;
    double sum_sq = 0, sum_abs = 0;
    int peak = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int v = samples[i];
        const int a = v < 0 ? -v : v;
        peak = std::max(peak, a);
        sum_abs += a;
        sum_sq += double(v) * v;
    }
    l.peak = peak / 32768.0;
    l.mean_abs = sum_abs / count / 32768.0;
    l.rms = std::sqrt(sum_sq / count) / 32768.0;
    return l;
}

Level measure(const float *samples, std::size_t count)
{
    Level l;
    if (count == 0)
        return l;
    double sum_sq = 0, sum_abs = 0, peak = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double a = std::fabs(samples[i]);
        peak = std::max(peak, a);
        sum_abs += a;
        sum_sq += a * a;
    }
    l.peak = peak;
    l.mean_abs = sum_abs / count;
    l.rms = std::sqrt(sum_sq / count);
    return l;
}

void write_wav(const std::filesystem::path &file, const std::vector<Block> &blocks, int rate, int channels)
{
    std::uint64_t samples = 0;
    for (const Block &b : blocks)
        samples += b.size();
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples * 2);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        throw KortavoError("Não consegui criar o arquivo " + QString::fromStdString(file.string()));
    auto u32 = [&out](std::uint32_t v) {
        const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        out.write(b, 4);
    };
    auto u16 = [&out](std::uint16_t v) {
        const char b[2] = {char(v), char(v >> 8)};
        out.write(b, 2);
    };
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1); // PCM
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * channels * 2));
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    // Full scale is ±32767: the one sample value beyond it is clipped.
    std::vector<std::int16_t> chunk;
    for (const Block &b : blocks) {
        chunk.assign(b.begin(), b.end());
        for (std::int16_t &s : chunk)
            if (s == -32768)
                s = -32767;
        out.write(reinterpret_cast<const char *>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 2));
    }
    out.close();
    if (!out)
        throw KortavoError("Não consegui gravar o arquivo " + QString::fromStdString(file.string()));
}

} // namespace audio_io
