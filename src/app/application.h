#pragma once

#include <QApplication>

// The program's QApplication. Qt does not let an exception pass through its
// event dispatch (it would end the program), so notify() is the one place
// that stops any exception a handler lets escape: the failure goes to the log
// (standard error, log.txt without a console) and the user reads "Erro: …" in
// the status bar; the program goes on.
class Application : public QApplication {
public:
    Application(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;

    // How many exceptions notify() has stopped so far (tests check it).
    static int exceptions_stopped();
};
