#include "common/end_process.h"
#include "qt_translation.h"
#include "tarrow.h"

#include <QApplication>
#include <QNetworkProxyFactory>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    install_qt_translation(app);
    // Windows' proxy settings (PAC included), or http_proxy, https_proxy and no_proxy.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    QWidget root;
    QtDialogs dialogs(&root);
    QtBrowser browser;
    QtTaskbar taskbar(&root);
    TarrowConfig config;
    Tarrow tarrow(&root, dialogs, browser, std::move(config), &taskbar);
    // The new launcher has taken over: this one ends as when its window closes.
    QObject::connect(&tarrow, &Tarrow::replaced_by_update, &app, &QApplication::quit);
    root.show();
    const int code = app.exec();
    // A transfer is cancelled and a placement that has begun may finish, so that a
    // placed package has its record; a check still running is abandoned.
    tarrow.shut_down();
    end_process(code);
}
