#pragma once

#include <QImage>
#include <QString>

#include <filesystem>
#include <functional>

class QWidget;

namespace test_env {

// The temporary HOME of the running test (a fresh folder for every test).
std::filesystem::path home();

// Renders a widget offscreen to <build>/renders/<name>.png and returns the image.
QImage render_png(QWidget *widget, const QString &name);

// Processes events until `done` holds or the time-out (ms) passes; returns done().
bool wait_until(const std::function<bool()> &done, int timeout_ms = 10000);

// The running test means to let exceptions escape event handlers (it tests the
// application's safety net). Otherwise a test during which the net stopped one
// fails: the net would hide the fault from the test.
void expect_escaped_exceptions();

// Makes a folder unwritable for its lifetime, even for root, who ignores
// permission bits (the immutable attribute, chattr +i). locked() is false
// where the filesystem cannot do it; the test then skips.
class LockedFolder {
public:
    explicit LockedFolder(std::filesystem::path folder);
    ~LockedFolder();
    LockedFolder(const LockedFolder &) = delete;
    LockedFolder &operator=(const LockedFolder &) = delete;
    bool locked() const { return locked_; }

private:
    std::filesystem::path folder_;
    bool locked_ = false;
};

// Writes bytes to a file, creating folders.
void write_file(const std::filesystem::path &file, const std::string &bytes);
std::string read_file(const std::filesystem::path &file);

} // namespace test_env
