#include "catalogue_builder.h"
#include "common/chunks.h"
#include "common/fine_index.h"
#include "library/game_library.h"
#include "package_server.h"
#include "support/catalogue_builder.h"
#include "support/nginx.h"
#include "support/package_indexes.h"
#include "support/test_main.h"
#include "support/window_fixture.h"
#include "transfer/delta_download.h"
#include "transfer/delta_plan.h"

#include <QNetworkAccessManager>
#include <QProcess>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTest>
#include <mutex>
#include <thread>

Q_DECLARE_METATYPE(TestServer::Reply)

namespace {

// "replace 0.5 5000; insert 0 100; remove 1 300": edits at a share of the package's
// length (1 is its end), applied one after the other.
QByteArray edited(QByteArray bytes, const QString& edits, quint32 seed = 7) {
    for (const QString& edit : edits.split(u';', Qt::SkipEmptyParts)) {
        const QStringList parts = edit.split(u' ', Qt::SkipEmptyParts);
        const qsizetype length = parts[2].toInt();
        const qsizetype at = qMin(qsizetype(parts[1].toDouble() * double(bytes.size())),
                                  bytes.size() - (parts[0] == "insert" ? 0 : length));
        if (parts[0] == "replace")
            bytes.replace(at, length, random_bytes(length, seed++));
        else if (parts[0] == "insert")
            bytes.insert(at, random_bytes(length, seed++));
        else
            bytes.remove(at, length);
    }
    return bytes;
}

// Version 1 of a package installed and recorded; the server offers version 2
// with its chunk index.
struct Delta {
    WorkingDir dir;
    TestServer server;
    QString lib = make_library(dir.path("lib"));
    QString package = QDir(game_library::mods_path(lib)).filePath("m1.pak");
    QByteArray old_bytes = random_bytes(1 << 20, 1);
    QByteArray new_bytes;
    std::vector<QString> bar_texts;
    std::unique_ptr<Window> w;
    std::optional<QString> catalogue_url; // else the test server's
    QString recorded = "1";               // the installed version of old_bytes
    // The fine index the catalogue names, served as this reply (its body, when
    // empty, the right one).
    std::optional<TestServer::Reply> fine;
    std::vector<CatalogueMod> also; // listed after m1

    explicit Delta(const QString& edits) : new_bytes(edited(old_bytes, edits)) {}

    // `reply` serves new_bytes unless it has a body; the catalogue names `hash`
    // (new_bytes' by default) and the index of `indexed` (new_bytes by default).
    void serve(TestServer::Reply reply = {}, std::optional<QByteArray> index = {},
               QByteArray hash = {}) {
        if (reply.body.empty())
            reply.body = new_bytes.toStdString();
        if (reply.etag.empty())
            reply.etag = "\"v2\"";
        server.route("/down/m1.pak", reply);
        server.route("/down/m1.pak.chunks", index.value_or(index_of(new_bytes)).toStdString());
        CatalogueMod mod{"m1",
                         "模组一",
                         "2",
                         server.url("/down/m1.pak"),
                         qint64(reply.body.size()),
                         hash.isEmpty() ? sha256(new_bytes) : hash,
                         server.url("/down/m1.pak.chunks")};
        if (fine) {
            const auto [file, head] = fine_index_of(new_bytes);
            if (fine->body.empty())
                fine->body = file.toStdString();
            server.route("/down/m1.pak.fine", *fine);
            mod.fine_chunks = {{server.url("/down/m1.pak.fine"), head}};
        }
        std::vector<CatalogueMod> mods{mod};
        mods.insert(mods.end(), also.begin(), also.end());
        server.route("/catalogue.json", catalogue_json(mods));
    }
    using Button = QPushButton* Tarrow::*;
    bool start(Button button = &Tarrow::download_btn, bool old_file = true) {
        if (old_file)
            write_file(package, old_bytes);
        write_file(
            "mod_version.json",
            QStringLiteral(R"({"m1":{"version":"%1","name":"模组一"}})").arg(recorded).toUtf8());
        if (catalogue_url) {
            TarrowConfig config = Window::test_config();
            config.version_check_url = *catalogue_url;
            w = std::make_unique<Window>(config);
        } else {
            w = std::make_unique<Window>(server);
        }
        if (!w->open_on(lib, "m1"))
            return false;
        QProgressBar* bar = w->tarrow.progress_bar;
        QObject::connect(bar, &QProgressBar::valueChanged,
                         [this, bar] { bar_texts.push_back(bar->format()); });
        (w->tarrow.*button)->click();
        return true;
    }
    bool run(Button button = &Tarrow::download_btn) { return start(button) && w->wait_idle(); }

    std::vector<std::string> ranges() const { return server.ranges("/down/m1.pak"); }
    int whole_requests() const {
        const auto all = ranges();
        return int(std::count(all.begin(), all.end(), std::string()));
    }
    // Bytes asked for with ranges, several to a request or one, each range checked
    // to lie inside the package.
    qint64 range_bytes() const {
        qint64 total = 0;
        for (const std::string& header : ranges()) {
            if (header.empty())
                continue;
            if (!header.starts_with("bytes="))
                return -1;
            for (const QByteArray& range : QByteArray::fromStdString(header.substr(6)).split(',')) {
                qint64 first = -1, last = -1;
                if (std::sscanf(range.constData(), "%lld-%lld", &first, &last) != 2 || first < 0 ||
                    last < first || last >= new_bytes.size())
                    return -1;
                total += last - first + 1;
            }
        }
        return total;
    }
    // The bytes of the chunks that the old file lacks, whole.
    qint64 missing_chunk_bytes() const {
        const delta::Plan plan = delta::match(cut_of(new_bytes).chunks, cut_of(old_bytes).chunks);
        qint64 bytes = 0;
        for (const delta::Range& range : plan.fetches)
            bytes += range.end - range.begin;
        return bytes;
    }
    bool bar_showed(const QString& part) const {
        return std::any_of(bar_texts.begin(), bar_texts.end(),
                           [&](const QString& text) { return text.contains(part); });
    }
    bool temp_left() const { return QFileInfo::exists(dir.path("temp_mod_downloads")); }
};

constexpr char TWELVE_PLACES[] = "replace 0.05 4000; insert 0.1 500; replace 0.2 9000;"
                                 "remove 0.3 700; replace 0.4 100; insert 0.5 3000;"
                                 "replace 0.6 2000; remove 0.65 20; replace 0.7 8000;"
                                 "insert 0.8 64; replace 0.9 1; remove 0.95 4096";

} // namespace

class TestDelta : public QObject {
    Q_OBJECT
private slots:
    void fetches_only_changed_chunks_data();
    void fetches_only_changed_chunks();
    void fine_index_data();
    void fine_index();
    void middles_of_a_long_run_data();
    void middles_of_a_long_run();
    void repeats_fetched_once();
    void long_head_after_the_plan_data();
    void long_head_after_the_plan();
    void falls_back_to_whole_download_data();
    void falls_back_to_whole_download();
    void never_a_wrong_file_data();
    void never_a_wrong_file();
    void dropped_range_resumes_data();
    void dropped_range_resumes();
    void cancel_mid_way();
    void sync_repairs_from_chunks();
    void sync_reuse_figure_of_updates_under_way();
    void without_chunks_as_before();
    void real_servers_data();
    void real_servers();
    void several_ranges_to_a_request_data();
    void several_ranges_to_a_request();
    void if_range_only_with_a_strong_validator_data();
    void if_range_only_with_a_strong_validator();
    void busy_host_data();
    void busy_host();
    void endless_index();
};

void TestDelta::fetches_only_changed_chunks_data() {
    QTest::addColumn<QString>("edits");
    QTest::addColumn<qint64>("changed"); // bytes of the new package that are new
    QTest::addColumn<int>("pace_ms");    // between pieces of 4 KiB; 0: at full speed
    QTest::newRow("replaced at the start") << "replace 0 3000" << qint64(3000) << 0;
    QTest::newRow("replaced in the middle") << "replace 0.5 20000" << qint64(20000) << 0;
    QTest::newRow("replaced at the end") << "replace 1 3000" << qint64(3000) << 0;
    QTest::newRow("inserted at the start") << "insert 0 1000" << qint64(1000) << 0;
    QTest::newRow("inserted in the middle") << "insert 0.5 1000" << qint64(1000) << 0;
    QTest::newRow("appended") << "insert 1 1000" << qint64(1000) << 0;
    QTest::newRow("removed at the start") << "remove 0 5000" << qint64(0) << 0;
    QTest::newRow("removed in the middle") << "remove 0.5 5000" << qint64(0) << 0;
    QTest::newRow("cut at the end") << "remove 1 5000" << qint64(0) << 0;
    QTest::newRow("twelve places")
        << QString(TWELVE_PLACES) << qint64(4000 + 500 + 9000 + 100 + 3000 + 2000 + 8000 + 64 + 1)
        << 0;
    // The ranges come after the copied chunks: the whole file's hash waits for them.
    QTest::newRow("served slowly")
        << "replace 0.1 3000; replace 0.5 20000; insert 0.9 100" << qint64(23100) << 20;
}

void TestDelta::fetches_only_changed_chunks() {
    QFETCH(QString, edits);
    QFETCH(qint64, changed);
    QFETCH(int, pace_ms);
    Delta d(edits);
    TestServer::Reply reply;
    reply.pace_ms = pace_ms;
    reply.chunk_bytes = 4096;
    d.serve(reply);
    QVERIFY(d.run());

    QVERIFY(read_file(d.package) == d.new_bytes);
    QCOMPARE(recorded_version("m1"), QString("2"));
    QCOMPARE(d.w->dialogs.log,
             (std::vector<Dialog>{
                 {"information", "成功", "MOD安装/更新完成！\n名称: 模组一\n版本: v2"}}));
    QCOMPARE(d.whole_requests(), 0);
    QCOMPARE(d.server.hits("/down/m1.pak.chunks"), 1);
    // What is new, and at most a chunk's worth on either side of each edit.
    const qint64 fetched = d.range_bytes();
    const int places = int(edits.count(u';')) + 1;
    QVERIFY2(fetched > 0 && fetched >= changed &&
                 fetched <= changed + places * 2 * chunks::MAX_LENGTH,
             qPrintable(QString::number(fetched)));
    // Every range after the first is guarded by the first answer's validator.
    const auto if_ranges = d.server.if_ranges("/down/m1.pak");
    QCOMPARE(if_ranges.front(), std::string());
    for (size_t i = 1; i < if_ranges.size(); ++i)
        QCOMPARE(if_ranges[i], std::string("\"v2\""));
    const QString reused =
        QStringLiteral("复用 %1%").arg((d.new_bytes.size() - fetched) * 100 / d.new_bytes.size());
    QVERIFY2(d.bar_showed(reused),
             qPrintable(QStringList(d.bar_texts.begin(), d.bar_texts.end()).join(" | ") + " / " +
                        reused));
    QVERIFY(d.w->saw_status("⬇️ 正在下载: 模组一 (m1.pak) ..."));
    QVERIFY(d.w->saw_status("✅ [模组一] 安装/更新完成！"));
    QVERIFY(!d.temp_left());
}

// With the fine index a changed chunk comes as the fine chunks that the old file
// lacks; whatever is wrong with the fine index, the chunk comes whole, as without it.
void TestDelta::fine_index_data() {
    QTest::addColumn<QString>("edits");
    QTest::addColumn<QString>("fine"); // how the fine index is served
    QTest::addColumn<bool>("finer");   // fewer bytes than the chunks around the edits
    QTest::addColumn<int>("fine_requests");
    QTest::newRow("a change inside a chunk") << "replace 0.5 300"
                                             << "right" << true << 2;
    QTest::newRow("an insert shifts the rest of its chunk") << "insert 0.5 200"
                                                            << "right" << true << 2;
    QTest::newRow("a removal") << "remove 0.3 100"
                               << "right" << true << 2;
    QTest::newRow("twelve places") << QString(TWELVE_PLACES) << "right" << true << 2;
    QTest::newRow("no fine index in the catalogue") << "replace 0.5 300"
                                                    << "none" << false << 0;
    QTest::newRow("its host answers 200 to a range") << "replace 0.5 300"
                                                     << "no ranges" << false << 1;
    QTest::newRow("the records' range refused") << "replace 0.5 300"
                                                << "records refused" << false << 2;
    QTest::newRow("missing") << "replace 0.5 300"
                             << "missing" << false << 1;
    QTest::newRow("another package's") << "replace 0.5 300"
                                       << "another" << false << 1;
    QTest::newRow("every hash wrong") << "replace 0.5 300"
                                      << "hashes wrong" << false << 2;
    // The fine chunks found are copied; one fetched fails its hash, and the chunk
    // comes whole.
    QTest::newRow("every other hash wrong") << "replace 0.5 300"
                                            << "every other hash wrong" << false << 2;
}

void TestDelta::fine_index() {
    QFETCH(QString, edits);
    QFETCH(QString, fine);
    QFETCH(bool, finer);
    QFETCH(int, fine_requests);
    Delta d(edits);
    if (fine != "none") {
        TestServer::Reply reply;
        const auto [file, head] = fine_index_of(d.new_bytes);
        QByteArray body = file;
        if (fine == "another")
            body = fine_index_of(edited(d.new_bytes, "replace 0.1 10")).first;
        for (qint64 at = head, i = 0; fine.contains("wrong") && at < body.size();
             at += fine_index::RECORD_BYTES, ++i)
            if (fine == "hashes wrong" || i % 2 == 1)
                body[at + 2] = char(body[at + 2] ^ 0x5a);
        reply.body = body.toStdString();
        if (fine == "no ranges")
            reply.no_ranges = true;
        if (fine == "missing")
            reply.status = 404;
        if (fine == "records refused") {
            reply.faults = 1;
            reply.then = std::make_shared<TestServer::Reply>(reply);
            reply.then->no_ranges = true;
        }
        d.fine = reply;
    }
    d.serve();
    QVERIFY(d.run());
    QVERIFY(read_file(d.package) == d.new_bytes);
    QCOMPARE(recorded_version("m1"), QString("2"));
    QCOMPARE(d.whole_requests(), 0);
    QCOMPARE(d.server.hits("/down/m1.pak.fine"), fine_requests);
    const qint64 coarse = d.missing_chunk_bytes();
    const qint64 fetched = d.range_bytes();
    QVERIFY2(
        finer ? fetched < coarse : fetched >= coarse,
        qPrintable(QStringLiteral("%1 bytes fetched, %2 in the chunks").arg(fetched).arg(coarse)));
}

// A long run is small changes packed close or new bytes, which only the old file
// can tell: a sample of its middle is cut finer first, and decides for the rest.
void TestDelta::middles_of_a_long_run_data() {
    QTest::addColumn<QString>("edits");
    QTest::addColumn<QString>("fine"); // how the fine index is served
    QTest::addColumn<bool>("rest_finer");
    QString packed; // 8 bytes every 2 KiB: every chunk of the middle fifth touched
    for (int k = 0; k < 100; ++k)
        packed += QStringLiteral("replace %1 8;").arg(0.4 + k * 0.002);
    QTest::newRow("small changes packed close") << packed << "right" << true;
    QTest::newRow("new bytes") << "replace 0.3 300000"
                               << "right" << false;
    // A fine chunk that fails its record: its chunk comes whole.
    QTest::newRow("packed, records that lie") << packed << "every other hash wrong" << true;
}

void TestDelta::middles_of_a_long_run() {
    QFETCH(QString, edits);
    QFETCH(QString, fine);
    QFETCH(bool, rest_finer);
    Delta d(edits);
    TestServer::Reply reply;
    const auto [file, head] = fine_index_of(d.new_bytes);
    QByteArray body = file;
    for (qint64 at = head, i = 0; fine != "right" && at < body.size();
         at += fine_index::RECORD_BYTES, ++i)
        if (i % 2 == 1)
            body[at + 2] = char(body[at + 2] ^ 0x5a);
    reply.body = body.toStdString();
    d.fine = reply;
    d.serve();
    QVERIFY(d.run());
    QVERIFY(read_file(d.package) == d.new_bytes);
    QCOMPARE(d.whole_requests(), 0);
    // The head, the records of the edges and the sample, then those of the rest.
    QCOMPARE(d.server.hits("/down/m1.pak.fine"), rest_finer ? 3 : 2);
    qint64 records = 0; // asked for after the head
    const auto asked = d.server.ranges("/down/m1.pak.fine");
    for (auto header = asked.begin() + 1; header != asked.end(); ++header)
        for (const QByteArray& range : QByteArray::fromStdString(header->substr(6)).split(',')) {
            qint64 first = 0, last = -1;
            std::sscanf(range.constData(), "%lld-%lld", &first, &last);
            records += last - first + 1;
        }
    const qint64 coarse = d.missing_chunk_bytes();
    const qint64 all_records = coarse / fine_index::FINE.average * fine_index::RECORD_BYTES;
    const qint64 fetched = d.range_bytes();
    const QString sizes = QStringLiteral("%1 bytes fetched, %2 in the chunks, %3 of records")
                              .arg(fetched)
                              .arg(coarse)
                              .arg(records);
    if (!rest_finer) // the sample's records alone, and the run whole but at its edges
        QVERIFY2(records < all_records / 4 && fetched > coarse * 9 / 10, qPrintable(sizes));
    else if (fine == "right") // about a fine chunk for each change
        QVERIFY2(fetched < coarse / 2, qPrintable(sizes));
    else // the chunks whole, after the fine chunks that failed
        QVERIFY2(fetched > coarse * 9 / 10, qPrintable(sizes));
}

// A run of zeros and a block repeated come once, and are copied from there.
void TestDelta::repeats_fetched_once() {
    Delta d("replace 0.9 1");
    const QByteArray block = random_bytes(64 * 1024, 9);
    d.new_bytes.replace(200 * 1024, 256 * 1024, QByteArray(256 * 1024, '\0'));
    d.new_bytes.replace(600 * 1024, 256 * 1024, block.repeated(4));
    d.serve();
    QVERIFY(d.run());
    QVERIFY(read_file(d.package) == d.new_bytes);
    QCOMPARE(d.whole_requests(), 0);
    const qint64 fetched = d.range_bytes();
    QVERIFY2(fetched < 3 * 64 * 1024, qPrintable(QString::number(fetched)));
}

// A large package's head is fetched only once the plan shows that fine chunks pay;
// a head that then fails leaves the chunks to come whole.
void TestDelta::long_head_after_the_plan_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("finer");
    QTest::newRow("it pays") << 200 << true;
    QTest::newRow("then missing") << 404 << false;
}

void TestDelta::long_head_after_the_plan() {
    QFETCH(int, status);
    QFETCH(bool, finer);
    Delta d("replace 0.5 300");
    TestServer::Reply fine;
    fine.status = status;
    d.fine = fine;
    d.serve();
    write_file(d.package, d.old_bytes);
    QNetworkAccessManager network;
    DeltaDownload::Source source{d.server.url("/down/m1.pak"), d.server.url("/down/m1.pak.chunks"),
                                 d.package, d.new_bytes.size(), sha256(d.new_bytes)};
    source.fine = {d.server.url("/down/m1.pak.fine"), fine_index_of(d.new_bytes).second, 0};
    DeltaDownload delta(source, d.dir.path("built.pak"), TransferLimits{}, &network, nullptr);
    std::optional<DeltaDownload::Outcome> outcome;
    connect(&delta, &DeltaDownload::finished, this,
            [&](DeltaDownload::Outcome end, const QString&) { outcome = end; });
    delta.start();
    QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 15000);
    QCOMPARE(*outcome, DeltaDownload::Outcome::Done);
    QVERIFY(read_file(d.dir.path("built.pak")) == d.new_bytes);
    QCOMPARE(d.server.hits("/down/m1.pak.fine"), finer ? 2 : 1);
    const qint64 fetched = d.range_bytes(), coarse = d.missing_chunk_bytes();
    QVERIFY2(
        finer ? fetched < coarse : fetched >= coarse,
        qPrintable(QStringLiteral("%1 bytes fetched, %2 in the chunks").arg(fetched).arg(coarse)));
}

// Each trouble ends the delta; the package then comes whole in the same job.
void TestDelta::falls_back_to_whole_download_data() {
    QTest::addColumn<TestServer::Reply>("reply");
    QTest::addColumn<QByteArray>("index"); // empty: the right one
    QTest::addColumn<int>("index_status");
    QTest::addColumn<bool>("unrelated_old_file");
    TestServer::Reply plain;
    TestServer::Reply no_ranges;
    no_ranges.no_ranges = true;
    QTest::newRow("no index") << plain << QByteArray() << 404 << false;
    QTest::newRow("unreadable index") << plain << QByteArray("TRWCHNK1 damaged") << 200 << false;
    QTest::newRow("index of another size")
        << plain << index_of(random_bytes(5000, 3)) << 200 << false;
    QTest::newRow("index larger than the package could need")
        << plain << QByteArray(2 << 20, 'x') << 200 << false;
    QTest::newRow("server answers 200 to a range") << no_ranges << QByteArray() << 200 << false;
    QTest::newRow("nothing in the old file to reuse") << plain << QByteArray() << 200 << true;
    // The first range comes under one validator, the next under another: the
    // package changed between them, and If-Range gets the whole file.
    TestServer::Reply republished;
    republished.faults = 1;
    republished.then = std::make_shared<TestServer::Reply>();
    republished.then->etag = "\"v3\"";
    QTest::newRow("validator changed between ranges")
        << republished << QByteArray() << 200 << false;
    // A server that serves the range whatever If-Range says: the validator on the
    // answer tells.
    TestServer::Reply careless = republished;
    careless.then = std::make_shared<TestServer::Reply>(*republished.then);
    careless.then->if_range_ignored = true;
    QTest::newRow("validator changed, If-Range ignored")
        << careless << QByteArray() << 200 << false;
}

void TestDelta::falls_back_to_whole_download() {
    QFETCH(TestServer::Reply, reply);
    QFETCH(QByteArray, index);
    QFETCH(int, index_status);
    QFETCH(bool, unrelated_old_file);
    Delta d("replace 0.2 3000; replace 0.8 3000");
    if (reply.then)
        reply.then->body = d.new_bytes.toStdString();
    d.serve(reply, index.isEmpty() ? std::nullopt : std::optional(index));
    if (index_status != 200) {
        TestServer::Reply missing;
        missing.status = index_status;
        d.server.route("/down/m1.pak.chunks", missing);
    }
    if (unrelated_old_file)
        d.old_bytes = random_bytes(d.old_bytes.size(), 99);
    QVERIFY(d.run());

    QVERIFY(read_file(d.package) == d.new_bytes);
    QCOMPARE(recorded_version("m1"), QString("2"));
    QCOMPARE(d.w->dialogs.log.size(), size_t(1));
    QCOMPARE(d.w->dialogs.log[0].title, QString("成功"));
    QCOMPARE(d.whole_requests(), 1);
    QCOMPARE(d.ranges().back(), std::string()); // the whole download came last
    QVERIFY(!d.temp_left());
}

// When the server's bytes are not what the catalogue names, the delta gives up
// and the whole download fails as it always has: the old package and record stay.
void TestDelta::never_a_wrong_file_data() {
    QTest::addColumn<QString>("served_edits"); // applied to the new package
    QTest::addColumn<bool>("wrong_hash");      // the catalogue's SHA-256 is not the package's
    QTest::newRow("served bytes differ from the index") << "replace 0.2 100" << false;
    QTest::newRow("catalogue hash wrong, index right") << "" << true;
    QTest::newRow("republished after the index, same validator") << "replace 0.8 100" << false;
}

void TestDelta::never_a_wrong_file() {
    QFETCH(QString, served_edits);
    QFETCH(bool, wrong_hash);
    Delta d("replace 0.2 3000; replace 0.8 3000");
    TestServer::Reply reply;
    reply.body = edited(d.new_bytes, served_edits, 50).toStdString();
    d.serve(reply, index_of(d.new_bytes), wrong_hash ? QByteArray(64, '0') : sha256(d.new_bytes));
    QVERIFY(d.run());

    QVERIFY(read_file(d.package) == d.old_bytes);
    QCOMPARE(recorded_version("m1"), QString("1"));
    QCOMPARE(d.w->dialogs.log.size(), size_t(1));
    QCOMPARE(d.w->dialogs.log[0].title, QString("错误"));
    QVERIFY2(d.w->dialogs.log[0].text.contains("SHA-256 校验值不符"),
             qPrintable(d.w->dialogs.log[0].text));
    QVERIFY(d.w->saw_status("❌ [模组一] 安装失败"));
    QCOMPARE(d.whole_requests(), 1);
    QVERIFY(!d.temp_left());
}

void TestDelta::dropped_range_resumes_data() {
    QTest::addColumn<int>("stall_ms"); // silence after the cut, before the connection closes
    QTest::newRow("connection drops") << 0;
    QTest::newRow("transfer stalls") << 4000; // longer than the test's stall time-out
}

void TestDelta::dropped_range_resumes() {
    QFETCH(int, stall_ms);
    Delta d("replace 0.5 100000");
    TestServer::Reply reply;
    reply.faults = 1;
    reply.cut_after = (1 << 19) + 50000; // inside the one range
    reply.stall_after_cut_ms = stall_ms;
    d.serve(reply);
    QVERIFY(d.run());

    QVERIFY(read_file(d.package) == d.new_bytes);
    // Qt itself may send the first request once more on a connection the server
    // had closed: the same range twice.
    auto ranges = d.ranges();
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
    QCOMPARE(ranges.size(), size_t(2));
    qint64 first[2], last[2];
    for (int i = 0; i < 2; ++i)
        QCOMPARE(std::sscanf(ranges[size_t(i)].c_str(), "bytes=%lld-%lld", &first[i], &last[i]), 2);
    // The chunks checked before the drop are not asked for again.
    QVERIFY(first[1] > first[0]);
    QVERIFY(first[1] <= reply.cut_after);
    QCOMPARE(last[1], last[0]);
    QVERIFY(d.w->saw_status("🔁 [模组一] 下载中断，0.02 秒后重试 (1/3)..."));
}

void TestDelta::cancel_mid_way() {
    Delta d("replace 0.5 200000");
    TestServer::Reply slow;
    slow.pace_ms = 100;
    slow.chunk_bytes = 4096; // 40 KB/s: the range takes seconds
    d.serve(slow);
    QVERIFY(d.start());
    QTRY_VERIFY(d.server.hits("/down/m1.pak") > 0);
    QTRY_VERIFY(!d.w->tarrow.cancel_btn->isHidden());
    d.w->tarrow.cancel_btn->click();
    QVERIFY(d.w->wait_idle());

    QVERIFY(d.w->saw_status("⏹ [模组一] 已取消下载"));
    QVERIFY(d.w->dialogs.log.empty());
    QVERIFY(read_file(d.package) == d.old_bytes);
    QCOMPARE(recorded_version("m1"), QString("1"));
    QCOMPARE(d.whole_requests(), 0);
    QVERIFY(!d.temp_left());
}

// A package damaged on disk is mended from its own good chunks.
void TestDelta::sync_repairs_from_chunks() {
    Delta d("");
    d.serve();
    d.old_bytes = edited(d.new_bytes, "replace 0.3 10000");
    d.recorded = "2";
    QVERIFY(d.run(&Tarrow::sync_btn));

    QVERIFY(read_file(d.package) == d.new_bytes);
    QCOMPARE(d.w->dialogs.log,
             (std::vector<Dialog>{{"information", "成功", "同步完成：已安装/更新 1 个MOD。"}}));
    QCOMPARE(d.whole_requests(), 0);
    QVERIFY(d.range_bytes() < 10000 + 2 * chunks::MAX_LENGTH);
    QVERIFY2(d.bar_showed("已完成 0/1 个  ·  复用 9"),
             qPrintable(QStringList(d.bar_texts.begin(), d.bar_texts.end()).join(" | ")));
}

// The reuse figure is of the updates still under way: a package fetched whole
// after an update from chunks shows none.
void TestDelta::sync_reuse_figure_of_updates_under_way() {
    Delta d("replace 0.5 1000");
    const QByteArray whole = random_bytes(600'000, 9);
    TestServer::Reply paced;
    paced.body = whole.toStdString();
    paced.pace_ms = 20;
    paced.chunk_bytes = 16384; // about a second, long after m1's few chunks
    d.server.route("/down/m2.pak", paced);
    d.also = {CatalogueMod{"m2", "模组二", "1", d.server.url("/down/m2.pak")}.checked(whole)};
    d.serve();
    QVERIFY(d.run(&Tarrow::sync_btn));

    QVERIFY(read_file(d.package) == d.new_bytes);
    QVERIFY(read_file(QDir(game_library::mods_path(d.lib)).filePath("m2.pak")) == whole);
    const QString shown = QStringList(d.bar_texts.begin(), d.bar_texts.end()).join(" | ");
    const auto m1_done = std::find_if(d.bar_texts.begin(), d.bar_texts.end(), [](const QString& t) {
        return t.contains(u"已完成 1/2 个");
    });
    QVERIFY2(m1_done != d.bar_texts.end(), qPrintable(shown));
    QVERIFY2(std::any_of(d.bar_texts.begin(), m1_done,
                         [](const QString& t) { return t.contains(u"复用 9"); }),
             qPrintable(shown));
    QVERIFY2(std::none_of(m1_done, d.bar_texts.end(),
                          [](const QString& t) { return t.contains(u"复用"); }),
             qPrintable(shown));
}

// No "chunks" member, or nothing under the package's name: the whole package, as always.
void TestDelta::without_chunks_as_before() {
    for (const bool member : {false, true}) {
        Delta d("replace 0.5 100");
        d.serve();
        if (!member)
            d.server.route(
                "/catalogue.json",
                catalogue_json(
                    {CatalogueMod{"m1", "模组一", "2", d.server.url("/down/m1.pak")}.checked(
                        d.new_bytes)}));
        // With the member, the chunks are named but there is no old package.
        QVERIFY(d.start(&Tarrow::download_btn, !member));
        QVERIFY(d.w->wait_idle());
        QVERIFY(read_file(d.package) == d.new_bytes);
        QCOMPARE(d.ranges(), std::vector<std::string>{std::string()});
        QCOMPARE(d.server.hits("/down/m1.pak.chunks"), 0);
    }
}

// The publisher's folder served as a server owner serves it: by tarrow-publish
// itself, and by nginx as any static web server or CDN.
void TestDelta::real_servers_data() {
    QTest::addColumn<bool>("nginx");
    QTest::newRow("tarrow-publish serve") << false;
    QTest::newRow("nginx") << true;
}

void TestDelta::real_servers() {
    QFETCH(bool, nginx);
#ifdef Q_OS_WIN
    if (nginx)
        QSKIP("nginx is a Linux program here");
#endif
    if (nginx && !Nginx::installed())
        QSKIP("nginx is not installed (Debian package nginx-light)");
    // Enough places for several ranges to a request.
    Delta d(TWELVE_PLACES);
    const qint64 changed = 4000 + 500 + 9000 + 100 + 3000 + 2000 + 8000 + 64 + 1;
    const QString folder = d.dir.path("pkgs");
    write_file(folder + "/m1.pak", d.new_bytes);
    write_file(folder + "/tarrow-mods.json",
               R"([{"file":"m1.pak","id":"m1","name":"模组一","version":"2"}])");

    std::vector<std::string> log;
    std::mutex log_mutex;
    std::unique_ptr<PackageServer> publisher;
    std::thread serving;
    std::unique_ptr<Nginx> web;
    int port = 0;
    if (nginx) {
        port = free_port();
        web = std::make_unique<Nginx>(Nginx::static_server(QDir(folder).canonicalPath(), port),
                                      std::vector{port});
        QVERIFY(web->listening());
    } else {
        publisher = std::make_unique<PackageServer>(folder, [&](const std::string& line) {
            std::lock_guard lock(log_mutex);
            log.push_back(line);
        });
        QCOMPARE(publisher->bind("127.0.0.1", 0), QString());
        port = publisher->port();
        serving = std::thread([&] { publisher->run(); });
    }
    const QString base = QStringLiteral("http://127.0.0.1:%1/down").arg(port);
    const BuildResult built = build_catalogue({folder, base, {}, {}});
    QCOMPARE(built.error, QString());
    write_file(folder + "/catalogue.json", QByteArray::fromStdString(built.document));
    d.catalogue_url = base + "/catalogue.json";
    QVERIFY(d.run());
    if (publisher) {
        publisher->stop();
        serving.join();
    } else if (web) {
        log = web->log();
    }

    QVERIFY(read_file(d.package) == d.new_bytes);
    QCOMPARE(recorded_version("m1"), QString("2"));
    // Only parts of the package came, and not many bytes of them.
    qint64 fetched = 0;
    int index_fetches = 0;
    for (const std::string& line : log) {
        char method[8], uri[256];
        int status = 0;
        long long bytes = 0;
        QCOMPARE(std::sscanf(line.c_str(), "%7s %255s %d %lld", method, uri, &status, &bytes), 4);
        const std::string path(uri, std::strcspn(uri, "?")); // serve logs the query too
        if (path == "/down/m1.pak") {
            QCOMPARE(status, 206);
            fetched += bytes;
        }
        index_fetches += path == "/down/m1.pak.chunks";
    }
    QCOMPARE(index_fetches, 1);
    QVERIFY2(fetched >= changed && fetched <= changed + 12 * 2 * chunks::MAX_LENGTH,
             qPrintable(QString::number(fetched)));
}

// Ranges go many to a request. A server that cannot answer them so is asked one
// at a time instead; an answer cut off is taken up where it ended.
void TestDelta::several_ranges_to_a_request_data() {
    QTest::addColumn<TestServer::Reply>("reply");
    QTest::addColumn<bool>("one_at_a_time"); // after the first answer
    QTest::addColumn<bool>("retried");
    TestServer::Reply whole;
    QTest::newRow("one multipart answer") << whole << false << false;
    TestServer::Reply ok_200;
    ok_200.one_range_only = true;
    QTest::newRow("a 200 to several ranges") << ok_200 << true << false;
    TestServer::Reply malformed;
    malformed.own_multipart = true;
    QTest::newRow("a malformed multipart answer") << malformed << true << false;
    TestServer::Reply cut;
    cut.faults = 1;
    cut.cut_after = 6000; // inside the second part
    QTest::newRow("a multipart answer cut off") << cut << false << true;
    // A host that restarts cuts every answer at once: one fault, one try.
    TestServer::Reply restart = cut;
    restart.faults = delta::MAX_REQUESTS;
    restart.stall_after_cut_ms = 200; // all of them open when the first breaks
    QTest::newRow("every answer cut at once") << restart << false << true;
    // lighttpd answers the first 10 ranges of a request: the rest come in requests
    // of that size, and no retry is spent on it.
    TestServer::Reply fewer_parts;
    fewer_parts.max_parts = 2;
    QTest::newRow("fewer parts than ranges asked") << fewer_parts << false << false;
}

void TestDelta::several_ranges_to_a_request() {
    QFETCH(TestServer::Reply, reply);
    QFETCH(bool, one_at_a_time);
    QFETCH(bool, retried);
    Delta d(TWELVE_PLACES);
    d.serve(reply);
    QVERIFY(d.run());

    QVERIFY(read_file(d.package) == d.new_bytes);
    QCOMPARE(d.w->dialogs.log.at(0).title, QString("成功"));
    QCOMPARE(d.whole_requests(), 0);
    // Qt itself may send a request once more on a connection the server had closed.
    auto headers = d.ranges();
    headers.erase(std::unique(headers.begin(), headers.end()), headers.end());
    const auto several = [](const std::string& range) {
        return range.find(',') != std::string::npos;
    };
    QVERIFY(several(headers.front()));
    std::vector<std::string> later(headers.begin() + 1, headers.end());
    if (one_at_a_time) {
        // The others go once the first answer's head has come: a body that then
        // proves malformed finds at most those already sent with several ranges,
        // which the server may take after the first single ones.
        const auto sent_before = std::stable_partition(later.begin(), later.end(), several);
        QVERIFY(sent_before - later.begin() < delta::MAX_REQUESTS);
        later.erase(later.begin(), sent_before);
    }
    QCOMPARE(std::any_of(later.begin(), later.end(), several), !one_at_a_time);
    size_t asked = 0;
    for (const std::string& header : later)
        asked += size_t(std::count(header.begin(), header.end(), ',')) + 1;
    // After those, fewer requests than ranges, unless the server takes one range
    // at a time.
    QVERIFY(!later.empty());
    QCOMPARE(later.size() < asked, !one_at_a_time);
    QCOMPARE(d.w->saw_status("🔁 [模组一] 下载中断，0.02 秒后重试 (1/3)..."), retried);
    QVERIFY(!d.temp_left());
}

// If-Range goes only with a validator that tells one version of the file from
// another: without one the ranges go bare, and the hashes decide.
void TestDelta::if_range_only_with_a_strong_validator_data() {
    QTest::addColumn<QString>("last_modified");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("if_range"); // sent with the later ranges
    const QString now = "Thu, 17 Dec 2026 10:00:00 GMT";
    // Apache's answer in a file's first second: a weak ETag, and a time no older
    // than the answer, which it does not take as If-Range.
    QTest::newRow("Last-Modified of the answer's second") << now << now << "";
    QTest::newRow("Last-Modified a minute before the answer")
        << "Thu, 17 Dec 2026 09:59:00 GMT" << now << "Thu, 17 Dec 2026 09:59:00 GMT";
    QTest::newRow("Last-Modified without a Date") << now << ""
                                                  << "";
}

void TestDelta::if_range_only_with_a_strong_validator() {
    QFETCH(QString, last_modified);
    QFETCH(QString, date);
    QFETCH(QString, if_range);
    Delta d(TWELVE_PLACES);
    TestServer::Reply reply;
    reply.etag = "W/\"v2\"";
    reply.last_modified = last_modified.toStdString();
    if (!date.isEmpty())
        reply.headers = {{"Date", date.toStdString()}};
    reply.if_range_needs_strong = true;
    d.serve(reply);
    QVERIFY(d.run());
    QVERIFY(read_file(d.package) == d.new_bytes);
    QCOMPARE(d.whole_requests(), 0);
    const auto sent = d.server.if_ranges("/down/m1.pak");
    QVERIFY(sent.size() > 1);
    for (size_t i = 1; i < sent.size(); ++i)
        QCOMPARE(QString::fromStdString(sent[i]), if_range);
}

// A host that is busy or limits requests says when to come back: the index and
// the ranges wait for it, as the whole download does. A wait too long to hold the
// window fetches the package whole, from the start.
void TestDelta::busy_host_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("retry_after");
    QTest::addColumn<QString>("waited"); // the pause the status text names; "" for whole
    QTest::newRow("index: 429, Retry-After 1") << "/down/m1.pak.chunks" << 429 << "1"
                                               << "1";
    QTest::newRow("index: 503 without Retry-After") << "/down/m1.pak.chunks" << 503 << ""
                                                    << "0.02";
    QTest::newRow("ranges: 429, Retry-After 1") << "/down/m1.pak" << 429 << "1"
                                                << "1";
    QTest::newRow("ranges: 503 without Retry-After") << "/down/m1.pak" << 503 << ""
                                                     << "0.02";
    QTest::newRow("ranges: Retry-After beyond a minute") << "/down/m1.pak" << 429 << "120"
                                                         << "";
}

void TestDelta::busy_host() {
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, retry_after);
    QFETCH(QString, waited);
    Delta d("replace 0.2 3000; replace 0.8 3000");
    d.serve();
    TestServer::Reply busy;
    busy.status = status;
    busy.faults = 1;
    if (!retry_after.isEmpty())
        busy.headers = {{"Retry-After", retry_after.toStdString()}};
    busy.then = std::make_shared<TestServer::Reply>();
    busy.then->etag = "\"v2\"";
    busy.then->body =
        path.endsWith(".chunks") ? index_of(d.new_bytes).toStdString() : d.new_bytes.toStdString();
    d.server.route(path.toStdString(), busy);
    QVERIFY(d.run());

    QVERIFY(read_file(d.package) == d.new_bytes);
    QCOMPARE(d.w->dialogs.log.at(0).title, QString("成功"));
    QCOMPARE(d.whole_requests(), waited.isEmpty() ? 1 : 0);
    if (!waited.isEmpty())
        QVERIFY2(d.w->saw_status(
                     QStringLiteral("🔁 [模组一] 下载中断，%1 秒后重试 (1/3)...").arg(waited)),
                 qPrintable(QStringList(d.w->statuses.begin(), d.w->statuses.end()).join(" | ")));
}

// A chunk index that never ends, for a package whose catalogue size would allow
// any index: it is read up to the fixed cap, and the update falls back. (Through
// the window no drive has room for such a package: the job refuses it first.)
void TestDelta::endless_index() {
    Delta d("replace 0.5 3000");
    d.serve();
    TestServer::Reply endless;
    endless.endless = true;
    d.server.route("/down/m1.pak.chunks", endless);
    write_file(d.package, d.old_bytes);
    QNetworkAccessManager network;
    TransferLimits limits;
    DeltaDownload delta({d.server.url("/down/m1.pak"), d.server.url("/down/m1.pak.chunks"),
                         d.package, qint64(1) << 52, sha256(d.new_bytes)},
                        d.dir.path("built.pak"), limits, &network, nullptr);
    std::optional<DeltaDownload::Outcome> outcome;
    QString why;
    connect(&delta, &DeltaDownload::finished, this,
            [&](DeltaDownload::Outcome end, const QString& description) {
                outcome = end;
                why = description;
            });
    delta.start();
    QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 30000);
    QCOMPARE(*outcome, DeltaDownload::Outcome::Fallback);
    QCOMPARE(why, QString("块索引过大"));
    // Besides what was read, the loopback's socket buffers hold what was sent: Linux
    // grows a receive buffer up to tcp_rmem's maximum (32 MiB on a large machine), and a
    // slow client (a sanitized build) lets them fill.
    QVERIFY2(d.server.endless_sent() <= chunks::MAX_INDEX_BYTES + (40 << 20),
             qPrintable(QString::number(d.server.endless_sent())));
    QVERIFY(read_file(d.package) == d.old_bytes);
}

TARROW_TEST_MAIN(TestDelta)
#include "test_delta.moc"
