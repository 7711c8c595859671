/*
 * Runs the kortavo-host program as a child process for a test. Construction creates an account
 * token through a separate short run of the same program, starts the server, and reads its stderr
 * until it names its port, so a finished object has a usable url(). All stderr gathers in log_,
 * which both the start-up and log() extend.
 */
#include "support/video_host.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <stdexcept>

QString video_host_program() { return QString(KORTAVO_BIN_DIR) + "/kortavo-host"; }

VideoHost::VideoHost(const std::filesystem::path &data_dir, const std::string &public_url) : data_dir_(data_dir)
{
    // Port 0 lets the system pick a free one, which start() then learns from the server's output.
    QStringList args{"serve", "--data", QString::fromStdString(data_dir.string()), "--listen", "127.0.0.1", "--port", "0"};
    if (!public_url.empty())
        args << "--public-url" << QString::fromStdString(public_url);
    start(args);
}

VideoHost::VideoHost(const std::filesystem::path &data_dir, const QStringList &serve_args) : data_dir_(data_dir)
{
    start(serve_args);
}

void VideoHost::start(const QStringList &args)
{
    token_ = create_token("teste");
    process_.start(video_host_program(), args);
    if (!process_.waitForStarted(10000))
        throw std::runtime_error("kortavo-host did not start");
    static const QRegularExpression listening(R"(ouvindo em 127\.0\.0\.1:(\d+))");
    QElapsedTimer timer;
    timer.start();
    while (port_ == 0) {
        // An exception here leaves the constructor, so ~VideoHost does not run; QProcess's own
        // destructor kills the child.
        if (timer.elapsed() > 15000 || process_.state() != QProcess::Running)
            throw std::runtime_error("kortavo-host gave no port: " + log_.toStdString());
        process_.waitForReadyRead(200);
        // Matching runs on the whole accumulated log, since the line may arrive split over two
        // reads.
        log_ += QString::fromUtf8(process_.readAllStandardError());
        if (const auto m = listening.match(log_); m.hasMatch())
            port_ = m.captured(1).toInt();
    }
}

VideoHost::~VideoHost()
{
    // stop() is also false when the server had already ended badly; kill() then has no effect.
    if (!stop()) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

bool VideoHost::stop()
{
    // Lets a test call stop() itself: the destructor's later call just reports the same result.
    if (process_.state() == QProcess::NotRunning)
        return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    process_.terminate();
    return process_.waitForFinished(5000) && process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
}

std::string VideoHost::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string VideoHost::create_token(const std::string &name) const
{
    QProcess p;
    p.start(video_host_program(), {"token", "create", QString::fromStdString(name), "--data",
                                   QString::fromStdString(data_dir_.string())});
    if (!p.waitForFinished(15000) || p.exitCode() != 0)
        throw std::runtime_error("token create failed: " + p.readAllStandardError().toStdString());
    return p.readAllStandardOutput().trimmed().toStdString();
}

QString VideoHost::log()
{
    // Gives output on its way up to 50 ms to arrive. Reading drains the process's buffer, so the
    // text is appended to log_.
    process_.waitForReadyRead(50);
    log_ += QString::fromUtf8(process_.readAllStandardError());
    return log_;
}
