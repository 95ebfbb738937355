#include "file_name.h"

#include <QRegularExpression>

QString file_name_refusal(const QString& name) {
    if (name.isEmpty() || name == u"." || name == u"..")
        return QStringLiteral("无效的MOD文件名: \"%1\"").arg(name);
    for (QChar c : name) {
        if (c.unicode() < 0x20 || QStringView(u"/\\<>:\"|?*").contains(c))
            return QStringLiteral("MOD文件名含有不允许的字符: \"%1\"").arg(name);
    }
    static const QRegularExpression device(
        QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    if (device.match(name).hasMatch())
        return QStringLiteral("MOD文件名是系统保留的设备名: \"%1\"").arg(name);
    return {};
}
