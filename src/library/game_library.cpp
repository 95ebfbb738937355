#include "game_library.h"

#include "../catalogue/text.h"
#include "../common/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QStringEncoder>
#include <optional>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace game_library {
namespace {

QString join(const QString& base, std::initializer_list<const char*> parts) {
    if (base.isEmpty())
        return {};
    const QChar sep = QDir::separator();
    QString path = base;
    for (const char* part : parts) {
        if (!path.endsWith(sep) && !path.endsWith(u'/'))
            path += sep;
        path += QLatin1String(part);
#ifndef Q_OS_WIN
        // Windows matches these names without regard to case; a Proton or copied
        // install on Linux may hold "SCUM.exe" or "~mods". Take the name on disk.
        if (!QFileInfo::exists(path)) {
            const QFileInfo missing(path);
            const QStringList found = missing.dir().entryList(
                {missing.fileName()}, QDir::AllEntries | QDir::Hidden | QDir::System);
            if (found.size() == 1)
                path = missing.dir().filePath(found.front());
        }
#endif
    }
    return path;
}

} // namespace

QString mods_path(const QString& steam_path) {
    return join(steam_path, {"common", "SCUM", "SCUM", "Content", "Paks", MODS_FOLDER_NAME});
}

QString store_path(const QString& steam_path) {
    // A mods folder that is a link to another place (a junction to another drive)
    // has its store beside its target: links and renames work within one volume only.
    const QFileInfo mods(mods_path(steam_path));
    const QString target = mods.canonicalFilePath();
    const QString parent = QFileInfo(mods.absolutePath()).canonicalFilePath();
    if (!target.isEmpty() && !parent.isEmpty() && QFileInfo(target).absolutePath() != parent)
        return QDir(QFileInfo(target).absolutePath()).filePath(QLatin1String(STORE_FOLDER_NAME));
    return join(steam_path, {"common", "SCUM", STORE_FOLDER_NAME});
}

QString game_exe_path(const QString& steam_path) {
    return join(steam_path, {"common", "SCUM", "SCUM", "Binaries", "Win64", GAME_EXE_NAME});
}

bool has_game_folder(const QString& steam_path) {
    return QFileInfo::exists(join(steam_path, {"common", "SCUM"}));
}

namespace {

std::optional<QString> decode(const QByteArray& bytes, QStringConverter::Encoding encoding) {
#ifdef Q_OS_WIN
    // Qt's decoder for the ANSI code page replaces bad bytes without a word.
    if (encoding == QStringConverter::System) {
        if (bytes.isEmpty())
            return QString();
        const int size = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.constData(),
                                             int(bytes.size()), nullptr, 0);
        if (size <= 0)
            return std::nullopt;
        QString text(size, Qt::Uninitialized);
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.constData(), int(bytes.size()),
                            reinterpret_cast<wchar_t*>(text.data()), size);
        return text;
    }
#endif
    QStringDecoder decoder(encoding);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

QString load_settings(const QString& settings_file) {
    QFile file(settings_file);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const std::optional<QString> text = decode(file.readAll(), QStringConverter::System);
    return text ? strip_blanks(*text) : QString();
}

void save_settings(const QString& settings_file, const QString& steam_path,
                   QStringConverter::Encoding encoding) {
    const QByteArray bytes = QStringEncoder(encoding)(steam_path);
    // The encoder puts "?" where a character has no code, without saying so (the
    // ANSI code pages on Windows): write only what reads back as the path.
    if (decode(bytes, encoding) != steam_path)
        return;
    write_file_atomically(settings_file, bytes);
}

QString start_detached(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (process.startDetached())
        return {};
    return process.errorString();
}

LaunchCommand launch_command(const QString& game_exe) {
#ifndef Q_OS_WIN
    // The game is a Windows program: off Windows, Steam starts it through Proton.
    QFile file(game_exe);
    if (file.open(QIODevice::ReadOnly) && file.read(2) == "MZ") {
        const QString steam = QStandardPaths::findExecutable(QStringLiteral("steam"));
        if (steam.isEmpty())
            return {
                {}, {}, QStringLiteral("找不到 Steam (steam)，无法在此系统上启动 Windows 版游戏")};
        return {steam,
                {QStringLiteral("-applaunch"), QString::fromLatin1(SCUM_STEAM_APP_ID),
                 QStringLiteral("-fileopenlog")},
                {}};
    }
#endif
    return {game_exe, {QStringLiteral("-fileopenlog")}, {}};
}

} // namespace game_library
