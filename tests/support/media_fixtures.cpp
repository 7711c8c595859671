/*
 * Makes audio and video files by running ffmpeg and espeak-ng, and reads measurements back from
 * what FFmpeg prints on stderr. The video and tone makers only build arguments for ffmpeg(), which
 * creates the folder, runs the program and records a test failure if it fails. Other helpers look
 * at running processes and folder contents, and ScopedTmpDir changes TMPDIR for a while.
 */
#include "support/media_fixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace media_fixtures {

namespace {

QString q(const std::filesystem::path &p)
{
    return QString::fromStdString(p.string());
}

bool run(const QString &program, const QStringList &args, QString *err_out = nullptr)
{
    QProcess p;
    p.start(program, args);
    // Also false when the program could not be started, so a missing tool fails the test here.
    if (!p.waitForFinished(300000)) {
        ADD_FAILURE() << program.toStdString() << " did not finish";
        p.kill();
        p.waitForFinished();
        return false;
    }
    const QString err = QString::fromUtf8(p.readAllStandardError());
    if (err_out)
        *err_out = err;
    // A non-zero exit is only returned, not recorded as a failure; the caller decides, and
    // report() depends on that.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

bool ffmpeg(const QStringList &args, const std::filesystem::path &out)
{
    std::filesystem::create_directories(out.parent_path());
    QString err;
    // The output comes last because FFmpeg applies options to the file named after them.
    if (!run("ffmpeg", QStringList{"-y", "-v", "error"} + args + QStringList{q(out)}, &err)) {
        ADD_FAILURE() << "ffmpeg failed making " << out << ": " << err.toStdString();
        return false;
    }
    return true;
}

bool tone(const std::filesystem::path &out, double seconds, int frequency)
{
    return ffmpeg({"-f", "lavfi", "-i", QString("sine=f=%1:d=%2").arg(frequency).arg(seconds)}, out);
}

bool speech(const std::filesystem::path &out, const QString &text)
{
    std::filesystem::create_directories(out.parent_path());
    QString err;
    if (!run("espeak-ng", {"-v", "pt-br", text, "-w", q(out)}, &err)) {
        ADD_FAILURE() << "espeak-ng failed: " << err.toStdString();
        return false;
    }
    return true;
}

bool silent_video(const std::filesystem::path &out, double seconds, int width, int height)
{
    return ffmpeg({"-f", "lavfi", "-i", QString("testsrc=size=%1x%2:rate=10:duration=%3").arg(width).arg(height).arg(seconds),
                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
                  out);
}

bool clock_video(const std::filesystem::path &out, double seconds, int width, int height, int fps)
{
    // T is the frame's time in seconds, so a frame at 10 s has luma 36. Eight bits end at 255,
    // reached at 119.5 s, so a longer clip no longer tells the time. The -g option allows up to
    // ten seconds between key frames, 250 frames at 25 fps, so most frames can only be reached by
    // decoding from an earlier one.
    return ffmpeg({"-f", "lavfi", "-i",
                   QString("nullsrc=size=%1x%2:rate=%3:duration=%4,geq=lum='16+2*T':cb=128:cr=128,format=yuv420p")
                       .arg(width)
                       .arg(height)
                       .arg(fps)
                       .arg(seconds),
                   "-c:v", "libx264", "-preset", "ultrafast", "-g", QString::number(fps * 10)},
                  out);
}

bool video_with_tone(const std::filesystem::path &out, double seconds)
{
    return ffmpeg({"-f", "lavfi", "-i", QString("testsrc=size=160x90:rate=10:duration=%1").arg(seconds), "-f", "lavfi",
                   "-i", QString("sine=f=440:d=%1").arg(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
                  out);
}

QString report(const std::filesystem::path &file)
{
    QString err;
    // FFmpeg exits with an error when no output is named, but it has printed the report by then,
    // so the result is ignored.
    run("ffmpeg", {"-hide_banner", "-i", q(file)}, &err);
    return err;
}

std::optional<double> mean_volume(const std::filesystem::path &file)
{
    QProcess p;
    // The null output decodes the whole file and writes nothing; the filter prints its figures on
    // stderr.
    p.start("ffmpeg", {"-hide_banner", "-i", q(file), "-af", "volumedetect", "-f", "null", "-"});
    p.waitForFinished(120000);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // A line with "mean_volume: -21.1 dB" gives -21.1. No such line, as with a file that has no
    // audio, gives nullopt.
    const auto m = QRegularExpression(R"(mean_volume:\s*(-?[\d.]+) dB)").match(err);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toDouble();
}

QStringList processes_with(const QString &needle)
{
    QStringList found;
    // The scan includes the test program itself, so needle must not occur in its own command line.
    // The result holds pids as text.
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        pid.toInt(&numeric);
        if (!numeric)
            continue;
        QFile f("/proc/" + pid + "/cmdline");
        if (!f.open(QIODevice::ReadOnly))
            continue;
        QByteArray cmd = f.readAll();
        cmd.replace('\0', ' ');
        // A zombie has an empty command line; it is no longer running.
        if (QString::fromUtf8(cmd).contains(needle))
            found << pid;
    }
    return found;
}

QStringList entries(const std::filesystem::path &dir)
{
    // Hidden entries are included so that leftover dot files show up too.
    return QDir(q(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

ScopedTmpDir::ScopedTmpDir(const std::filesystem::path &dir) : dir_(dir)
{
    std::filesystem::create_directories(dir);
    // The value is copied before setenv, which may invalidate the pointer from getenv. An unset
    // variable leaves old_ empty, so the destructor can tell it from one set to an empty text.
    if (const char *v = std::getenv("TMPDIR"))
        old_ = v;
    ::setenv("TMPDIR", dir.c_str(), 1);
}

// Puts back what the constructor found, so overlapping objects must end in reverse order, as
// nested scopes do.
ScopedTmpDir::~ScopedTmpDir()
{
    if (old_)
        ::setenv("TMPDIR", old_->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

} // namespace media_fixtures
