// The mod file name rule: an address, an id and a version give a name that is
// refused, or one plain file name that stays inside the mods folder.
#include "install/mod_file_name.h"

#include <QDir>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QList<QByteArray> parts =
        QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\0');
    while (parts.size() < 3)
        parts.append(QByteArray());
    const ModFileName result = mod_file_name(
        QString::fromUtf8(parts[0]), QString::fromUtf8(parts[1]), QString::fromUtf8(parts[2]));
    if (result.name.isEmpty() == result.error.isEmpty())
        std::abort(); // exactly one of the two
    if (result.name.isEmpty())
        return 0;
    const QString& name = result.name;
    if (name == u"." || name == u".." || !name.endsWith(u".pak", Qt::CaseInsensitive))
        std::abort();
    for (QChar c : name)
        if (c.unicode() < 0x20 || QStringView(u"/\\<>:\"|?*").contains(c))
            std::abort();
    const QString mods = QStringLiteral("/mods/~Mods");
    const QString placed = QDir::cleanPath(QDir(mods).filePath(name));
    if (QFileInfo(placed).path() != mods || QFileInfo(placed).fileName() != name)
        std::abort();
    return 0;
}
