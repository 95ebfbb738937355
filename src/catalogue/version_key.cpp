/*
 * Turns version texts into lists of digit strings and orders them without converting to integers,
 * so no piece can overflow. Reading stops at the first piece that is not a number.
 */
#include "version_key.h"

#include "text.h"

#include <QStringList>
#include <optional>

namespace {

// A piece reads as a number when, trimmed, it is an optional '+' and one or more
// decimal digits of any script.
std::optional<std::string> piece_number(const QString& piece) {
    const QList<uint> points = strip_blanks(piece).toUcs4();
    qsizetype i = 0;
    if (i < points.size() && points[i] == '+')
        ++i;
    if (i == points.size())
        return std::nullopt;
    std::string digits;
    for (; i < points.size(); ++i) {
        const char32_t c = points[i];
        if (!QChar::isDigit(c))
            return std::nullopt;
        const int value = QChar::digitValue(c);
        // Zeros are dropped until a digit has been kept: "007" gives "7", while "000" leaves
        // nothing and becomes "0" below.
        if (value || !digits.empty())
            digits.push_back(char('0' + value));
    }
    if (digits.empty())
        digits.push_back('0');
    return digits;
}

bool is_not_installed_text(const QString& version) {
    return version == u"未知/未安装" || version == u"错误/未安装" || version == u"未安装";
}

} // namespace

VersionKey version_key(const QString& version) {
    if (is_not_installed_text(version))
        return {"0"};
    QString text = version;
    text.replace(u'_', u'.').replace(u'-', u'.');
    VersionKey key;
    // "1.02-beta" splits into 1, 02 and beta and gives {"1", "2"}. Text with no leading number
    // gives an empty key, which is smaller than {"0"}.
    for (const QString& piece : text.split(u'.')) {
        auto number = piece_number(piece);
        if (!number)
            break;
        key.push_back(std::move(*number));
    }
    return key;
}

bool version_greater(const VersionKey& a, const VersionKey& b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        // Length decides first, since plain text order would put "9" above "10".
        if (a[i].size() != b[i].size())
            return a[i].size() > b[i].size();
        if (a[i] != b[i])
            return a[i] > b[i];
    }
    return a.size() > b.size();
}
