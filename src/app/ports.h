#pragma once

#include "../common/ui_port.h"

#include <QString>
#include <QUrl>

class QMessageBox;
class QWidget;

// Modal dialogs and the folder chooser, behind a seam so tests can answer them.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // `details`, if any, go where they scroll, so that the box fits the screen.
    virtual void show(MessageKind kind, const QString& title, const QString& text,
                      const QString& details = {}) = 0;
    // A yes/no question; true for yes.
    virtual bool ask(const QString& title, const QString& text) = 0;
    // The chosen folder, or an empty text when the user cancels.
    virtual QString choose_folder(const QString& title) = 0;
};

// Opens an address in the system's web browser.
class Browser {
public:
    virtual ~Browser() = default;
    virtual void open(const QUrl& url) = 0;
};

// The boxes that QtDialogs shows: modal, plain text, deleted when closed.
QMessageBox* message_box(QWidget* parent, MessageKind kind, const QString& title,
                         const QString& text, const QString& details = {});
QMessageBox* question_box(QWidget* parent, const QString& title, const QString& text);

class QtDialogs final : public Dialogs {
public:
    explicit QtDialogs(QWidget* parent) : parent_(parent) {}
    void show(MessageKind kind, const QString& title, const QString& text,
              const QString& details = {}) override;
    bool ask(const QString& title, const QString& text) override;
    QString choose_folder(const QString& title) override;

private:
    QWidget* parent_;
};

class QtBrowser final : public Browser {
public:
    void open(const QUrl& url) override;
};
