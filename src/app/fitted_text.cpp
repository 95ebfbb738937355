/*
 * Fits text to the width the window has for it, and words byte counts and durations. ElidedLabel
 * keeps the whole text in full_ and derives the shown text and the tooltip from it in elide(),
 * which must run after a change of text, note or width.
 */
#include "fitted_text.h"

#include <QFontMetrics>
#include <QResizeEvent>

void ElidedLabel::set_full_text(const QString& text) {
    full_ = text;
    elide();
}

void ElidedLabel::set_note(const QString& note) {
    note_ = note;
    elide();
}

QSize ElidedLabel::minimumSizeHint() const {
    // A width of 0 here and in sizeHint() keeps the layout from widening for a long text.
    return {0, QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::sizeHint() const {
    return {0, QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width());
    setText(shown);
    QStringList tip;
    // An uncut text gets no tooltip of its own, so with an empty note the tooltip is cleared.
    if (shown != full_)
        tip << full_;
    if (!note_.isEmpty())
        tip << note_;
    setToolTip(tip.join(u'\n'));
}

QString amount(double bytes, bool in_kb) {
    return in_kb ? QString::number(bytes / 1024, 'f', 0)
                 : QString::number(bytes / (1 << 20), 'f', 1);
}

QString unit(bool in_kb) {
    // The amounts are of 1024 and 1024², and say so.
    return in_kb ? QStringLiteral("KiB") : QStringLiteral("MiB");
}

QString time_left(qint64 seconds) {
    if (seconds < 60)
        return QStringLiteral("%1 秒").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 分 %2 秒").arg(seconds / 60).arg(seconds % 60);
    // 3900 seconds give 1 hour and 3900 % 3600 / 60 = 5 minutes; leftover seconds are dropped.
    return QStringLiteral("%1 小时 %2 分").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

QString fit_parts(QStringList parts, const QString& separator, const QFontMetrics& metrics,
                  int width) {
    while (parts.size() > 1 && metrics.horizontalAdvance(parts.join(separator)) > width)
        parts.removeLast();
    return metrics.elidedText(parts.join(separator), Qt::ElideRight, width);
}
