#include "support/test_env.h"

#include "app/application.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace test_env {

namespace {

std::unique_ptr<QTemporaryDir> current_home;
int stopped_at_start = 0;
bool escapes_expected = false;

// Gives every test its own empty HOME so no test can see another's settings,
// history or components, nor the real user's.
class FreshHome : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override
    {
        current_home = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/kortavo-home-XXXXXX");
        ::setenv("HOME", current_home->path().toLocal8Bit().constData(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        ::unsetenv("XDG_DOCUMENTS_DIR");
        ::unsetenv("XDG_DOWNLOAD_DIR");
        ::unsetenv("XDG_VIDEOS_DIR");
        stopped_at_start = Application::exceptions_stopped();
        escapes_expected = false;
    }
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        QCoreApplication::processEvents();
        if (!escapes_expected && Application::exceptions_stopped() != stopped_at_start)
            ADD_FAILURE() << "an exception escaped an event handler (the log above has it)";
    }
};

} // namespace

void expect_escaped_exceptions()
{
    escapes_expected = true;
}

std::filesystem::path home()
{
    return current_home ? std::filesystem::path(current_home->path().toStdString()) : std::filesystem::path();
}

QImage render_png(QWidget *widget, const QString &name)
{
    QApplication::processEvents();
    QImage image = widget->grab().toImage();
    QDir().mkpath(KORTAVO_TEST_RENDER_DIR);
    image.save(QString(KORTAVO_TEST_RENDER_DIR) + "/" + name + ".png");
    return image;
}

bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

LockedFolder::LockedFolder(std::filesystem::path folder) : folder_(std::move(folder))
{
    std::filesystem::create_directories(folder_);
    locked_ = QProcess::execute("chattr", {"+i", QString::fromStdString(folder_.string())}) == 0;
}

LockedFolder::~LockedFolder()
{
    if (locked_)
        QProcess::execute("chattr", {"-i", QString::fromStdString(folder_.string())});
}

void write_file(const std::filesystem::path &file, const std::string &bytes)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

std::string read_file(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void install_listener()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshHome);
}

} // namespace test_env
