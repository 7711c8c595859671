// The yardstick for start-up: a Qt program that shows one empty 1180x720
// window, as small as a Qt Widgets program can be. With --texto the window
// also shows one line of text: what any Qt window with text pays before it
// appears (reading the font configuration, loading one font), reported beside
// the main figure as the floor under the main window's start.
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstring>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget w;
    w.resize(1180, 720);
    if (argc > 1 && std::strcmp(argv[1], "--texto") == 0)
        new QLabel("Ferramentas", &w);
    w.show();
    return QApplication::exec();
}
