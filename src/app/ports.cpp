#include "ports.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

void QtDialogs::show(MessageKind kind, const QString& title, const QString& text) {
    switch (kind) {
    case MessageKind::Information:
        QMessageBox::information(parent_, title, text);
        break;
    case MessageKind::Warning:
        QMessageBox::warning(parent_, title, text);
        break;
    case MessageKind::Error:
        QMessageBox::critical(parent_, title, text);
        break;
    }
}

bool QtDialogs::ask(const QString& title, const QString& text) {
    return QMessageBox::question(parent_, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

QString QtDialogs::choose_folder(const QString& title) {
    return QFileDialog::getExistingDirectory(parent_, title);
}

void QtBrowser::open(const QUrl& url) {
    QDesktopServices::openUrl(url);
}
