// A scene on a real X display for the screen-recording tests: plain coloured
// windows at exact places and, optionally, the recorder's red frame around a
// region. Prints "pronto" once everything is mapped, and runs until its
// stdin closes.
//   x11_scene [--window X,Y,W,H,#RRGGBB]... [--border X,Y,W,H]
#include "ui/region_border.h"

#include <QApplication>
#include <QColor>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

class Plain : public QWidget {
public:
    explicit Plain(QColor colour)
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint), colour_(colour)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), colour_); }

private:
    QColor colour_;
};

QList<int> numbers(const QString &text, int count)
{
    QList<int> out;
    for (const QString &part : text.split(',').mid(0, count))
        out << part.toInt();
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    std::vector<std::unique_ptr<Plain>> windows;
    std::unique_ptr<RegionBorder> border;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--window") {
            const QList<int> n = numbers(args[i + 1], 4);
            windows.push_back(std::make_unique<Plain>(QColor(args[i + 1].section(',', 4))));
            windows.back()->setGeometry(n[0], n[1], n[2], n[3]);
            windows.back()->show();
        } else if (args[i] == "--border") {
            const QList<int> n = numbers(args[i + 1], 4);
            border = std::make_unique<RegionBorder>(screen_recorder::Region{n[0], n[1], n[2], n[3]});
        }
    }
    // Painted and flushed to the server before the test starts recording.
    QTimer::singleShot(300, [] {
        QGuiApplication::sync();
        std::puts("pronto");
        std::fflush(stdout);
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[64];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0)
            app.quit();
    });
    return app.exec();
}
