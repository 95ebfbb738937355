// The launcher's window as main() builds it, or (with BARE_WINDOW) a bare Qt
// window with Chinese text; prints "idle" once the window is shown and the
// event loop has nothing left to do, then quits. Run by bench_startup.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#ifndef BARE_WINDOW
#include "app/tarrow.h"
#include "quiet_ports.h"
#endif

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget root;
#ifdef BARE_WINDOW
    auto* layout = new QVBoxLayout(&root);
    layout->addWidget(new QLabel(QStringLiteral("Tarrow (v1.1.0) 服务器MOD列表与状态")));
    root.resize(800, 700);
#else
    QuietDialogs dialogs;
    QuietBrowser browser;
    Tarrow tarrow(&root, dialogs, browser);
#endif
    root.show();
    QTimer::singleShot(0, [] {
        std::printf("idle\n");
        std::fflush(stdout);
        std::_Exit(0);
    });
    return app.exec();
}
