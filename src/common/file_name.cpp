#include "file_name.h"

QString file_name_refusal(const QString& name) {
    if (name.isEmpty() || name == u"." || name == u"..")
        return QStringLiteral("无效的MOD文件名: \"%1\"").arg(name);
    for (QChar c : name) {
        if (c.unicode() < 0x20 || QStringView(u"/\\<>:\"|?*").contains(c))
            return QStringLiteral("MOD文件名含有不允许的字符: \"%1\"").arg(name);
    }
    // A device name, with any extension: CON, PRN, AUX, NUL, COM1-9, LPT1-9. By hand
    // rather than a shared regular expression, since threads of both programs ask.
    const QString base = name.section(u'.', 0, 0).toUpper();
    const bool numbered = base.size() == 4 &&
                          (base.startsWith(u"COM") || base.startsWith(u"LPT")) && base[3] >= u'1' &&
                          base[3] <= u'9';
    if (numbered || base == u"CON" || base == u"PRN" || base == u"AUX" || base == u"NUL")
        return QStringLiteral("MOD文件名是系统保留的设备名: \"%1\"").arg(name);
    return {};
}
