/*
 * Checks how byteranges::content_range parses a Content-Range value: the first, last and total it
 * reads, or no result for a value it must refuse. Qt Test runs the test once per row of the data
 * function, and the column names tie the two together.
 */
#include "support/test_main.h"
#include "transfer/byteranges.h"

#include <QTest>

class TestByteranges : public QObject {
    Q_OBJECT
private slots:
    void content_range_data();
    void content_range();
};

// The one reader of Content-Range, for a single-part 206 and for each part of a
// multipart one.
void TestByteranges::content_range_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last");
    QTest::addColumn<qint64>("total");
    // The LL suffixes matter: a row's values must have exactly the column's type, here qint64, and
    // a plain 0 is an int.
    QTest::newRow("a range") << QByteArray("bytes 0-99/1000") << true << 0LL << 99LL << 1000LL;
    QTest::newRow("spaces around")
        << QByteArray(" bytes 10-19/20\r") << true << 10LL << 19LL << 20LL;
    // A total of "*" is reported as -1.
    QTest::newRow("total unknown") << QByteArray("bytes 5-9/*") << true << 5LL << 9LL << -1LL;
    QTest::newRow("18 digits") << QByteArray("bytes 0-1/999999999999999999") << true << 0LL << 1LL
                               << 999999999999999999LL;
    // Nineteen nines exceed the qint64 maximum of 9223372036854775807.
    QTest::newRow("19 digits: past what fits")
        << QByteArray("bytes 0-1/9999999999999999999") << false << 0LL << 0LL << 0LL;
    QTest::newRow("last before first") << QByteArray("bytes 9-5/20") << false << 0LL << 0LL << 0LL;
    // Positions count from 0 and the last is inclusive, so 20 bytes end at 19.
    QTest::newRow("past the total") << QByteArray("bytes 0-20/20") << false << 0LL << 0LL << 0LL;
    QTest::newRow("negative") << QByteArray("bytes -5-9/20") << false << 0LL << 0LL << 0LL;
    QTest::newRow("another unit") << QByteArray("items 0-1/2") << false << 0LL << 0LL << 0LL;
    QTest::newRow("unsatisfied") << QByteArray("bytes */20") << false << 0LL << 0LL << 0LL;
    QTest::newRow("empty") << QByteArray() << false << 0LL << 0LL << 0LL;
}

void TestByteranges::content_range() {
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    const auto range = byteranges::content_range(value);
    QCOMPARE(range.has_value(), valid);
    // Refused rows carry filler zeros, and the empty optional must not be dereferenced below.
    if (!valid)
        return;
    QTEST(range->first, "first");
    QTEST(range->last, "last");
    QTEST(range->total, "total");
}

TARROW_TEST_MAIN(TestByteranges)
#include "test_byteranges.moc"
