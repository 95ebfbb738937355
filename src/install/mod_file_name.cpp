#include "mod_file_name.h"

#include "../common/file_name.h"

#include <QStringDecoder>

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

// The percent-decoded UTF-8 text of a path component; the component as written
// where its escapes are not UTF-8.
QString decoded(const QString& component) {
    const QByteArray bytes = QByteArray::fromPercentEncoding(component.toUtf8());
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString name = utf8.decode(bytes);
    return utf8.hasError() ? component : name;
}

} // namespace

ModFileName mod_file_name(const std::optional<QString>& url, const QString& mod_id,
                          const QString& cloud_version) {
    const QString path = url ? url_path(*url) : QString();
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    // Decoded, so that the player's file is named as the owner's file is.
    QString name = decoded(path.sliced(slash + 1));
    if (!name.endsWith(u".pak", Qt::CaseInsensitive))
        name = QStringLiteral("%1_%2.pak").arg(mod_id, cloud_version);
    if (QString error = file_name_refusal(name); !error.isEmpty())
        return {{}, error};
    return {name, {}};
}
