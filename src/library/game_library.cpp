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

QString game_exe_path(const QString& steam_path) {
    return join(steam_path, {"common", "SCUM", "SCUM", "Binaries", "Win64", GAME_EXE_NAME});
}

bool has_game_folder(const QString& steam_path) {
    return QFileInfo::exists(join(steam_path, {"common", "SCUM"}));
}

QString load_settings(const QString& settings_file) {
    QFile file(settings_file);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringDecoder decode(QStringConverter::System);
    const QString text = decode(file.readAll());
    if (decode.hasError())
        return {};
    return strip_blanks(text);
}

void save_settings(const QString& settings_file, const QString& steam_path) {
    QStringEncoder encode(QStringConverter::System);
    const QByteArray bytes = encode(steam_path);
    if (encode.hasError())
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
