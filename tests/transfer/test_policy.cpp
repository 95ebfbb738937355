/*
 * Checks how the transfer policy answers a transfer that ended early: try the same host again
 * after a pause, go to the next host, or give up. The table test builds a fresh policy for each
 * row, brings it to the row's starting state through answered() and earlier cuts, then compares
 * one decision. The other test keeps a single policy across moved_on() to see which state belongs
 * to a host.
 */
#include "support/test_main.h"
#include "transfer/policy.h"

#include <QTest>

using transfer::Decision;
using transfer::End;

// QTest keeps table values in QVariant, so both types must be registered here, at global scope,
// before a column or QFETCH uses them.
Q_DECLARE_METATYPE(transfer::End)
Q_DECLARE_METATYPE(transfer::Decision::Kind)

class TestPolicy : public QObject {
    Q_OBJECT
private slots:
    void decides_data();
    void decides();
    void a_new_host_has_its_own_tries();
};

void TestPolicy::decides_data() {
    QTest::addColumn<End>("end");
    QTest::addColumn<int>("status");
    // -1 in the rows without a Retry-After.
    QTest::addColumn<qint64>("retry_after_ms");
    QTest::addColumn<bool>("connection_refused");
    QTest::addColumn<bool>("answered"); // the host answered this transfer before
    QTest::addColumn<bool>("another_host");
    // Spent by decides() on cuts that must each be retried, so at most 2 with the table's two
    // delays.
    QTest::addColumn<int>("tries_made");
    QTest::addColumn<Decision::Kind>("kind");
    QTest::addColumn<int>("delay_ms");
    // The typed parameters turn literals such as -1 and 2000 into qint64; a column accepts only
    // its exact type.
    const auto row = [](const char* name, End end, int status, qint64 retry_after, bool refused,
                        bool answered, bool another, int made, Decision::Kind kind, int delay) {
        QTest::newRow(name) << end << status << retry_after << refused << answered << another
                            << made << kind << delay;
    };
    // Delays of the table's policy: 100, 300.
    row("cut: the first pause", End::Cut, 200, -1, false, true, true, 0, Decision::Retry, 100);
    row("cut: the second pause", End::Cut, 200, -1, false, true, true, 1, Decision::Retry, 300);
    row("cut, tries spent, a mirror", End::Cut, 200, -1, false, true, true, 2, Decision::NextHost,
        0);
    row("cut, tries spent, alone", End::Cut, 200, -1, false, true, false, 2, Decision::GiveUp, 0);
    row("503 with a mirror: at once", End::Busy, 503, -1, false, false, true, 0, Decision::NextHost,
        0);
    // The 2000 ms are ignored because another host can be asked now; the 429 row below waits them
    // out.
    row("503 with Retry-After and a mirror", End::Busy, 503, 2000, false, false, true, 0,
        Decision::NextHost, 0);
    row("503 alone: waited for", End::Busy, 503, -1, false, false, false, 0, Decision::Retry, 100);
    row("500 with a mirror: at once", End::ServerError, 500, -1, false, false, true, 0,
        Decision::NextHost, 0);
    row("500 alone: waited for", End::ServerError, 500, -1, false, false, false, 0, Decision::Retry,
        100);
    // The same End::Busy as the 503 rows: the status alone makes the difference.
    row("429 waits even with a mirror", End::Busy, 429, -1, false, false, true, 0, Decision::Retry,
        100);
    row("429's Retry-After sets the pause", End::Busy, 429, 2000, false, false, true, 0,
        Decision::Retry, 2000);
    row("Retry-After past a minute: not waited", End::Busy, 429, 61000, false, false, false, 0,
        Decision::GiveUp, 0);
    row("changed: asked again", End::Changed, 200, -1, false, true, true, 0, Decision::Retry, 100);
    row("404 with a mirror", End::Missing, 404, -1, false, false, true, 0, Decision::NextHost, 0);
    row("404 alone", End::Missing, 404, -1, false, true, false, 0, Decision::GiveUp, 0);
    row("no server, never answered", End::Refused, 0, -1, true, false, false, 0, Decision::GiveUp,
        0);
    // Differs from the 403 row below in connection_refused: with that set and an earlier answer,
    // the same host is retried although a mirror exists.
    row("no server after it answered: restarting", End::Refused, 0, -1, true, true, true, 0,
        Decision::Retry, 100);
    row("403 with a mirror", End::Refused, 403, -1, false, true, true, 0, Decision::NextHost, 0);
    row("too large", End::TooLarge, 200, -1, false, true, true, 0, Decision::NextHost, 0);
}

void TestPolicy::decides() {
    QFETCH(End, end);
    QFETCH(int, status);
    QFETCH(qint64, retry_after_ms);
    QFETCH(bool, connection_refused);
    QFETCH(bool, answered);
    QFETCH(bool, another_host);
    QFETCH(int, tries_made);
    QFETCH(Decision::Kind, kind);
    QFETCH(int, delay_ms);
    transfer::Policy policy({100, 300});
    if (answered)
        policy.answered();
    transfer::Result cut{End::Cut, "cut", 200};
    // Tries are spent through decide() itself: with tries_made 2 these calls use up 100 and 300,
    // and the decision under test finds no delay left.
    for (int i = 0; i < tries_made; ++i)
        QCOMPARE(policy.decide(cut, another_host).kind, Decision::Retry);
    transfer::Result result{end, "the reason", status, retry_after_ms};
    result.connection_refused = connection_refused;
    const Decision decision = policy.decide(result, another_host);
    QCOMPARE(decision.kind, kind);
    QCOMPARE(decision.delay_ms, delay_ms);
    QCOMPARE(decision.reason, QString("the reason"));
    // Only a retry counts as a try: the second pause goes from 1 to 2, while moving on or giving
    // up after two stays at 2.
    QCOMPARE(policy.made(), tries_made + (kind == Decision::Retry ? 1 : 0));
}

void TestPolicy::a_new_host_has_its_own_tries() {
    // With a single delay, the second cut already exhausts the host.
    transfer::Policy policy({100});
    policy.answered();
    const transfer::Result cut{End::Cut, "cut", 200};
    const transfer::Result refused{End::Refused, "no server", 0, -1, false, true};
    QCOMPARE(policy.decide(cut, true).kind, Decision::Retry);
    QCOMPARE(policy.decide(cut, true).kind, Decision::NextHost);
    policy.moved_on();
    // Nor has the new host answered: a refused connection leaves it.
    QCOMPARE(policy.decide(refused, true).kind, Decision::NextHost);
    // The refused connection used no try, so the first cut here still gets the 100 ms pause.
    QCOMPARE(policy.decide(cut, true), (Decision{Decision::Retry, 100, "cut"}));
}

TARROW_TEST_MAIN(TestPolicy)
#include "test_policy.moc"
