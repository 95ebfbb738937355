#include "support/test_main.h"
#include "transfer/rate_limit.h"

#include <QTest>

class TestRateLimit : public QObject {
    Q_OBJECT
private slots:
    void shares_one_rate();
    void changes_at_once();
};

// A tenth of a second's bytes at most at once, refilled at the rate; what is not
// given says when to come back.
void TestRateLimit::shares_one_rate() {
    qint64 now = 0;
    transfer::RateLimit limit([&] { return now; });
    int wait = 0;
    QCOMPARE(limit.take(5000, wait), 5000); // no limit
    QCOMPARE(wait, 0);
    limit.set_bytes_per_second(10000);
    QCOMPARE(limit.take(5000, wait), 0);
    QCOMPARE(wait, 100); // a burst's worth: 1000 bytes
    now += 50;
    QCOMPARE(limit.take(5000, wait), 500);
    QVERIFY(wait > 0 && wait <= 100);
    now += 10000; // a long pause does not save up more than a burst
    QCOMPARE(limit.take(5000, wait), 1000);
    // Two readers of one limit share it.
    now += 100;
    QCOMPARE(limit.take(600, wait), 600);
    QCOMPARE(limit.take(600, wait), 400);
    QVERIFY(wait > 0);
    // Over a second of asking, the rate and no more.
    qint64 given = 0;
    for (int ms = 0; ms < 1000; ms += 10) {
        now += 10;
        given += limit.take(1 << 20, wait);
    }
    QCOMPARE(given, 10000);
}

void TestRateLimit::changes_at_once() {
    qint64 now = 0;
    transfer::RateLimit limit([&] { return now; });
    limit.set_bytes_per_second(1000000);
    int wait = 0;
    limit.take(1, wait);
    now += 100;
    limit.set_bytes_per_second(1000); // what was saved up at the old rate goes too
    QCOMPARE(limit.take(1 << 20, wait), 100);
    limit.set_bytes_per_second(0);
    QCOMPARE(limit.take(1 << 20, wait), 1 << 20);
    QCOMPARE(limit.bytes_per_second(), 0);
}

TARROW_TEST_MAIN(TestRateLimit)
#include "test_rate_limit.moc"
