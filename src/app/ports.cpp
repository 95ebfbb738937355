#include "ports.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

QMessageBox* message_box(QWidget* parent, MessageKind kind, const QString& title,
                         const QString& text, const QString& details) {
    static constexpr QMessageBox::Icon icons[] = {QMessageBox::Information, QMessageBox::Warning,
                                                  QMessageBox::Critical};
    auto* box = new QMessageBox(icons[int(kind)], title, {}, QMessageBox::Ok, parent);
    // Names, versions, reasons and paths come from outside: never markup or links.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    if (!details.isEmpty()) // plain text, in a box of its own that scrolls
        box->setDetailedText(details);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

void QtDialogs::show(MessageKind kind, const QString& title, const QString& text,
                     const QString& details) {
    message_box(parent_, kind, title, text, details)->exec();
}

QMessageBox* question_box(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox* box = message_box(parent, MessageKind::Information, title, text);
    box->setIcon(QMessageBox::Question);
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    return box;
}

bool QtDialogs::ask(const QString& title, const QString& text) {
    return question_box(parent_, title, text)->exec() == QMessageBox::Yes;
}

QString QtDialogs::choose_folder(const QString& title) {
    return QFileDialog::getExistingDirectory(parent_, title);
}

void QtBrowser::open(const QUrl& url) {
    QDesktopServices::openUrl(url);
}
