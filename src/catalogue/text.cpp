/*
 * Trims by whole code points, so a surrogate pair is never judged by halves; text without outer
 * blanks is returned as it came, and all-blank text gives an empty string.
 */
#include "text.h"

#include <QList>

bool is_blank(char32_t c) {
    return QChar::isSpace(c) || (c >= 0x1C && c <= 0x1F);
}

QString strip_blanks(const QString& text) {
    const QList<uint> points = text.toUcs4();
    qsizetype begin = 0;
    qsizetype end = points.size();
    while (begin < end && is_blank(points[begin]))
        ++begin;
    while (end > begin && is_blank(points[end - 1]))
        --end;
    if (begin == 0 && end == points.size())
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()) + begin,
                             end - begin);
}
