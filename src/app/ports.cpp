/*
 * Answers the window's requests for dialogs, web pages and taskbar signals with Qt, and with COM
 * on Windows. Each dialog call blocks in a nested event loop until the user answers, then returns
 * the answer by value. Message and question boxes are both built by message_box(), so its text
 * rules hold for both. The taskbar object and the tray icon are made at first use and kept for
 * later calls.
 */
#include "ports.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QWidget>
#ifdef Q_OS_WIN
#include <shobjidl.h>
#include <windows.h>
#endif

QMessageBox* message_box(QWidget* parent, MessageKind kind, const QString& title,
                         const QString& text, const QString& details) {
    static constexpr QMessageBox::Icon icons[] = {QMessageBox::Information, QMessageBox::Warning,
                                                  QMessageBox::Critical};
    // The kind's number indexes the table above, so the table must keep MessageKind's order. The
    // text is left empty here because the format has to be set before it.
    auto* box = new QMessageBox(icons[int(kind)], title, {}, QMessageBox::Ok, parent);
    // Names, versions, reasons and paths come from outside: never markup or links.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    if (!details.isEmpty()) // plain text, in a box of its own that scrolls
        box->setDetailedText(details);
    // exec() deletes the box before it returns, so a caller may use its return value but not the
    // pointer afterwards. A box that is never run is left to its parent.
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

bool QtDialogs::ask(const QString& title, const QString& text, const QString& details) {
    QMessageBox* box = question_box(parent_, title, text);
    if (!details.isEmpty())
        box->setDetailedText(details);
    // Escape and the close button count as No, the only button with a rejecting role, so they give
    // false.
    return box->exec() == QMessageBox::Yes;
}

QString QtDialogs::choose_folder(const QString& title, const QString& start) {
    return QFileDialog::getExistingDirectory(parent_, title, start);
}

std::optional<double> QtDialogs::ask_number(const QString& title, const QString& label,
                                            double value, double least, double most) {
    // A cancelled getDouble() returns the starting value, which looks like a real answer; only
    // this flag tells them apart.
    bool ok = false;
    const double number =
        QInputDialog::getDouble(parent_, title, label, value, least, most, 1, &ok);
    return ok ? std::optional<double>(number) : std::nullopt;
}

std::optional<proxy_login::Login> QtDialogs::ask_login(const QString& title, const QString& text) {
    // On the stack, unlike the message boxes: the rows added to its layout become its children and
    // go with it on either return.
    QDialog dialog(parent_);
    dialog.setWindowTitle(title);
    auto* layout = new QFormLayout(&dialog);
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText); // names a proxy from the system's settings
    label->setWordWrap(true);
    layout->addRow(label);
    auto* user = new QLineEdit;
    auto* password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    layout->addRow(QStringLiteral("用户名"), user);
    layout->addRow(QStringLiteral("密码"), password);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addRow(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    // The texts are copied out while the fields still exist. OK with both fields empty still gives
    // a Login, which differs from the empty optional of a cancel.
    return proxy_login::Login{user->text(), password->text()};
}

void QtBrowser::open(const QUrl& url) {
    QDesktopServices::openUrl(url);
}

QtTaskbar::QtTaskbar(QWidget* window) : window_(window) {}

#ifdef Q_OS_WIN
// Creates the COM object on the first call and returns the same pointer afterwards, or null if
// creation failed. Callers must check for null.
void* QtTaskbar::taskbar_list() {
    if (tried_)
        return list_;
    // Set before the attempt, so that a failure is remembered too and later progress updates don't
    // try again.
    tried_ = true;
    ITaskbarList3* list = nullptr;
    // Qt has initialised COM on the window's thread.
    if (SUCCEEDED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ITaskbarList3, reinterpret_cast<void**>(&list)))) {
        // The interface requires HrInit() before its other methods; an object that fails it is
        // released here and never stored.
        if (SUCCEEDED(list->HrInit()))
            list_ = list;
        else
            list->Release();
    }
    return list_;
}

QtTaskbar::~QtTaskbar() {
    // Gives back the one reference that CoCreateInstance handed out.
    if (list_)
        static_cast<ITaskbarList3*>(list_)->Release();
}

void QtTaskbar::set_state(State state) {
    // Indexed by State, so the order must match the enum: Paused is 2 and picks TBPF_PAUSED.
    static constexpr TBPFLAG flags[] = {TBPF_NOPROGRESS, TBPF_NORMAL, TBPF_PAUSED, TBPF_ERROR};
    if (auto* list = static_cast<ITaskbarList3*>(taskbar_list()))
        list->SetProgressState(reinterpret_cast<HWND>(window_->winId()), flags[int(state)]);
}

void QtTaskbar::set_value(qint64 done, qint64 total) {
    // Neither number may be negative: as a ULONGLONG, -1 would become 2^64 - 1.
    if (auto* list = static_cast<ITaskbarList3*>(taskbar_list()))
        list->SetProgressValue(reinterpret_cast<HWND>(window_->winId()), ULONGLONG(done),
                               ULONGLONG(total));
}
#else
// Without the Windows interface, progress calls do nothing, so callers need no platform check.
void* QtTaskbar::taskbar_list() {
    return nullptr;
}
QtTaskbar::~QtTaskbar() = default;
void QtTaskbar::set_state(State) {}
void QtTaskbar::set_value(qint64, qint64) {}
#endif

void QtTaskbar::alert() {
    // Qt ignores this while the window is active; otherwise the signal lasts until it becomes
    // active.
    QApplication::alert(window_);
}

void QtTaskbar::notify(const QString& title, const QString& text) {
    // Where the desktop can't show messages, the text is dropped and no icon is made.
    if (!QSystemTrayIcon::isSystemTrayAvailable() || !QSystemTrayIcon::supportsMessages())
        return;
    if (!tray_) {
        // The window owns the icon. The handler below captures both pointers by value and not this
        // object, since it runs long after this call has returned.
        tray_ = new QSystemTrayIcon(window_->windowIcon(), window_);
        tray_->setToolTip(window_->windowTitle());
        // A click on the icon or the message brings the window back.
        const auto show = [window = window_, tray = tray_] {
            tray->hide();
            window->showNormal();
            window->activateWindow();
        };
        QObject::connect(tray_, &QSystemTrayIcon::activated, window_, show);
        QObject::connect(tray_, &QSystemTrayIcon::messageClicked, window_, show);
    }
    // Needed for every message, not just the first: a click hides the icon, and Qt shows no
    // message for a hidden one.
    tray_->show();
    tray_->showMessage(title, text, QSystemTrayIcon::Information);
}
