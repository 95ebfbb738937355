#include "game_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>
#endif

namespace game_library {

#ifdef Q_OS_WIN
bool game_running(const QString& game_exe) {
    const QString wanted = QDir::toNativeSeparators(QFileInfo(game_exe).absoluteFilePath());
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry)) {
        // The short name first: opening every process costs more.
        if (QString::fromWCharArray(entry.szExeFile)
                .compare(QFileInfo(game_exe).fileName(), Qt::CaseInsensitive) != 0)
            continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        wchar_t path[32768];
        DWORD size = DWORD(std::size(path));
        if (QueryFullProcessImageNameW(process, 0, path, &size))
            found =
                QString::fromWCharArray(path, int(size)).compare(wanted, Qt::CaseInsensitive) == 0;
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}
#else
namespace {
// A Windows path as Wine or Proton runs it ("Z:\…\SCUM.exe"), as the Linux path of
// the process's prefix: its drives are the links in "dosdevices".
QString unix_path_of(const QString& windows_path, const QString& pid) {
    QString prefix;
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (environ.open(QIODevice::ReadOnly))
        for (const QByteArray& variable : environ.read(256 * 1024).split('\0'))
            if (variable.startsWith("WINEPREFIX="))
                prefix = QString::fromLocal8Bit(variable.mid(11));
    if (prefix.isEmpty())
        prefix = QDir::homePath() + QStringLiteral("/.wine");
    const QString drive = windows_path.left(2).toLower();
    QString root = QFileInfo(prefix + QStringLiteral("/dosdevices/") + drive).canonicalFilePath();
    if (root.isEmpty() && drive == u"z:") // Wine's default: the whole file system
        root = QStringLiteral("/");
    if (root.isEmpty())
        return {};
    QString rest = windows_path.mid(2);
    rest.replace(u'\\', u'/');
    return root + u'/' + rest;
}
} // namespace

bool game_running(const QString& game_exe) {
    const QString wanted = QFileInfo(game_exe).canonicalFilePath();
    if (wanted.isEmpty())
        return false;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!pid.front().isDigit())
            continue;
        // Another user's process may not be readable: it is not this player's game.
        if (QFileInfo(proc.filePath(pid + QStringLiteral("/exe"))).canonicalFilePath() == wanted)
            return true;
        // Under Wine or Proton the image is Wine's: the program is the process's
        // first argument, never one it merely names (`tail -f …/SCUM.exe`).
        QFile cmdline(proc.filePath(pid + QStringLiteral("/cmdline")));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QString program = QString::fromLocal8Bit(cmdline.read(32 * 1024).split('\0').front());
        const bool windows = program.size() > 2 && program[0].isLetter() && program[1] == u':';
        if (!windows && !program.startsWith(u'/'))
            continue;
        if (!windows) {
            if (QFileInfo(program).canonicalFilePath() == wanted)
                return true;
            continue;
        }
        // Wine finds files whatever their letter case.
        const QString path = unix_path_of(program, pid);
        const QString found = QFileInfo(path).canonicalFilePath();
        if (!path.isEmpty() && (found.isEmpty() ? QDir::cleanPath(path) : found)
                                       .compare(wanted, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}
#endif

} // namespace game_library
