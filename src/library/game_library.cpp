#include "game_library.h"

#include "../catalogue/text.h"
#include "../common/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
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
    }
    return path;
}

} // namespace

QString mods_path(const QString& steam_path) {
    return join(steam_path, {"common", "SCUM", "SCUM", "Content", "Paks", "~Mods"});
}

QString game_exe_path(const QString& steam_path) {
    return join(steam_path, {"common", "SCUM", "SCUM", "Binaries", "Win64", "SCUM.EXE"});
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

} // namespace game_library
