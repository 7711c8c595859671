// The yardstick for start-up: a Qt program that shows one empty 1180x720
// window, as small as a Qt Widgets program can be.
#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget w;
    w.resize(1180, 720);
    w.show();
    return QApplication::exec();
}
