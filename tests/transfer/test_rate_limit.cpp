#include "support/test_main.h"
#include "transfer/rate_limit.h"

#include <QTest>
#include <vector>

Q_DECLARE_METATYPE(std::vector<qint64>)

class TestRateLimit : public QObject {
    Q_OBJECT
private slots:
    void shares_one_rate();
    void changes_at_once();
    void readers_take_turns_data();
    void readers_take_turns();
};

// A tenth of a second's bytes at most at once, refilled at the rate; what is not
// given says when to come back.
void TestRateLimit::shares_one_rate() {
    qint64 now = 0;
    transfer::RateLimit limit([&] { return now; });
    const int one = 0;
    int wait = 0;
    QCOMPARE(limit.take(&one, 5000, wait), 5000); // no limit
    QCOMPARE(wait, 0);
    limit.set_bytes_per_second(10000);
    QCOMPARE(limit.take(&one, 5000, wait), 0);
    QCOMPARE(wait, 100); // a burst's worth: 1000 bytes
    now += 50;
    QCOMPARE(limit.take(&one, 5000, wait), 500);
    QVERIFY(wait > 0 && wait <= 100);
    now += 10000; // a long pause does not save up more than a burst
    QCOMPARE(limit.take(&one, 5000, wait), 1000);
    // Two reads share it.
    now += 100;
    QCOMPARE(limit.take(&one, 600, wait), 600);
    QCOMPARE(limit.take(&one, 600, wait), 400);
    QVERIFY(wait > 0);
    limit.leave(&one);
    // Over a second of asking, the rate and no more.
    qint64 given = 0;
    for (int ms = 0; ms < 1000; ms += 10) {
        now += 10;
        given += limit.take(&one, 1 << 20, wait);
    }
    QCOMPARE(given, 10000);
}

void TestRateLimit::changes_at_once() {
    qint64 now = 0;
    transfer::RateLimit limit([&] { return now; });
    limit.set_bytes_per_second(1000000);
    const int one = 0;
    int wait = 0;
    limit.take(&one, 1, wait);
    now += 100;
    limit.set_bytes_per_second(1000); // what was saved up at the old rate goes too
    QCOMPARE(limit.take(&one, 1 << 20, wait), 100);
    limit.set_bytes_per_second(0);
    QCOMPARE(limit.take(&one, 1 << 20, wait), 1 << 20);
    QCOMPARE(limit.bytes_per_second(), 0);
}

void TestRateLimit::readers_take_turns_data() {
    QTest::addColumn<std::vector<qint64>>("wants"); // each read's size, by reader
    QTest::addColumn<std::vector<qint64>>("least"); // what each must have had in 10 s
    // Whoever comes back sooner (here: the reader of small pieces) gets no more.
    QTest::newRow("big and small reads") << std::vector<qint64>{1 << 20, 4096, 4096, 4096}
                                         << std::vector<qint64>{24000, 24000, 24000, 24000};
    // One that wants little gets it, and leaves the rest to the others.
    QTest::newRow("one wants little")
        << std::vector<qint64>{1 << 20, 1 << 20, 100} << std::vector<qint64>{45000, 45000, 900};
    QTest::newRow("alone") << std::vector<qint64>{1 << 20} << std::vector<qint64>{99000};
}

// Readers that each come back when told share the rate fairly, and together
// take the rate and no more.
void TestRateLimit::readers_take_turns() {
    QFETCH(std::vector<qint64>, wants);
    QFETCH(std::vector<qint64>, least);
    qint64 now = 0;
    transfer::RateLimit limit([&] { return now; });
    limit.set_bytes_per_second(10000);
    std::vector<qint64> got(wants.size()), next(wants.size());
    qint64 trickle =
        0; // what the little reader holds unread: 100 bytes a second, as a slow host sends
    for (; now < 10000; ++now)
        for (size_t i = 0; i < wants.size(); ++i) {
            const bool little = wants[i] == 100;
            if (little && now % 1000 == 0)
                trickle += 100;
            const qint64 wanted = little ? trickle : wants[i];
            if (now < next[i] || wanted == 0)
                continue;
            int wait = 0;
            const qint64 given = limit.take(&got[i], wanted, wait);
            got[i] += given;
            if (little)
                trickle -= given;
            QVERIFY(wait <= 200);
            next[i] = now + std::max(wait, 1);
        }
    qint64 all = 0;
    for (size_t i = 0; i < wants.size(); ++i) {
        all += got[i];
        QVERIFY2(got[i] >= least[i],
                 qPrintable(QStringLiteral("reader %1: %2").arg(i).arg(got[i])));
    }
    QVERIFY2(all <= 10000 * 10 + 1000 && all >= 99000, qPrintable(QString::number(all)));
}

TARROW_TEST_MAIN(TestRateLimit)
#include "test_rate_limit.moc"
