// The launcher's window as main() builds it, or (with BARE_WINDOW) a bare Qt
// window with Chinese text; prints "idle" once the window has painted its
// first frame and the event loop has nothing left to do, then quits.
// Run by bench_startup.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#ifndef BARE_WINDOW
#include "app/tarrow.h"
#include "quiet_ports.h"
#endif

namespace {
// The window's own paint event comes first in a frame; the zero timer then
// fires once the children have painted too and the posted events are done.
struct FirstFrame : QObject {
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen) {
            seen = true;
            QTimer::singleShot(0, [] {
                std::printf("idle\n");
                std::fflush(stdout);
                std::_Exit(0);
            });
        }
        return false;
    }
    bool seen = false;
};
} // namespace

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
    FirstFrame first_frame;
    root.installEventFilter(&first_frame);
    root.show();
    return app.exec();
}
