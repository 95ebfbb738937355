#include "tarrow.h"

#include <QApplication>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget root;
    QtDialogs dialogs(&root);
    QtBrowser browser;
    Tarrow tarrow(&root, dialogs, browser);
    root.show();
    const int code = app.exec();
    // Closing the window ends the process at once: a check or a download still
    // running is abandoned, not waited for.
    std::fflush(stdout);
    std::_Exit(code);
}
