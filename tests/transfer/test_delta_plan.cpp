/*
 * Checks, on small made-up chunk lists, how a package is planned from the chunks of an old file:
 * what to copy, what to fetch, and whether fetching pieces beats fetching the whole. The matching
 * tests spell a package as a string, one letter a chunk, turn it into chunks with cut() and pass
 * it to delta::match(). The plan's fetches and offsets then feed fine_candidates(),
 * remove_chunks() and fine_middles(). The cost tests need no chunks: they hand round trips, rates
 * and byte counts straight to the deciding functions. Qt Test fills a test slot from the rows of
 * the slot with the same name plus _data.
 */
#include "support/test_main.h"
#include "transfer/delta_plan.h"

#include <QTest>

using delta::Copy;
using delta::Range;

// addColumn() and QFETCH need a metatype for the column's type. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(std::vector<size_t>)

namespace {
// Chunks of the given lengths, each named by a letter: the same letter, the same bytes.
std::vector<chunks::Chunk> cut(const char* names, qint64 length = 10) {
    std::vector<chunks::Chunk> result;
    // The letter's code serves as the hash. The loop ends at the terminating zero, so an empty
    // string gives no chunks.
    for (const char* c = names; *c; ++c)
        result.push_back({length, quint64(*c)});
    return result;
}
} // namespace

// Q_OBJECT in a .cpp file needs the .moc include at the end, after the class is complete; without
// it the test does not link.
class TestDeltaPlan : public QObject {
    Q_OBJECT
private slots:
    void match_data();
    void match();
    void match_needs_the_same_length();
    void join_close();
    void slower_than_whole_data();
    void slower_than_whole();
    void ranges_in_header();
    void unused_old_chunks();
    void repeats_within_the_package();
    void fine_candidates_data();
    void fine_candidates();
    void fine_middles_data();
    void fine_middles();
    void middles_pay_data();
    void middles_pay();
    void fine_pays_data();
    void fine_pays();
};

void TestDeltaPlan::match_data() {
    QTest::addColumn<QByteArray>("index"); // the new package's chunks
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<std::vector<Copy>>("copies");
    QTest::addColumn<std::vector<Range>>("fetches");
    // A copy reads: offset in the old file, offset in the new package, length, first chunk, one
    // past the last chunk. Neighbours that also lie side by side in the old file merge, so four
    // chunks of 10 give one copy of 40.
    QTest::newRow("unchanged: one copy")
        << QByteArray("abcd") << QByteArray("abcd") << std::vector<Copy>{{0, 0, 40, 0, 4}}
        << std::vector<Range>{};
    // A range reads: first byte, one past the last byte, first chunk, one past the last chunk. X
    // is chunk 2, so bytes 20 to 30.
    QTest::newRow("one chunk changed") << QByteArray("abXd") << QByteArray("abcd")
                                       << std::vector<Copy>{{0, 0, 20, 0, 2}, {30, 30, 10, 3, 4}}
                                       << std::vector<Range>{{20, 30, 2, 3}};
    QTest::newRow("adjacent new chunks: one range")
        << QByteArray("aXYd") << QByteArray("abcd")
        << std::vector<Copy>{{0, 0, 10, 0, 1}, {30, 30, 10, 3, 4}}
        << std::vector<Range>{{10, 30, 1, 3}};
    // The chunks are consecutive in the new package but run backwards in the old file, so no two
    // of them can share a copy.
    QTest::newRow("moved chunks, found anywhere") << QByteArray("dcba") << QByteArray("abcd")
                                                  << std::vector<Copy>{{30, 0, 10, 0, 1},
                                                                       {20, 10, 10, 1, 2},
                                                                       {10, 20, 10, 2, 3},
                                                                       {0, 30, 10, 3, 4}}
                                                  << std::vector<Range>{};
    QTest::newRow("nothing in common") << QByteArray("XY") << QByteArray("ab")
                                       << std::vector<Copy>{} << std::vector<Range>{{0, 20, 0, 2}};
    QTest::newRow("the old file empty") << QByteArray("ab") << QByteArray() << std::vector<Copy>{}
                                        << std::vector<Range>{{0, 20, 0, 2}};
}

void TestDeltaPlan::match() {
    QFETCH(QByteArray, index);
    QFETCH(QByteArray, old);
    QFETCH(std::vector<Copy>, copies);
    QFETCH(std::vector<Range>, fetches);
    const delta::Plan plan = delta::match(cut(index.constData()), cut(old.constData()));
    QVERIFY(plan.copies == copies);
    // The column holds a vector, so the fetches are copied into one before comparing.
    QVERIFY(std::vector<Range>(plan.fetches.begin(), plan.fetches.end()) == fetches);
    qint64 reused = 0;
    for (const Copy& copy : copies)
        reused += copy.length;
    QCOMPARE(plan.reused, reused);
    // There is one offset more than there are chunks: the last is the package's length, so chunk i
    // spans offsets i to i + 1.
    QCOMPARE(plan.offsets.size(), size_t(index.size() + 1));
    QCOMPARE(plan.offsets.back(), qint64(index.size() * 10));
    for (qsizetype i = 0; i < index.size(); ++i)
        QCOMPARE(bool(plan.copied[size_t(i)]), old.contains(index[i]));
}

// The same hash of another length is another chunk.
void TestDeltaPlan::match_needs_the_same_length() {
    const delta::Plan plan = delta::match(cut("ab", 10), cut("ab", 12));
    QVERIFY(plan.copies.empty());
    QCOMPARE(plan.reused, 0);
}

void TestDeltaPlan::join_close() {
    std::deque<Range> ranges{{0, 10, 0, 1}, {15, 20, 2, 3}, {100, 110, 9, 10}};
    // The gap from 10 to 15 is 5 bytes, under 6, so the first two ranges join. Chunk 1, which lay
    // in the gap, now belongs to the range. The gap of 80 stays.
    delta::join_close(ranges, 6);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    QVERIFY((std::vector<Range>(ranges.begin(), ranges.end()) ==
             std::vector<Range>{{0, 20, 0, 3}, {100, 110, 9, 10}}));
    // Works on the result of the first call: the gap from 20 to 100 is 80, just under the limit.
    delta::join_close(ranges, 81);
    QVERIFY(
        (std::vector<Range>(ranges.begin(), ranges.end()) == std::vector<Range>{{0, 110, 0, 10}}));
}

void TestDeltaPlan::slower_than_whole_data() {
    QTest::addColumn<qint64>("round_trip_ms");
    QTest::addColumn<double>("bytes_per_ms");
    QTest::addColumn<qint64>("to_fetch");
    QTest::addColumn<int>("ranges");
    QTest::addColumn<bool>("slower");
    // A 100 MB package; 1,000 bytes a millisecond (8 Mbit/s): 100 s whole.
    QTest::newRow("a line too fast to tell") << -1LL << -1.0 << 99000000LL << 10000 << false;
    // A round trip and a rate of -1 stand for a line too fast to measure.
    QTest::newRow("a few ranges, near") << 20LL << 1000.0 << 1000000LL << 10 << false;
    // 400 ranges a request, 4 at once: 10,000 ranges are 7 rounds of 2 s.
    QTest::newRow("many ranges, far, little to fetch")
        << 2000LL << 1000.0 << 10000000LL << 10000 << false;
    // 90 s of data and 14 s of rounds make 104 s, over the 100 s of the whole. The row above needs
    // only 10 s and 14 s.
    QTest::newRow("many ranges, far, most to fetch")
        << 2000LL << 1000.0 << 90000000LL << 10000 << true;
    QTest::newRow("everything to fetch") << 20LL << 1000.0 << 100000000LL << 1 << true;
}

void TestDeltaPlan::slower_than_whole() {
    QFETCH(qint64, round_trip_ms);
    QFETCH(double, bytes_per_ms);
    QFETCH(qint64, to_fetch);
    QFETCH(int, ranges);
    QTEST(delta::slower_than_whole({round_trip_ms, bytes_per_ms}, 100000000, to_fetch,
                                   size_t(ranges), 400),
          "slower");
}

// Each range costs two numbers of the package's length and two signs.
void TestDeltaPlan::ranges_in_header() {
    // 99 has two digits: 2 + 2 + 2 signs are 6. The 11 digits of the next length give 24.
    QCOMPARE(delta::ranges_in_header(99), qsizetype(delta::MAX_RANGE_HEADER / 6));
    QCOMPARE(delta::ranges_in_header(Q_INT64_C(10000000000)),
             qsizetype(delta::MAX_RANGE_HEADER / 24));
}

// Where the old bytes around each change lie: the old chunks no new chunk took.
void TestDeltaPlan::unused_old_chunks() {
    const delta::Plan plan = delta::match(cut("aXcYe"), cut("abcde"));
    // X and Y displace b and d, so the spans, offset and length, are theirs in the old file.
    QVERIFY((plan.unused == std::vector<delta::Span>{{10, 10}, {30, 10}}));
    QVERIFY(delta::match(cut("ab"), cut("ab")).unused.empty());
}

// Chunks of 1 KiB or more at the edges of each run to fetch, every chunk of a short
// run; taken out of the runs, the rest stay to come whole.
void TestDeltaPlan::fine_candidates_data() {
    QTest::addColumn<QByteArray>("index"); // upper case: chunks to fetch
    QTest::addColumn<qint64>("length");    // of every chunk
    QTest::addColumn<std::vector<size_t>>("candidates");
    QTest::addColumn<std::vector<Range>>("left");
    QTest::newRow("one chunk") << QByteArray("aBc") << 4096LL << std::vector<size_t>{1}
                               << std::vector<Range>{};
    QTest::newRow("a short run: all of it")
        << QByteArray("aBCDEf") << 4096LL << std::vector<size_t>{1, 2, 3, 4}
        << std::vector<Range>{};
    // Four chunks in a run are still taken whole; with five, only the first and last are
    // candidates, and chunks 2 to 4 remain.
    QTest::newRow("a long run: its edges")
        << QByteArray("aBCDEFg") << 4096LL << std::vector<size_t>{1, 5}
        << std::vector<Range>{{2 * 4096, 5 * 4096, 2, 5}};
    QTest::newRow("runs at both ends")
        << QByteArray("ABcDE") << 4096LL << std::vector<size_t>{0, 1, 3, 4} << std::vector<Range>{};
    QTest::newRow("chunks too short for fine chunks")
        << QByteArray("aBCc") << 1000LL << std::vector<size_t>{}
        << std::vector<Range>{{1000, 3000, 1, 3}};
}

void TestDeltaPlan::fine_candidates() {
    QFETCH(QByteArray, index);
    QFETCH(qint64, length);
    QFETCH(std::vector<size_t>, candidates);
    QFETCH(std::vector<Range>, left);
    // Upper-case letters become '-' in the old file, which no index uses, so exactly those chunks
    // are missing from it. Letters to fetch must differ within a row, or match() would count the
    // later ones as repeats.
    QByteArray old = index.toLower();
    for (qsizetype i = 0; i < index.size(); ++i)
        if (index[i] >= 'A' && index[i] <= 'Z')
            old[i] = '-';
    delta::Plan plan = delta::match(cut(index.constData(), length), cut(old.constData(), length));
    const std::vector<size_t> found =
        delta::fine_candidates(plan.fetches, cut(index.constData(), length));
    QCOMPARE(found, candidates);
    // The candidates are indices into the same chunk list as the offsets, which give the byte
    // bounds of what is left.
    delta::remove_chunks(plan.fetches, found, plan.offsets);
    QVERIFY(std::vector<Range>(plan.fetches.begin(), plan.fetches.end()) == left);
}

// A run of zeros or a block repeated: fetched once, the rest copied from it.
void TestDeltaPlan::repeats_within_the_package() {
    const delta::Plan plan = delta::match(cut("aXXbYXY"), cut("ab"));
    QVERIFY((std::vector<Range>(plan.fetches.begin(), plan.fetches.end()) ==
             std::vector<Range>{{10, 20, 1, 2}, {40, 50, 4, 5}}));
    // Each pair is a repeated chunk and the first chunk with the same bytes: X at 2 and 5 comes
    // from 1, Y at 6 from 4. Their 30 bytes are counted apart from the 20 reused from the old
    // file.
    QVERIFY((plan.repeats == std::vector<std::pair<size_t, size_t>>{{2, 1}, {5, 1}, {6, 4}}));
    QCOMPARE(plan.repeated, 30);
    QCOMPARE(plan.reused, 20);
    // A chunk the old file has is copied from there, however often it comes.
    const delta::Plan old = delta::match(cut("aaXa"), cut("a"));
    QCOMPARE(old.reused, 30);
    QVERIFY(old.repeats.empty());
}

void TestDeltaPlan::fine_middles_data() {
    QTest::addColumn<QByteArray>("index"); // upper case: chunks to fetch
    QTest::addColumn<qint64>("least");
    QTest::addColumn<std::vector<size_t>>("middles");
    QTest::newRow("a long run: between its edges")
        << QByteArray("aBCDEFg") << 0LL << std::vector<size_t>{2, 3, 4};
    QTest::newRow("two long runs")
        << QByteArray("aBCDEFgHIJKLm") << 0LL << std::vector<size_t>{2, 3, 4, 8, 9, 10};
    QTest::newRow("a short run has none") << QByteArray("aBCDEf") << 0LL << std::vector<size_t>{};
    // The three middle chunks hold 12,288 bytes. They must exceed the least, not just reach it:
    // 12,288 gives none, 12,287 gives all three.
    QTest::newRow("a middle that cannot pay a round trip")
        << QByteArray("aBCDEFg") << 3 * 4096LL << std::vector<size_t>{};
    QTest::newRow("one that can") << QByteArray("aBCDEFg") << 3 * 4096LL - 1
                                  << std::vector<size_t>{2, 3, 4};
}

void TestDeltaPlan::fine_middles() {
    QFETCH(QByteArray, index);
    QFETCH(qint64, least);
    QFETCH(std::vector<size_t>, middles);
    QByteArray old = index.toLower();
    for (qsizetype i = 0; i < index.size(); ++i)
        if (index[i] >= 'A' && index[i] <= 'Z')
            old[i] = '-';
    const auto chunks = cut(index.constData(), 4096);
    const delta::Plan plan = delta::match(chunks, cut(old.constData(), 4096));
    const std::vector<size_t> candidates = delta::fine_candidates(plan.fetches, chunks);
    QCOMPARE(delta::fine_middles(plan.fetches, chunks, candidates, least), middles);
}

void TestDeltaPlan::middles_pay_data() {
    QTest::addColumn<qint64>("round_trip_ms");
    QTest::addColumn<double>("found"); // of the sample's bytes
    QTest::addColumn<bool>("pays");
    // 1 MB of middles, 12 KB of records, 6,250 bytes a millisecond.
    QTest::newRow("the sample mostly old, near") << 50LL << 0.8 << true;
    QTest::newRow("the sample new") << 50LL << 0.0 << false;
    // Half of 1 MB is 80 ms of fetching, less than the 200 ms round trip.
    QTest::newRow("a little old, far") << 200LL << 0.5 << false;
    // With no times to compare, bytes decide: 50,000 found against 12,000 of records.
    QTest::newRow("a little old, too fast to tell") << -1LL << 0.05 << true;
}

void TestDeltaPlan::middles_pay() {
    QFETCH(qint64, round_trip_ms);
    QFETCH(double, found);
    QFETCH(bool, pays);
    const delta::Line line{round_trip_ms, round_trip_ms < 0 ? -1.0 : 6250.0};
    QCOMPARE(delta::middles_pay(line, 1000000, 12000, found), pays);
}

void TestDeltaPlan::fine_pays_data() {
    QTest::addColumn<qint64>("round_trip_ms");
    QTest::addColumn<double>("bytes_per_ms");
    QTest::addColumn<qint64>("candidates");
    QTest::addColumn<qint64>("records");
    QTest::addColumn<qint64>("others");
    QTest::addColumn<int>("round_trips");
    QTest::addColumn<bool>("pays");
    // 6,250 bytes a millisecond (50 Mbit/s).
    QTest::newRow("too fast to tell, records cheap")
        << -1LL << -1.0 << 100000LL << 1000LL << 0LL << 1 << true;
    // Records can lose while still smaller than the candidates: 60,000 bytes against 100,000.
    QTest::newRow("too fast to tell, records dear")
        << -1LL << -1.0 << 100000LL << 60000LL << 0LL << 1 << false;
    QTest::newRow("many small changes, near")
        << 50LL << 6250.0 << 3000000LL << 20000LL << 0LL << 1 << true;
    // The candidates take under 10 ms to fetch whole, so they cannot repay 200 ms of waiting.
    QTest::newRow("a few edges, far, nothing else to fetch")
        << 200LL << 6250.0 << 60000LL << 500LL << 0LL << 1 << false;
    // The other 5 MB take 800 ms, long enough to cover the 200 ms round trip, so the same small
    // saving now pays.
    QTest::newRow("a few edges, the round trip hidden by other chunks")
        << 200LL << 6250.0 << 60000LL << 500LL << 5000000LL << 1 << true;
    // Both round trips are hidden here too, but the records outweigh the candidates themselves.
    QTest::newRow("a long head that costs more than it saves")
        << 50LL << 6250.0 << 160000LL << 215000LL << 5000000LL << 2 << false;
    QTest::newRow("nothing to cut finer") << 50LL << 6250.0 << 0LL << 0LL << 0LL << 1 << false;
}

void TestDeltaPlan::fine_pays() {
    QFETCH(qint64, round_trip_ms);
    QFETCH(double, bytes_per_ms);
    QFETCH(qint64, candidates);
    QFETCH(qint64, records);
    QFETCH(qint64, others);
    QFETCH(int, round_trips);
    QTEST(delta::fine_pays({round_trip_ms, bytes_per_ms}, candidates, records, others, round_trips),
          "pays");
}

TARROW_TEST_MAIN(TestDeltaPlan)
#include "test_delta_plan.moc"
