/*
 * Writes, flushes and renames files, reporting a failure as text and success as an empty string. A
 * file built in steps becomes durable in a fixed order: sync_to_disk() on it, replace_file() onto
 * its final name, then sync_folder() on the folder. Each system has its own branch for the last
 * two and for long_path(), through which native_path() and file_stamp() reach a file.
 */
#include "files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

QString write_file_atomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    // Unbuffered, so that a short write (a full disk) shows here: a buffered
    // QSaveFile can commit a truncated file without noticing.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file.errorString();
    for (qsizetype done = 0; done < bytes.size();) {
        const qint64 n = file.write(bytes.constData() + done, bytes.size() - done);
        // Zero counts as a failure too, or the loop might never end. Returning before commit()
        // discards the temporary file and leaves the old one.
        if (n <= 0)
            return file.errorString();
        done += n;
    }
    if (!file.commit())
        return file.errorString();
    return {};
}

QString sync_to_disk(const QString& path) {
    QFile file(path);
    // FlushFileBuffers needs a handle with write access; ExistingOnly makes a missing file an
    // error instead of creating an empty one.
    if (!file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        return file.errorString();
#ifdef Q_OS_WIN
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()))))
        return QStringLiteral("FlushFileBuffers: error %1").arg(GetLastError());
#else
    if (::fdatasync(file.handle()) != 0) // the data and its size; timestamps may wait
        return QString::fromLocal8Bit(std::strerror(errno));
#endif
    return {};
}

#ifdef Q_OS_WIN
namespace {
QString system_message(DWORD code) {
    wchar_t* text = nullptr;
    // The system allocates the text and stores its address in `text`, hence the cast and the
    // LocalFree below, which accepts null.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString message = length ? QString::fromWCharArray(text, int(length)).trimmed() : QString();
    LocalFree(text);
    return message.isEmpty() ? QStringLiteral("error %1").arg(code) : message;
}
} // namespace

QString long_path(const QString& path) {
    const QString absolute =
        QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    if (absolute.startsWith(QLatin1String("\\\\?\\")))
        return absolute;
    // mid(2) drops the two leading backslashes: \\server\mods becomes \\?\UNC\server\mods.
    if (absolute.startsWith(QLatin1String("\\\\"))) // \\server\share
        return QStringLiteral("\\\\?\\UNC\\") + absolute.mid(2);
    return QStringLiteral("\\\\?\\") + absolute;
}

QString replace_file(const QString& from, const QString& to, bool* held_open) {
    // Through the system's own call: MinGW's std::filesystem reports most of its
    // failures (a file the game holds open) as "Input/output error".
    const QString source = long_path(from), target = long_path(to);
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails rather than turning into a copy
    // that could stop halfway.
    if (!MoveFileExW(reinterpret_cast<const wchar_t*>(source.utf16()),
                     reinterpret_cast<const wchar_t*>(target.utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        // A target open without delete sharing is refused as "access denied".
        if (held_open)
            *held_open = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                         code == ERROR_ACCESS_DENIED;
        return system_message(code);
    }
    return {};
}

QString sync_folder(const QString&) {
    return {};
}
#else
QString long_path(const QString& path) {
    return path;
}

// `held_open` stays untouched here, as it does on Windows after a success, so the caller must give
// it its starting value.
QString replace_file(const QString& from, const QString& to, bool*) {
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return {};
}

QString sync_folder(const QString& path) {
    const int folder = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY);
    if (folder < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const bool synced = ::fsync(folder) == 0;
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(folder);
    return synced ? QString() : QString::fromLocal8Bit(std::strerror(error));
}
#endif

std::filesystem::path native_path(const QString& name) {
    const QString path = long_path(name); // a mods folder deep in a library passes 260 on Windows
    return std::filesystem::path(reinterpret_cast<const char16_t*>(path.utf16()),
                                 reinterpret_cast<const char16_t*>(path.utf16() + path.size()));
}

// The error_code overloads turn a missing file into nullopt instead of an exception. The tick
// count is for comparing stamps, not for reading as a date.
std::optional<FileStamp> file_stamp(const QString& path) {
    std::error_code error;
    const std::filesystem::path file = native_path(path);
    const auto size = std::filesystem::file_size(file, error);
    if (error)
        return std::nullopt;
    const auto modified = std::filesystem::last_write_time(file, error);
    if (error)
        return std::nullopt;
    return FileStamp{qint64(size), qint64(modified.time_since_epoch().count())};
}
