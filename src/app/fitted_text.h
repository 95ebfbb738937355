#pragma once

#include <QLabel>
#include <QStringList>

class QFontMetrics;

// A one-line label that never asks for more width than its layout gives it: a
// text too long for it ends in "…", and the whole text is its tooltip.
class ElidedLabel final : public QLabel {
public:
    using QLabel::QLabel;
    void set_full_text(const QString& text);
    // Shown in the tooltip below the whole text, whether or not it was cut.
    void set_note(const QString& note);
    const QString& full_text() const { return full_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_, note_;
};

// Bytes as the window shows them: whole KiB below a MiB, so that a small package
// does not read as 0.0 MiB, else MiB to one decimal; `unit` names which.
QString amount(double bytes, bool in_kb);
QString unit(bool in_kb);
// "45 秒", "2 分 10 秒", "1 小时 5 分".
QString time_left(qint64 seconds);

// The parts joined by `separator`, dropping the last ones until the text fits
// `width`; the first part alone is elided if even it does not fit.
QString fit_parts(QStringList parts, const QString& separator, const QFontMetrics& metrics,
                  int width);
