/*
 * Drives the running sound server through the pactl command and lets a test own a microphone or an
 * output for as long as an object lives. PipeMic and NullSink load a module in the constructor,
 * wait until audio_io finds the new device, and unload the module by its stored index in the
 * destructor. An empty index means that loading failed: pactl has then recorded a test failure,
 * and both the wait and the unload are skipped.
 */
#include "support/sound_server.h"

#include "platform/loopback_capture.h"
#include "support/test_env.h"
#include "tools/audio_io.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

namespace sound_server {

bool available()
{
    return platform::loopback::server_available(std::chrono::milliseconds(2000));
}

QString pactl(const QStringList &args)
{
    QProcess p;
    p.start("pactl", args);
    if (!p.waitForFinished(10000) || p.exitCode() != 0) {
        ADD_FAILURE() << "pactl " << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

int capture_streams_on(const QString &source_name)
{
    // The second column is the name in the list of sources but the source's index in the list of
    // source-outputs, so the name is translated first. With "3, mic" in the first list, a row "17,
    // 3" in the second counts as one stream.
    QString index;
    for (const QString &line : pactl({"list", "short", "sources"}).split('\n')) {
        const QStringList f = line.split('\t');
        if (f.size() > 1 && f[1] == source_name)
            index = f[0];
    }
    // An unknown source leaves the index empty, which equals no number, and the result is 0.
    int n = 0;
    for (const QString &line : pactl({"list", "short", "source-outputs"}).split('\n')) {
        const QStringList f = line.split('\t');
        if (f.size() > 1 && f[1] == index)
            ++n;
    }
    return n;
}

// The process id keeps parallel test programs apart: "mic" in process 4321 becomes "mic_4321".
// fifo_ is built from name_, so name_ must stay declared before it.
PipeMic::PipeMic(const QString &name)
    : name_(name + "_" + QString::number(::getpid())), fifo_(test_env::home() / (name_.toStdString() + ".fifo"))
{
    // The FIFO carries raw samples without a header, so format, rate and channels here must match
    // what feed and feed_lavfi write.
    module_ = pactl({"load-module", "module-pipe-source", "source_name=" + name_,
                     "file=" + QString::fromStdString(fifo_.string()), "format=s16le", "rate=16000", "channels=1"})
                  .trimmed();
    // The sound server announces a new device to its clients a moment later.
    if (!module_.isEmpty()) {
        EXPECT_TRUE(test_env::wait_until([this] { return audio_io::find_microphone(name_).has_value(); }, 5000))
            << "the new microphone never appeared";
    }
}

PipeMic::~PipeMic()
{
    if (!module_.isEmpty())
        pactl({"unload-module", module_});
}

bool PipeMic::feed(const std::filesystem::path &file) const
{
    QProcess ff;
    // The FIFO already exists; -y stops ffmpeg from asking whether to overwrite it.
    ff.start("ffmpeg", {"-v", "error", "-i", QString::fromStdString(file.string()), "-f", "s16le", "-ar", "16000", "-ac",
                        "1", "-y", QString::fromStdString(fifo_.string())});
    return ff.waitForFinished(30000) && ff.exitCode() == 0;
}

bool PipeMic::feed_lavfi(const QString &source) const
{
    QProcess ff;
    ff.start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", source, "-f", "s16le", "-ar", "16000", "-ac", "1", "-y",
                        QString::fromStdString(fifo_.string())});
    return ff.waitForFinished(30000) && ff.exitCode() == 0;
}

NullSink::NullSink(const QString &name) : name_(name + "_" + QString::number(::getpid()))
{
    // Its own description, so it is not mistaken for the default output by name.
    module_ = pactl({"load-module", "module-null-sink", "sink_name=" + name_, "sink_properties=device.description=" + name_})
                  .trimmed();
    if (!module_.isEmpty()) {
        EXPECT_TRUE(test_env::wait_until([this] { return audio_io::find_speaker(name_).has_value(); }, 5000))
            << "the new output never appeared";
    }
}

NullSink::~NullSink()
{
    if (!module_.isEmpty())
        pactl({"unload-module", module_});
}

} // namespace sound_server
