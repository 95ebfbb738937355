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
        QFile cmdline(proc.filePath(pid + QStringLiteral("/cmdline")));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& argument : cmdline.read(64 * 1024).split('\0'))
            if (argument.startsWith('/') &&
                QFileInfo(QString::fromLocal8Bit(argument)).canonicalFilePath() == wanted)
                return true;
    }
    return false;
}
#endif

} // namespace game_library
