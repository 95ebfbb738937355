/*
 * Starts a program detached, then tells whether it still runs and can kill it. start() must come
 * first: it sets the process id, and on Windows a handle, on which running() and end() depend.
 * Before that, running() is false and end() does nothing.
 */
#include "new_program.h"

#include <QFile>
#include <QProcess>
#include <QThread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#endif

QString NewProgram::start(const QString& program, const QStringList& arguments,
                          const QString& working_dir) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(working_dir);
    // Nothing of this program's: it ends while the new one goes on.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached(&pid_))
        return process.errorString();
#ifdef Q_OS_WIN
    // Waiting on the handle needs SYNCHRONIZE, and TerminateProcess() needs PROCESS_TERMINATE.
    handle_ = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, DWORD(pid_));
    if (!handle_)
        return QStringLiteral("OpenProcess: error %1").arg(GetLastError());
#endif
    return {};
}

#ifdef Q_OS_WIN
NewProgram::~NewProgram() {
    if (handle_)
        CloseHandle(handle_);
}

bool NewProgram::running() const {
    // A zero timeout makes this a poll: a process handle is signalled once the process has ended.
    return handle_ && WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT;
}

void NewProgram::end() {
    if (!running())
        return;
    TerminateProcess(handle_, 1);
    // TerminateProcess() returns before the process is gone, hence the wait, of 10 seconds at
    // most.
    WaitForSingleObject(handle_, 10'000);
}
#else
NewProgram::~NewProgram() = default;

// Started detached, it is not this process's child: whoever reaps it, an ended one
// that waits for that is no longer running.
bool NewProgram::running() const {
    // Signal 0 sends nothing and just tests that the process exists; EPERM means it does, under
    // another user.
    if (pid_ <= 0 || (::kill(pid_t(pid_), 0) != 0 && errno != EPERM))
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid_));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The name in parentheses may itself hold ")" or spaces, so the last one counts: in "12 (a) b)
    // Z 1" the state is two characters after it.
    const qsizetype name_end = line.lastIndexOf(')');
    return name_end < 0 || line.mid(name_end + 2, 1) != "Z";
}

void NewProgram::end() {
    if (!running())
        return;
    ::kill(pid_t(pid_), SIGKILL);
    for (int waited = 0; running() && waited < 10'000; waited += 20)
        QThread::msleep(20);
}
#endif
