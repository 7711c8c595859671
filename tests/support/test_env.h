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

// Writes bytes to a file, creating folders.
void write_file(const std::filesystem::path &file, const std::string &bytes);
std::string read_file(const std::filesystem::path &file);

} // namespace test_env
