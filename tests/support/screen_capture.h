#pragma once

#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>

// A real X display for the screen-recording tests. ctest runs tests in
// parallel and a window one test puts on a shared display would show up in
// another's recording, so each test gets a private Xvfb (1280 × 800):
// PrivateDisplay starts it and points DISPLAY at it (which FFmpeg, the
// command line and x11_scene inherit) for its lifetime. Scene puts coloured
// windows (and the recorder's red frame) on it through the x11_scene helper;
// probe and frame_at read back what FFmpeg recorded.
namespace screen_capture {

// Whether Xvfb is installed.
bool xvfb_available();

class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay &) = delete;
    PrivateDisplay &operator=(const PrivateDisplay &) = delete;
    bool ready() const { return ready_; }
    QString name() const { return name_; }

private:
    QProcess xvfb_;
    QString name_;
    QByteArray old_display_;
    bool had_display_ = false;
    bool ready_ = false;
};

class Scene {
public:
    // x11_scene's arguments: "--window", "X,Y,W,H,#RRGGBB", "--border", "X,Y,W,H".
    explicit Scene(const QStringList &args);
    ~Scene();
    Scene(const Scene &) = delete;
    Scene &operator=(const Scene &) = delete;
    // True once every window is on the display.
    bool ready() const { return ready_; }

private:
    QProcess process_;
    bool ready_ = false;
};

struct Streams {
    int width = 0;
    int height = 0;
    QString video_codec;
    QString pixel_format;
    double video_duration = 0;
    int audio_streams = 0;
    QString audio_codec;
    int audio_channels = 0;
    double audio_duration = 0;
    double format_duration = 0;
};
// ffprobe's account of a file's streams (all zero when it cannot read it).
Streams probe(const std::filesystem::path &file);

// The video frame at a time, decoded to RGB.
QImage frame_at(const std::filesystem::path &video, double seconds);

// Pixels of an image for which `match` holds.
int count_pixels(const QImage &image, const std::function<bool(const QColor &)> &match);

} // namespace screen_capture

// Skips the running test without Xvfb; otherwise `var` is a private display.
#define REQUIRE_PRIVATE_DISPLAY(var)                                                                                   \
    if (!screen_capture::xvfb_available())                                                                             \
        GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh)";                                             \
    screen_capture::PrivateDisplay var;                                                                                \
    ASSERT_TRUE(var.ready())
