#include "mod_file_name.h"

#include <QRegularExpression>

namespace {

// The path of an address exactly as written (no percent-decoding), without
// scheme, host, query and fragment.
QString url_path(const QString& url) {
    QStringView rest(url);
    // Scheme: a letter, then letters, digits, '+', '-' or '.', up to the first ':'.
    if (const qsizetype colon = rest.indexOf(u':'); colon > 0 && rest[0].isLetter()) {
        bool scheme = true;
        for (QChar c : rest.first(colon))
            scheme = scheme && c.unicode() < 0x80 &&
                     (c.isLetterOrNumber() || c == u'+' || c == u'-' || c == u'.');
        if (scheme)
            rest = rest.sliced(colon + 1);
    }
    if (rest.startsWith(u"//")) {
        qsizetype end = 2;
        while (end < rest.size() && rest[end] != u'/' && rest[end] != u'?' && rest[end] != u'#')
            ++end;
        rest = rest.sliced(end);
    }
    for (QChar stop : {u'#', u'?'})
        if (const qsizetype at = rest.indexOf(stop); at >= 0)
            rest = rest.first(at);
    return rest.toString();
}

QString refusal(const QString& name) {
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

} // namespace

ModFileName mod_file_name(const std::optional<QString>& url, const QString& mod_id,
                          const QString& cloud_version) {
    const QString path = url ? url_path(*url) : QString();
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    QString name = path.sliced(slash + 1);
    if (!name.endsWith(u".pak", Qt::CaseInsensitive))
        name = QStringLiteral("%1_%2.pak").arg(mod_id, cloud_version);
    if (QString error = refusal(name); !error.isEmpty())
        return {{}, error};
    return {name, {}};
}
