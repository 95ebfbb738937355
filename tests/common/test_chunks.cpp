/*
 * Checks that cutting a file into chunks by content gives stable results: the same cut however the
 * bytes arrive, few new chunks after an edit, and fine chunks that agree whichever side computes
 * them. The other tests write an index or a head, damage one field and expect the reader to refuse
 * it. Most cases go through a file in a temporary working folder, so a WorkingDir must exist
 * before anything is written or cut. Chunks are compared by length and hash.
 */
#include "common/chunks.h"
#include "common/fine_index.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTest>
#include <QThread>
#include <set>

namespace {

// The name is relative and the same on each call, so a second cut replaces the file of the first.
// A failed cut throws at value() and does not pass as an empty list.
std::vector<chunks::Chunk> cut(const QByteArray& bytes) {
    write_file("file.pak", bytes);
    return chunks::file_chunks("file.pak").value().chunks;
}

// Chunks lie end to end, so equal lists of lengths mean equal boundaries.
std::vector<qint64> lengths(const std::vector<chunks::Chunk>& cut) {
    std::vector<qint64> result;
    for (const chunks::Chunk& chunk : cut)
        result.push_back(chunk.length);
    return result;
}

} // namespace

class TestChunks : public QObject {
    Q_OBJECT
private slots:
    void same_cut_in_any_pieces();
    void an_edit_changes_few_chunks_data();
    void an_edit_changes_few_chunks();
    void index_refused_data();
    void index_refused();
    void sliced_cut_differs_only_at_slice_edges();
    void fine_cut_data();
    void fine_cut();
    void fine_head_refused_data();
    void fine_head_refused();
};

// Feeds the cutter the same bytes in random small pieces and expects the boundaries of the
// whole-file cut, so no boundary may depend on where a read happened to end.
void TestChunks::same_cut_in_any_pieces() {
    WorkingDir dir;
    const QByteArray bytes = random_bytes(3 << 20, 1);
    const std::vector<qint64> whole = lengths(cut(bytes));
    std::vector<qint64> pieces;
    chunks::Cutter cutter;
    QRandomGenerator sizes(2);
    qint64 length = 0;
    for (qint64 at = 0; at < bytes.size();) {
        // bounded leaves out its upper end, so a piece has 1 to 4999 bytes, and qMin keeps the
        // last one inside the data.
        const qint64 piece = qMin(qint64(sizes.bounded(1, 5000)), bytes.size() - at);
        for (qint64 done = 0; done < piece;) {
            // The cutter may take fewer bytes than offered, as it stops at a boundary. The inner
            // loop offers the rest again, and a length without a boundary carries over into the
            // next piece.
            const qint64 used = cutter.next(bytes.constData() + at + done, piece - done);
            done += used;
            length += used;
            if (cutter.at_boundary()) {
                pieces.push_back(length);
                length = 0;
            }
        }
        at += piece;
    }
    // The end of the data is no boundary to the cutter, so the last chunk is added here; if the
    // data ended on a boundary, length is 0 and no empty chunk is added.
    if (length > 0)
        pieces.push_back(length);
    // The bounds are then checked for all but the last chunk, which the end of the file can leave
    // shorter than the minimum.
    QCOMPARE(pieces, whole);
    // Lengths within the bounds, and about the average.
    for (size_t i = 0; i + 1 < whole.size(); ++i)
        QVERIFY(whole[i] >= chunks::MIN_LENGTH && whole[i] <= chunks::MAX_LENGTH);
    const qint64 average = bytes.size() / qint64(whole.size());
    QVERIFY2(average > chunks::AVERAGE_LENGTH / 2 && average < chunks::AVERAGE_LENGTH * 2,
             qPrintable(QString::number(average)));
}

void TestChunks::an_edit_changes_few_chunks_data() {
    QTest::addColumn<qint64>("at");
    QTest::addColumn<qint64>("removed");
    QTest::addColumn<qint64>("inserted");
    QTest::newRow("100 bytes overwritten") << qint64(1 << 20) << qint64(100) << qint64(100);
    QTest::newRow("1000 bytes inserted") << qint64(700000) << qint64(0) << qint64(1000);
    QTest::newRow("5000 bytes removed") << qint64(1500000) << qint64(5000) << qint64(0);
    QTest::newRow("at the start") << qint64(0) << qint64(10) << qint64(30);
}

void TestChunks::an_edit_changes_few_chunks() {
    QFETCH(qint64, at);
    QFETCH(qint64, removed);
    QFETCH(qint64, inserted);
    WorkingDir dir;
    const QByteArray old_bytes = random_bytes(2 << 20, 3);
    QByteArray new_bytes = old_bytes;
    // Replacing 0 bytes inserts and replacing with nothing removes, so one call serves all rows.
    // When nothing is inserted the helper is still asked for 4 bytes, of which left(0) keeps none.
    new_bytes.replace(at, removed, random_bytes(inserted + 4, 4).left(inserted));
    std::set<quint64> old_hashes;
    for (const chunks::Chunk& chunk : cut(old_bytes))
        old_hashes.insert(chunk.hash);
    qint64 missing = 0;
    for (const chunks::Chunk& chunk : cut(new_bytes))
        if (!old_hashes.count(chunk.hash))
            missing += chunk.length;
    // Only the chunks around the edit change (a few of 4 KiB); the rest of the 2 MiB
    // are found again.
    QVERIFY2(missing > 0 && missing < 8 * chunks::AVERAGE_LENGTH,
             qPrintable(QString::number(missing)));
}

void TestChunks::index_refused_data() {
    QTest::addColumn<int>("offset"); // where `bytes` are written; -1: the last byte cut
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("size_delta"); // on the file size the caller expects
    QTest::addColumn<bool>("intact");
    // The control row: writing T over the T already there leaves the index as it was, so a refusal
    // in another row comes from its own change.
    QTest::newRow("as written") << 0 << QByteArray("T") << qint64(0) << true;
    QTest::newRow("other magic") << 0 << QByteArray("X") << qint64(0) << false;
    QTest::newRow("other version") << 7 << QByteArray("1") << qint64(0) << false;
    QTest::newRow("other average length") << 13 << QByteArray("\x40") << qint64(0) << false;
    QTest::newRow("other hash length") << 20 << QByteArray("\x10") << qint64(0) << false;
    // The index itself is unharmed here; only the size the caller expects is one byte more than
    // the chunks add up to.
    QTest::newRow("other file size") << 0 << QByteArray("T") << qint64(1) << false;
    QTest::newRow("cut short") << -1 << QByteArray() << qint64(0) << false;
    // The array is built from a count, because a literal of zero bytes would end at its first one
    // and be empty.
    QTest::newRow("a chunk of no bytes") << 36 << QByteArray(4, '\0') << qint64(0) << false;
}

void TestChunks::index_refused() {
    QFETCH(int, offset);
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, size_delta);
    QFETCH(bool, intact);
    WorkingDir dir;
    const QByteArray file = random_bytes(200000, 5);
    const std::vector<chunks::Chunk> written = cut(file);
    QByteArray index = chunks::write_index(written);
    // Measured before the damage below, so the limit is tested on a real index.
    QVERIFY(index.size() <= chunks::max_index_size(file.size()));
    // Chopping shortens the index, while the replacement swaps equal numbers of bytes and keeps
    // its size, so those rows fail on content alone.
    if (offset < 0)
        index.chop(1);
    else
        index.replace(offset, bytes.size(), bytes);
    const auto read = chunks::read_index(index, file.size() + size_delta);
    QCOMPARE(read.has_value(), intact);
    if (intact) {
        QCOMPARE(lengths(*read), lengths(written));
        for (size_t i = 0; i < written.size(); ++i)
            QCOMPARE((*read)[i].hash, written[i].hash);
    }
}

// The launcher cuts an installed package in slices on several threads: it must
// cover the file and find the one-piece cut's chunks but for a few at each edge.
void TestChunks::sliced_cut_differs_only_at_slice_edges() {
    WorkingDir dir;
    const QByteArray bytes = random_bytes(72 << 20, 6);
    const std::vector<chunks::Chunk> whole = cut(bytes);
    const auto sliced = chunks::cut_file("file.pak");
    QVERIFY(sliced);
    qint64 covered = 0, differing = 0;
    std::set<quint64> whole_hashes;
    for (const chunks::Chunk& chunk : whole)
        whole_hashes.insert(chunk.hash);
    for (const chunks::Chunk& chunk : *sliced) {
        covered += chunk.length;
        if (!whole_hashes.count(chunk.hash))
            differing += chunk.length;
    }
    QCOMPARE(covered, qint64(bytes.size()));
    // One slice per thread is assumed, so 8 threads make 7 inner edges and allow 28 chunks of
    // maximum length to differ. With a single thread nothing may differ.
    const int edges = QThread::idealThreadCount() - 1;
    QVERIFY2(differing <= edges * 4 * chunks::MAX_LENGTH, qPrintable(QString::number(differing)));
    // The flag is already set when the cut starts, so it must give no result, just as for a file
    // that is not there.
    std::atomic<bool> stop{true};
    QVERIFY(!chunks::cut_file("file.pak", &stop));
    QVERIFY(!chunks::cut_file("no such file.pak"));
}

// The publisher cuts finer as it cuts, a block at a time on several threads; the
// launcher cuts one chunk's bytes alone. Both must find the same fine chunks, also
// for a chunk that spans two of the publisher's blocks.
void TestChunks::fine_cut_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("less than a fine chunk") << 100;
    QTest::newRow("one block exactly") << (8 << 20);
    // This is 20983865 bytes, so with blocks of 8 MiB the third one is only partly filled.
    QTest::newRow("several blocks") << (20 << 20) + 12345;
}

void TestChunks::fine_cut() {
    QFETCH(int, size);
    WorkingDir dir;
    const QByteArray bytes = random_bytes(size, 8);
    write_file("file.pak", bytes);
    const auto cut = chunks::file_chunks("file.pak", &fine_index::FINE);
    QVERIFY(cut);
    // Cut again without the fine chunks, to show that asking for them does not move the coarse
    // boundaries.
    const std::vector<chunks::Chunk> coarse = chunks::file_chunks("file.pak")->chunks;
    QCOMPARE(lengths(cut->chunks), lengths(coarse));
    QCOMPARE(cut->sha256, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    QCOMPARE(cut->fine.size(), coarse.size());
    qint64 at = 0, pieces = 0;
    for (size_t i = 0; i < coarse.size(); ++i) {
        // The chunk is cut from its own bytes, with no knowledge of what precedes it in the file.
        const auto alone = fine_index::cut_chunk(bytes.constData() + at, coarse[i].length);
        QCOMPARE(lengths(cut->fine[i]), lengths(alone));
        // The file cut keeps a hash that fine_hash must first bring to the form cut_chunk returns.
        // The lengths were compared before, so both lists have an entry k.
        for (size_t k = 0; k < alone.size(); ++k)
            QCOMPARE(fine_index::fine_hash(cut->fine[i][k].hash), alone[k].hash);
        at += coarse[i].length;
        pieces += qint64(alone.size());
    }
    // Small inputs are left out: a few pieces say nothing about an average, and the empty file has
    // none to divide by.
    if (size > (1 << 20)) { // about the fine average
        const qint64 average = size / pieces;
        QVERIFY2(average > fine_index::FINE.average / 2 && average < fine_index::FINE.average * 2,
                 qPrintable(QString::number(average)));
    }
}

// A head is read only for the very package and chunk index it was written for.
void TestChunks::fine_head_refused_data() {
    QTest::addColumn<int>("offset"); // where `bytes` are written; -1: the last byte cut
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("intact");
    QTest::newRow("as written") << 0 << QByteArray("T") << true;
    QTest::newRow("other magic") << 0 << QByteArray("X") << false;
    QTest::newRow("other fine average") << 12 << QByteArray("\x01") << false;
    QTest::newRow("other package size") << 24 << QByteArray("\x01") << false;
    QTest::newRow("other chunk count") << 32 << QByteArray("\x01") << false;
    QTest::newRow("other package hash") << 36 << QByteArray("\x01") << false;
    // The raw hash starts at 36 and takes 32 bytes, so the count for the first chunk stands at 68.
    QTest::newRow("no fine chunk in a chunk") << 68 << QByteArray(1, '\0') << false;
    QTest::newRow("more fine chunks than a chunk holds") << 68 << QByteArray("\xff") << false;
    QTest::newRow("cut short") << -1 << QByteArray() << false;
}

void TestChunks::fine_head_refused() {
    QFETCH(int, offset);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, intact);
    WorkingDir dir;
    write_file("file.pak", random_bytes(200000, 9));
    const auto cut = chunks::file_chunks("file.pak", &fine_index::FINE);
    // The cut reports its hash as hex text, while the head holds the 32 raw bytes.
    const QByteArray sha256 = QByteArray::fromHex(cut->sha256);
    // The full output is trimmed to the head, whose length follows from the number of coarse
    // chunks. The reader must manage without the rest.
    QByteArray head = fine_index::write(cut->fine, cut->size, sha256)
                          .left(fine_index::head_bytes(cut->chunks.size()));
    if (offset < 0)
        head.chop(1);
    else
        head.replace(offset, bytes.size(), bytes);
    const auto read = fine_index::read_head(head, cut->chunks, cut->size, sha256);
    QCOMPARE(read.has_value(), intact);
    if (intact)
        for (size_t i = 0; i < cut->fine.size(); ++i)
            QCOMPARE(read->counts[i], int(cut->fine[i].size()));
}

TARROW_TEST_MAIN(TestChunks)
#include "test_chunks.moc"
