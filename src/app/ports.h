#pragma once

#include "../common/proxy_login.h"
#include "../common/ui_port.h"

#include <QString>
#include <QUrl>
#include <optional>

class QMessageBox;
class QSystemTrayIcon;
class QWidget;

// Modal dialogs and the folder chooser, behind a seam so tests can answer them.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // `details`, if any, go where they scroll, so that the box fits the screen.
    virtual void show(MessageKind kind, const QString& title, const QString& text,
                      const QString& details = {}) = 0;
    // A yes/no question; true for yes. `details`, if any, go where they scroll.
    virtual bool ask(const QString& title, const QString& text, const QString& details = {}) = 0;
    // The chosen folder, or an empty text when the user cancels; the chooser opens
    // in `start` when it is given.
    virtual QString choose_folder(const QString& title, const QString& start = {}) = 0;
    // A number between `least` and `most`, starting at `value`; nothing when cancelled.
    virtual std::optional<double> ask_number(const QString& title, const QString& label,
                                             double value, double least, double most) = 0;
    // A user name and password; nothing when cancelled.
    virtual std::optional<proxy_login::Login> ask_login(const QString& title,
                                                        const QString& text) = 0;
};

// Opens an address in the system's web browser.
class Browser {
public:
    virtual ~Browser() = default;
    virtual void open(const QUrl& url) = 0;
};

// The window's taskbar button: a job's progress on it, and a flash when a job
// ends while the window is in the background.
class Taskbar {
public:
    enum class State { None, Normal, Paused, Error };
    virtual ~Taskbar() = default;
    virtual void set_state(State state) = 0;
    virtual void set_value(qint64 done, qint64 total) = 0;
    virtual void alert() = 0;
    // A message from the notification area, for a window the player minimised.
    virtual void notify(const QString& title, const QString& text) = 0;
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
    bool ask(const QString& title, const QString& text, const QString& details = {}) override;
    QString choose_folder(const QString& title, const QString& start = {}) override;
    std::optional<double> ask_number(const QString& title, const QString& label, double value,
                                     double least, double most) override;
    std::optional<proxy_login::Login> ask_login(const QString& title, const QString& text) override;

private:
    QWidget* parent_;
};

class QtBrowser final : public Browser {
public:
    void open(const QUrl& url) override;
};

// Windows' ITaskbarList3 for the progress; elsewhere only the alert, Qt's own.
class QtTaskbar final : public Taskbar {
public:
    explicit QtTaskbar(QWidget* window);
    ~QtTaskbar() override;
    void set_state(State state) override;
    void set_value(qint64 done, qint64 total) override;
    void alert() override;
    void notify(const QString& title, const QString& text) override;

private:
    QWidget* window_;
    QSystemTrayIcon* tray_ = nullptr; // made for the first message
    void* list_ = nullptr;            // ITaskbarList3, once the window has its handle
    bool tried_ = false;
    void* taskbar_list();
};
