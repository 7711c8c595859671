/*
 * Gives a recording test its own X server, a helper process that draws on it, and readers for the
 * recorded file. PrivateDisplay changes DISPLAY for the whole process and Scene copies the
 * environment when it is built, so the display must be created before the scene and outlive it.
 * Both constructors poll with a time limit and report trouble as a test failure with ready()
 * false, not by throwing. The readers run ffprobe and ffmpeg and return an empty result when these
 * fail.
 */
#include "support/screen_capture.h"

#include "support/test_env.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace screen_capture {

bool xvfb_available()
{
    return !QStandardPaths::findExecutable("Xvfb").isEmpty();
}

PrivateDisplay::PrivateDisplay()
{
    // qgetenv gives an empty value both for an unset and for an empty variable; the flag lets the
    // destructor restore the right one.
    had_display_ = qEnvironmentVariableIsSet("DISPLAY");
    old_display_ = qgetenv("DISPLAY");
    // A free number: neither a socket nor a lock file of another server. Two
    // tests racing for one number: the loser's server exits, and it tries on.
    for (int n = 140 + (::getpid() % 200); n < 1000 && !ready_; ++n) {
        // The search starts at 140 plus the process id modulo 200, so parallel tests tend to begin
        // apart: process 1234 starts at 174.
        if (QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n)) || QFile::exists(QString("/tmp/.X%1-lock").arg(n)))
            continue;
        xvfb_.start("Xvfb", {QString(":%1").arg(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        // A program that cannot be launched would fail for the other numbers too, so the search
        // ends here.
        if (!xvfb_.waitForStarted(5000))
            break;
        // The wait ends on the socket or on the server's exit. The socket may belong to a rival
        // that won the number, hence the second look at the state.
        ready_ = test_env::wait_until(
                     [&] {
                         return QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n)) || xvfb_.state() == QProcess::NotRunning;
                     },
                     10000)
                 && xvfb_.state() == QProcess::Running;
        // After a lost race the old process must have finished before the same QProcess can start
        // again with the next number.
        if (ready_)
            name_ = QString(":%1").arg(n);
        else
            xvfb_.waitForFinished(2000);
    }
    if (!ready_) {
        ADD_FAILURE() << "no private Xvfb could start";
        return;
    }
    qputenv("DISPLAY", name_.toUtf8());
}

PrivateDisplay::~PrivateDisplay()
{
    if (had_display_)
        qputenv("DISPLAY", old_display_);
    else
        qunsetenv("DISPLAY");
    if (xvfb_.state() != QProcess::NotRunning) {
        xvfb_.terminate();
        if (!xvfb_.waitForFinished(5000)) {
            xvfb_.kill();
            xvfb_.waitForFinished(5000);
        }
    }
}

Scene::Scene(const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Forces real X11 windows even if the test program itself runs on another Qt platform.
    env.insert("QT_QPA_PLATFORM", "xcb");
    process_.setProcessEnvironment(env);
    process_.start(QString(KORTAVO_BIN_DIR) + "/x11_scene", args);
    ready_ = test_env::wait_until(
        [this] {
            // Without an event loop, this wait is what moves the helper's output into the buffer.
            // peek leaves it there, so each round looks at the same first 64 bytes, where "pronto"
            // has to appear.
            process_.waitForReadyRead(50);
            return process_.peek(64).contains("pronto") || process_.state() == QProcess::NotRunning;
        },
        20000)
             && process_.state() == QProcess::Running;
    if (!ready_)
        ADD_FAILURE() << "x11_scene did not start: " << process_.readAllStandardError().toStdString();
}

Scene::~Scene()
{
    // The helper first gets its end of input and five seconds to leave by itself; only then is it
    // killed.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

Streams probe(const std::filesystem::path &file)
{
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "json", QString::fromStdString(file.string())});
    Streams s;
    // A missing ffprobe ends here too, since waitForFinished is false for a process that never
    // started.
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return s;
    const QJsonObject root = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    for (const QJsonValue &v : root.value("streams").toArray()) {
        const QJsonObject o = v.toObject();
        if (o.value("codec_type").toString() == "video") {
            s.width = o.value("width").toInt();
            s.height = o.value("height").toInt();
            s.video_codec = o.value("codec_name").toString();
            s.pixel_format = o.value("pix_fmt").toString();
            // ffprobe writes durations as JSON strings such as "2.000000", so they go through
            // toString; an absent one becomes 0.
            s.video_duration = o.value("duration").toString().toDouble();
        } else if (o.value("codec_type").toString() == "audio") {
            ++s.audio_streams;
            s.audio_codec = o.value("codec_name").toString();
            s.audio_channels = o.value("channels").toInt();
            s.audio_duration = o.value("duration").toString().toDouble();
        }
    }
    s.format_duration = root.value("format").toObject().value("duration").toString().toDouble();
    return s;
}

QImage frame_at(const std::filesystem::path &video, double seconds)
{
    // Written beside the video and overwritten by the next call: clip.mp4 gives clip_quadro.png.
    const std::filesystem::path png = video.parent_path() / (video.stem().string() + "_quadro.png");
    QProcess p;
    p.start("ffmpeg", {"-y", "-v", "error", "-ss", QString::number(seconds), "-i", QString::fromStdString(video.string()),
                       "-frames:v", "1", QString::fromStdString(png.string())});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    return QImage(QString::fromStdString(png.string())).convertToFormat(QImage::Format_RGB32);
}

int count_pixels(const QImage &image, const std::function<bool(const QColor &)> &match)
{
    // A null image has no rows and counts 0, so a test that expects no match should first check
    // that frame_at returned a frame.
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (match(image.pixelColor(x, y)))
                ++n;
    return n;
}

} // namespace screen_capture
