#include "file_name.h"

FileNameProblem file_name_problem(const QString& name) {
    if (name.isEmpty() || name == u"." || name == u"..")
        return FileNameProblem::Empty;
    for (QChar c : name) {
        if (c.unicode() < 0x20 || QStringView(u"/\\<>:\"|?*").contains(c))
            return FileNameProblem::Character;
    }
    // A device name, with any extension: CON, PRN, AUX, NUL, COM1-9, LPT1-9. By hand
    // rather than a shared regular expression, since threads of both programs ask.
    const QString base = name.section(u'.', 0, 0).toUpper();
    const bool numbered = base.size() == 4 &&
                          (base.startsWith(u"COM") || base.startsWith(u"LPT")) && base[3] >= u'1' &&
                          base[3] <= u'9';
    if (numbered || base == u"CON" || base == u"PRN" || base == u"AUX" || base == u"NUL")
        return FileNameProblem::Device;
    return FileNameProblem::None;
}

QString file_name_refusal(const QString& name) {
    switch (file_name_problem(name)) {
    case FileNameProblem::Empty:
        return QStringLiteral("无效的MOD文件名: \"%1\"").arg(name);
    case FileNameProblem::Character:
        return QStringLiteral("MOD文件名含有不允许的字符: \"%1\"").arg(name);
    case FileNameProblem::Device:
        return QStringLiteral("MOD文件名是系统保留的设备名: \"%1\"").arg(name);
    case FileNameProblem::None:
        break;
    }
    return {};
}
