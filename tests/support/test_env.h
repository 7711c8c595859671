#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QWidget;

namespace test_env {

// The temporary HOME of the running test (a fresh folder for every test).
std::filesystem::path home();

// Sets an environment variable (or unsets it, for a null value) and puts back
// what it was when it goes out of scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    std::optional<std::string> old_;
};

// Renders a widget offscreen to <build>/renders/<name>.png and returns the image.
QImage render_png(QWidget *widget, const QString &name);

// How a piece of text reads in a render of `root`: the colour most of the
// `text` widget's area has (what is behind the text), the pixel that stands
// out most from it (the text itself) and their contrast ratio, as WCAG counts
// it (1: invisible, 21: black on white; 4.5 reads comfortably).
struct Readability {
    QColor background;
    QColor text;
    double contrast = 1;
};
Readability readability(const QImage &shot, const QWidget *root, const QWidget *text);
// The same for the part `area` (in `widget`'s coordinates) of a widget that draws its own text.
Readability readability(const QImage &shot, const QWidget *root, const QWidget *widget, const QRect &area);

// How far apart two colours are: the sum of their channels' differences
// (0 to 765).
int colour_distance(const QColor &a, const QColor &b);

// The first label under `root` showing exactly `text` (null when none).
QLabel *label_with_text(const QWidget *root, const QString &text);

// Checks a pair of renders of one screen, dark then light: the theme changed
// most of the picture, and each background follows its theme.
void expect_theme_pair(const QImage &dark, const QImage &light);

// Processes events until `done` holds or the time-out (ms) passes; returns done().
bool wait_until(const std::function<bool()> &done, int timeout_ms = 10000);

// The controls under `root` that a screen reader could only call by their
// kind ("button", "edit", "slider"): buttons, text fields and boxes, sliders
// and spin boxes with no text, no accessible name and no caption label made
// their buddy (a tooltip is not read as a name, nor a label that merely sits
// beside them; a drop-down is named by its choice). Those in a part of the screen hidden for now count; one hidden
// itself (a button that only lends its look to painted ones, say) does not.
// Each as its class and tooltip, one per line, for a failure message.
std::string unnamed_controls(const QWidget *root);

// Runs `act` on the next modal window (a message box, a dialog) once it is up,
// from the event loop that window runs.
void on_next_modal(std::function<void(QWidget *)> act);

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
