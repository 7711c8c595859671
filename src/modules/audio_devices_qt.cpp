// Sound devices through Qt Multimedia: the inventory, the microphone and
// playback. Built as a module that the program opens on first use (see
// audio_module.h), so Qt Multimedia and what it pulls in (Qt Network, the
// sound server's client, codecs) load only when a sound device is needed.
#include "modules/audio_module.h"

#include "tools/error.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioSource>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMediaDevices>

#include <cmath>
#include <cstdio>

namespace audio_qt {

namespace {

using audio_io::Block;
using audio_io::BlockFn;
using audio_io::Blocker;
using audio_io::CaptureOptions;
using audio_io::Device;
using audio_io::Inventory;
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

void capture_microphone(const CaptureOptions &o, const BlockFn &on_block, const audio_module::Job &job)
{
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
        if (job.cancelled()) {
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
        job.wait_for(POLL);
    }
}

void play(const QString &speaker, const std::vector<float> &samples, int rate, int channels, const audio_module::Job &job)
{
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
        if (job.cancelled()) {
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
        job.wait_for(POLL);
    }
    sink.stop();
}

} // namespace

} // namespace audio_qt

extern "C" __attribute__((visibility("default"))) const audio_module::Functions *kortavo_audio_functions()
{
    static const audio_module::Functions functions{audio_qt::list_devices, audio_qt::find_speaker,
                                                   audio_qt::find_microphone, audio_qt::capture_microphone,
                                                   audio_qt::play};
    return &functions;
}
