/*
 * Gives each test a clean environment and the means to drive and judge its widgets. Once
 * install_listener has registered the listener, googletest calls it around every test: at the
 * start it swaps in a new temporary HOME, at the end it fails the test if the application stopped
 * an exception nobody had announced through expect_escaped_exceptions. That state lives in
 * file-level variables, which home() also reads. The picture checks reduce an area to its
 * commonest colour and measure other pixels against it.
 */
#include "support/test_env.h"

#include "app/application.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace test_env {

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
    // The old value is copied before setenv, which may overwrite the storage getenv points into.
    // The name is kept as a bare pointer, so it must outlive the object; a string literal does.
    if (const char *old = std::getenv(name))
        old_ = old;
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    // An empty old_ means the variable did not exist; one that was set to "" is put back as "".
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}

namespace {

std::unique_ptr<QTemporaryDir> current_home;
int stopped_at_start = 0;
bool escapes_expected = false;

// Gives every test its own empty HOME so no test can see another's settings,
// history or components, nor the real user's.
class FreshHome : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override
    {
        // Assigning the new folder destroys the previous test's, so a HOME outlives its own test
        // until the next one starts.
        current_home = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/kortavo-home-XXXXXX");
        ::setenv("HOME", current_home->path().toLocal8Bit().constData(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("TTS_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        ::unsetenv("XDG_DOCUMENTS_DIR");
        ::unsetenv("XDG_DOWNLOAD_DIR");
        ::unsetenv("XDG_VIDEOS_DIR");
        // The application's count runs on across tests, so only its change since this point
        // belongs to the current one.
        stopped_at_start = Application::exceptions_stopped();
        escapes_expected = false;
    }
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        // Events still queued run now, so that an exception in a late handler is charged to this
        // test before the counts are compared.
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

namespace {

double luminance(const QColor &c)
{
    // Turns a 0 to 255 sRGB channel into linear light: 0 gives 0 and 255 gives 1, so white has a
    // luminance of 1.
    auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double contrast_ratio(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter and the ratio
    // is at least 1: white with black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour most pixels of the area have.
QColor commonest(const QImage &image, const QRect &area)
{
    QHash<QRgb, int> counts;
    QRgb best = 0;
    int best_count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            // Alpha is forced to opaque so that pixels differing only in it count as one colour.
            const QRgb rgb = image.pixel(x, y) | 0xff000000u;
            const int n = ++counts[rgb];
            // On a tie, the colour that reached the count first stays.
            if (n > best_count) {
                best_count = n;
                best = rgb;
            }
        }
    return QColor::fromRgb(best);
}

} // namespace

int colour_distance(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

Readability readability(const QImage &shot, const QWidget *root, const QWidget *text)
{
    return readability(shot, root, text, text->rect());
}

Readability readability(const QImage &shot, const QWidget *root, const QWidget *widget, const QRect &part)
{
    Readability r;
    // From the widget's coordinates to those of `root`, then clipped to the picture: a 100 × 20
    // part at (0, 0) of a widget placed at (30, 40) is read from (30, 40). `root` must be an
    // ancestor of the widget, and `shot` a render of it at one pixel per unit.
    const QRect area = part.translated(widget->mapTo(root, QPoint(0, 0))).intersected(shot.rect());
    EXPECT_FALSE(area.isEmpty()) << "the text's widget is not in the picture";
    if (area.isEmpty())
        return r;
    r.background = commonest(shot, area);
    // In an area of a single colour no ratio exceeds the initial 1, so the text colour stays equal
    // to the background.
    r.text = r.background;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = QColor::fromRgb(shot.pixel(x, y));
            const double ratio = contrast_ratio(c, r.background);
            if (ratio > r.contrast) {
                r.contrast = ratio;
                r.text = c;
            }
        }
    return r;
}

QLabel *label_with_text(const QWidget *root, const QString &text)
{
    for (QLabel *label : root->findChildren<QLabel *>())
        if (label->text() == text)
            return label;
    return nullptr;
}

void expect_theme_pair(const QImage &dark, const QImage &light)
{
    // Equal sizes make every coordinate of the dark picture valid in the light one. The assertion
    // leaves only this function; the calling test goes on.
    ASSERT_EQ(dark.size(), light.size());
    qint64 differing = 0;
    for (int y = 0; y < dark.height(); ++y)
        for (int x = 0; x < dark.width(); ++x)
            differing += (dark.pixel(x, y) | 0xff000000u) != (light.pixel(x, y) | 0xff000000u);
    EXPECT_GT(double(differing) / (qint64(dark.width()) * dark.height()), 0.5) << "the theme changed little of the picture";
    const QColor dark_bg = commonest(dark, dark.rect()), light_bg = commonest(light, light.rect());
    // Lightness runs from 0 to 255; the gap between the two limits rejects a mid-grey background
    // in either theme.
    EXPECT_LT(dark_bg.lightness(), 100) << dark_bg.name().toStdString();
    EXPECT_GT(light_bg.lightness(), 155) << light_bg.name().toStdString();
}

bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        // The condition gets one last look after the deadline, as the events just processed may
        // have fulfilled it. `done` is called repeatedly, so it must bear that.
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Keeps the loop from spinning when no events are waiting.
        QThread::msleep(2);
    }
    return true;
}

std::string unnamed_controls(const QWidget *root)
{
    QStringList unnamed;
    for (QWidget *w : root->findChildren<QWidget *>()) {
        // The line edit inside a spin box or an editable drop-down is theirs.
        const bool inner = qobject_cast<QAbstractSpinBox *>(w->parentWidget()) || qobject_cast<QComboBox *>(w->parentWidget());
        // A scroll bar is a QAbstractSlider too, but needs no name here.
        const bool control = qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w)
            || qobject_cast<QPlainTextEdit *>(w) || qobject_cast<QTextEdit *>(w) || qobject_cast<QAbstractSpinBox *>(w)
            || (qobject_cast<QAbstractSlider *>(w) && !qobject_cast<QScrollBar *>(w));
        // isHidden() is about the widget's own state, so a control on a page that is not showing
        // is still checked, which !isVisible() would skip.
        if (!control || inner || w->isHidden())
            continue;
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
        if (!face || face->text(QAccessible::Name).trimmed().isEmpty())
            unnamed << QString("%1 (%2)\n").arg(w->metaObject()->className(), w->toolTip());
    }
    return unnamed.join("").toStdString();
}

void on_next_modal(std::function<void(QWidget *)> act)
{
    // Without a parent, the timer polls until a modal window appears, then disposes of itself.
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget *w = QApplication::activeModalWidget()) {
            // Stopped before `act`, which may run an event loop of its own, where another tick
            // would act a second time. deleteLater is used because the timer is still emitting its
            // signal.
            timer->stop();
            timer->deleteLater();
            act(w);
        }
    });
    timer->start();
}

LockedFolder::LockedFolder(std::filesystem::path folder) : folder_(std::move(folder))
{
    std::filesystem::create_directories(folder_);
    // QProcess::execute returns a negative number when chattr cannot start or crashes, so that
    // also counts as not locked.
    locked_ = QProcess::execute("chattr", {"+i", QString::fromStdString(folder_.string())}) == 0;
}

LockedFolder::~LockedFolder()
{
    // While the attribute is set the folder cannot be deleted, so it must be cleared before the
    // test's HOME is removed.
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
    // A file that cannot be opened reads as an empty string, like an empty file.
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
