#include "common/chunks.h"
#include "library/game_library.h"
#include "support/catalogue_builder.h"
#include "support/package_indexes.h"
#include "support/test_main.h"
#include "support/window_fixture.h"
#include "transfer/hosts.h"

#include <QTest>

Q_DECLARE_METATYPE(TestServer::Reply)

namespace {

// One mod whose package the catalogue names on a main host and on two mirrors,
// each a real server of its own; the catalogue comes from a fourth.
struct Mirrored {
    WorkingDir dir;
    TestServer site, main_host, mirror_a, mirror_b;
    QString lib = make_library(dir.path("lib"));
    QString package = QDir(game_library::mods_path(lib)).filePath("m1.pak");
    QByteArray served = random_bytes(300 * 1024, 5);
    QString main_url = main_host.url("/down/m1.pak");
    std::unique_ptr<Window> w;

    Mirrored() {
        for (TestServer* host : {&main_host, &mirror_a, &mirror_b})
            serve(*host);
    }
    void serve(TestServer& host, TestServer::Reply reply = {}) {
        if (reply.body.empty())
            reply.body = served.toStdString();
        if (reply.etag.empty())
            reply.etag = "\"v1\"";
        host.route("/down/m1.pak", reply);
    }
    // The catalogue, with the package's size and hash unless `bare`.
    void publish(bool bare = false, const QString& chunks = {},
                 std::optional<std::pair<QString, qint64>> fine = {}) {
        CatalogueMod mod{"m1",
                         "模组一",
                         "2",
                         main_url,
                         {},
                         {},
                         chunks,
                         {mirror_a.url("/down/m1.pak"), mirror_b.url("/down/m1.pak")},
                         std::move(fine)};
        if (!bare)
            mod.checked(served);
        site.route("/catalogue.json", catalogue_json({mod}));
    }
    bool run(QPushButton* Tarrow::*button = &Tarrow::download_btn) {
        w = std::make_unique<Window>(site);
        if (!w->open_on(lib, "m1"))
            return false;
        (w->tarrow.*button)->click();
        return w->wait_idle();
    }
    int hits(const TestServer& host) const { return host.hits("/down/m1.pak"); }
    static QString from(const TestServer& host) {
        return QStringLiteral(
                   "⬇️ 正在下载: 模组一 (m1.pak) ... 来自镜像 127.0.0.1:%1")
            .arg(QUrl(host.url("/")).port());
    }
};

} // namespace

class TestMirrors : public QObject {
    Q_OBJECT
private slots:
    void failover_data();
    void failover();
    void every_host_fails();
    void without_hash_no_mirrors();
    void resume_stays_on_its_host();
    void delta_from_a_mirror_data();
    void delta_from_a_mirror();
    void sync_spreads_over_hosts();
    void host_order();
    void one_republished_package_keeps_the_main_host();
};

// A host that fails hands the package to the next one, in the catalogue's order;
// a host whose bytes are not the package's is passed over as well.
void TestMirrors::failover_data() {
    QTest::addColumn<QString>("main"); // "refused", or how the main host answers
    QTest::addColumn<bool>("a_lies");  // the first mirror serves other bytes
    QTest::newRow("main refuses connections") << "refused" << false;
    QTest::newRow("main answers 503") << "503" << false;
    QTest::newRow("main stalls") << "stall" << false;
    QTest::newRow("main answers 404") << "404" << false;
    QTest::newRow("main 404, first mirror serves other bytes") << "404" << true;
}

void TestMirrors::failover() {
    QFETCH(QString, main);
    QFETCH(bool, a_lies);
    Mirrored m;
    TestServer::Reply answer;
    if (main == "refused")
        m.main_url = "http://127.0.0.1:1/down/m1.pak";
    else if (main == "stall")
        answer.stall_before_ms = 4000; // longer than the test's stall time-out
    else
        answer.status = main.toInt();
    m.serve(m.main_host, answer);
    if (a_lies) {
        TestServer::Reply other;
        other.body = random_bytes(m.served.size(), 77).toStdString();
        m.serve(m.mirror_a, other);
    }
    m.publish();
    QVERIFY(m.run());

    QVERIFY(read_file(m.package) == m.served);
    QCOMPARE(m.w->dialogs.log.at(0).title, QString("成功"));
    QCOMPARE(recorded_version("m1"), QString("2"));
    QVERIFY(m.w->saw_status(Mirrored::from(m.mirror_a)));
    QCOMPARE(m.hits(m.mirror_a), 1);
    QCOMPARE(m.hits(m.mirror_b), a_lies ? 1 : 0);
    if (a_lies)
        QVERIFY(m.w->saw_status(Mirrored::from(m.mirror_b)));
}

// The failure is the first host's; the others' reasons are in the details.
void TestMirrors::every_host_fails() {
    Mirrored m;
    TestServer::Reply missing, busy, forbidden;
    missing.status = 404;
    busy.status = 503;
    forbidden.status = 403;
    m.serve(m.main_host, missing);
    m.serve(m.mirror_a, busy);
    m.serve(m.mirror_b, forbidden);
    m.publish();
    QVERIFY(m.run());

    QCOMPARE(m.w->dialogs.log.size(), size_t(1));
    const Dialog& dialog = m.w->dialogs.log[0];
    QCOMPARE(dialog.title, QString("错误"));
    QCOMPARE(dialog.text, QString("下载失败，请检查URL或网络连接: Not Found"));
    QCOMPARE(dialog.details,
             QStringLiteral("127.0.0.1:%1: Service Unavailable\n127.0.0.1:%2: Forbidden")
                 .arg(QUrl(m.mirror_a.url("/")).port())
                 .arg(QUrl(m.mirror_b.url("/")).port()));
    QVERIFY(!QFileInfo::exists(m.package));
    QCOMPARE(recorded_version("m1"), QString("未安装"));
}

// Without the catalogue's size and hash nothing can tell a mirror's bytes from the
// right ones: the mirrors are never asked.
void TestMirrors::without_hash_no_mirrors() {
    Mirrored m;
    TestServer::Reply missing;
    missing.status = 404;
    m.serve(m.main_host, missing);
    m.publish(true);
    QVERIFY(m.run());

    QCOMPARE(m.w->dialogs.log.at(0).text, QString("下载失败，请检查URL或网络连接: Not Found"));
    QCOMPARE(m.hits(m.mirror_a) + m.hits(m.mirror_b), 0);
}

void TestMirrors::resume_stays_on_its_host() {
    Mirrored m;
    TestServer::Reply dropping;
    dropping.faults = 1;
    dropping.cut_after = 100 * 1024;
    m.serve(m.main_host, dropping);
    m.publish();
    QVERIFY(m.run());

    QVERIFY(read_file(m.package) == m.served);
    QCOMPARE(m.hits(m.mirror_a) + m.hits(m.mirror_b), 0);
    const auto ranges = m.main_host.ranges("/down/m1.pak");
    QVERIFY(ranges.size() >= 2);
    QCOMPARE(ranges.back(), std::string("bytes=102400-"));
}

// With the main host down, the update from chunks takes the index and the ranges
// from a mirror, under that mirror's own validator.
void TestMirrors::delta_from_a_mirror_data() {
    QTest::addColumn<bool>("refused"); // the main host refuses connections, or answers 503
    QTest::newRow("main refuses connections") << true;
    QTest::newRow("main answers 503 to the index") << false;
}

// The update from chunks moves to a mirror as the whole download does: a host in
// trouble is not waited for.
void TestMirrors::delta_from_a_mirror() {
    QFETCH(bool, refused);
    Mirrored m;
    const QByteArray old_bytes = m.served;
    m.served.replace(150 * 1024, 5000, random_bytes(5000, 9));
    const QByteArray index = index_of(m.served);
    const auto [fine, head] = fine_index_of(m.served);
    QString main_index = "http://127.0.0.1:1/down/m1.pak.chunks";
    if (refused) {
        m.main_url = "http://127.0.0.1:1/down/m1.pak";
    } else {
        TestServer::Reply busy;
        busy.status = 503;
        m.main_host.route("/down/m1.pak.chunks", busy);
        main_index = m.main_host.url("/down/m1.pak.chunks");
    }
    m.serve(m.mirror_a);
    m.mirror_a.route("/down/m1.pak.chunks", index.toStdString());
    // The fine index beside each: it comes from the host that serves the ranges.
    for (TestServer* host : {&m.main_host, &m.mirror_a, &m.mirror_b})
        host->route("/down/m1.pak.fine", fine.toStdString());
    QString main_fine = main_index;
    main_fine.replace(".chunks", ".fine");
    m.publish(false, main_index, {{main_fine, head}});
    write_file(m.package, old_bytes);
    write_file("mod_version.json", R"({"m1":{"version":"1","name":"模组一"}})");
    QVERIFY(m.run());

    QVERIFY(read_file(m.package) == m.served);
    QCOMPARE(m.w->dialogs.log.at(0).title, QString("成功"));
    const auto ranges = m.mirror_a.ranges("/down/m1.pak");
    QVERIFY(!ranges.empty());
    for (const std::string& range : ranges)
        QVERIFY2(range.starts_with("bytes="), range.c_str()); // never the whole package
    QCOMPARE(m.mirror_a.hits("/down/m1.pak.chunks"), 1);
    QCOMPARE(m.mirror_a.hits("/down/m1.pak.fine"), 2);   // its head, then the records
    QVERIFY(m.main_host.hits("/down/m1.pak.fine") <= 1); // with the index it failed
    QCOMPARE(m.mirror_b.hits("/down/m1.pak.fine"), 0);
    QCOMPARE(m.hits(m.mirror_b), 0);
    // Asked once (a retry shows "🔁", checked below). Qt itself may send the request
    // once more on a new connection when the server closes the one its 503 came on,
    // after the launcher has moved on.
    const int main_index_hits = m.main_host.hits("/down/m1.pak.chunks");
    QVERIFY2(refused ? main_index_hits == 0 : main_index_hits == 1 || main_index_hits == 2,
             qPrintable(QString::number(main_index_hits)));
    QCOMPARE(m.hits(m.main_host), 0);
    for (const QString& status : m.w->statuses)
        QVERIFY2(!status.startsWith("🔁"), qPrintable(status));
}

// A sync's transfers go to both hosts at once, and the one that delivers more
// carries more of them.
void TestMirrors::sync_spreads_over_hosts() {
    WorkingDir dir;
    TestServer site, slow, fast;
    const QString lib = make_library(dir.path("lib"));
    std::vector<CatalogueMod> mods;
    const int packages = 12;
    for (int i = 0; i < packages; ++i) {
        const std::string path = "/down/p" + std::to_string(i) + ".pak";
        const QByteArray bytes = random_bytes(256 * 1024, quint32(i + 1));
        TestServer::Reply reply;
        reply.body = bytes.toStdString();
        reply.chunk_bytes = 16 * 1024;
        reply.pace_ms = 60; // 16 KiB every 60 ms: about 1 s a package
        slow.route(path, reply);
        reply.pace_ms = 10;
        fast.route(path, reply);
        const QString id = QStringLiteral("p%1").arg(i);
        mods.push_back({id, id, "1", slow.url(path), {}, {}, {}, {fast.url(path)}});
        mods.back().checked(bytes);
    }
    site.route("/catalogue.json", catalogue_json(mods));
    Window w(site);
    QVERIFY(w.open_on(lib, "p0"));
    QVERIFY(w.wait_checks(1));
    w.tarrow.sync_btn->click();
    QVERIFY(w.wait_idle(60000));

    QCOMPARE(w.dialogs.log.at(0).text,
             QStringLiteral("同步完成：已安装/更新 %1 个MOD。").arg(packages));
    int from_slow = 0, from_fast = 0;
    for (int i = 0; i < packages; ++i) {
        const std::string path = "/down/p" + std::to_string(i) + ".pak";
        from_slow += slow.hits(path);
        from_fast += fast.hits(path);
    }
    QCOMPARE(from_slow + from_fast, packages);
    QVERIFY2(from_slow > 0 && from_fast > from_slow,
             qPrintable(QStringLiteral("%1 slow, %2 fast").arg(from_slow).arg(from_fast)));
}

// How a job ranks the hosts of a package from what it has seen of them.
void TestMirrors::host_order() {
    const QUrl a("http://a.example/p.pak"), b("http://b.example:8080/p.pak"),
        c("https://c.example/p.pak");
    {
        Hosts hosts;
        QCOMPARE(hosts.order({a, b, c}), (std::vector<QUrl>{a, b, c})); // the catalogue's order
        hosts.failed(a);
        QCOMPARE(hosts.order({a, b, c}), (std::vector<QUrl>{b, c, a})); // failed: last
        hosts.lied(b);
        // Wrong bytes of one package, perhaps republished before its catalogue: as failed.
        QCOMPARE(hosts.order({a, b, c}), (std::vector<QUrl>{c, a, b}));
        hosts.lied(b);
        QCOMPARE(hosts.order({a, b, c}), (std::vector<QUrl>{c, a, b})); // the same package again
        hosts.lied(QUrl("http://b.example:8080/q.pak"));
        // Of two packages: last of all, yet still tried where nothing else serves.
        QCOMPARE(hosts.order({b, c, a}), (std::vector<QUrl>{c, a, b}));
        hosts.failed(c);
        QCOMPARE(hosts.order({b, c}), (std::vector<QUrl>{c, b}));
        // Another package on the same host is ranked the same.
        QCOMPARE(hosts.order({QUrl("http://b.example:8080/r.pak"), QUrl("http://a.example/r.pak")}),
                 (std::vector<QUrl>{QUrl("http://a.example/r.pak"),
                                    QUrl("http://b.example:8080/r.pak")}));
    }
    {
        // Busy hosts hand new transfers to idle ones; the others keep their order.
        Hosts hosts;
        hosts.started(a);
        QCOMPARE(hosts.order({a, b, c}), (std::vector<QUrl>{b, a, c}));
        hosts.started(b);
        hosts.started(c);
        QCOMPARE(hosts.order({a, b, c}), (std::vector<QUrl>{a, b, c}));
        hosts.stopped(a);
        QCOMPARE(hosts.order({a, b, c}).front(), a);
    }
    {
        // A host that delivers more takes more transfers at once.
        Hosts hosts;
        hosts.started(a);
        hosts.started(b);
        QTest::qWait(20);
        hosts.delivered(a, 1000);
        hosts.delivered(b, 4000);
        hosts.started(b); // b: two under way, four times as fast
        QCOMPARE(hosts.order({a, b}).front(), b);
        hosts.started(b);
        hosts.started(b); // b: four under way
        QCOMPARE(hosts.order({a, b}).front(), b);
        for (int i = 0; i < 4; ++i)
            hosts.started(b); // b: eight under way, a one: more than its share
        QCOMPARE(hosts.order({a, b}).front(), a);
    }
}

// The owner uploads a new p1 before the catalogue: the main host's p1 no longer
// matches, yet a later package that only the main host has yet is still fetched
// from it.
void TestMirrors::one_republished_package_keeps_the_main_host() {
    WorkingDir dir;
    TestServer site, main_host, mirror;
    const QString lib = make_library(dir.path("lib"));
    std::vector<CatalogueMod> mods;
    for (int i = 1; i <= 5; ++i) {
        const std::string path = "/down/p" + std::to_string(i) + ".pak";
        const QByteArray bytes = random_bytes(64 * 1024, quint32(i + 20));
        TestServer::Reply reply;
        reply.body = bytes.toStdString();
        if (i >= 2 && i <= 4) { // under way while p1 fails, so that p5 comes after it
            reply.chunk_bytes = 8 * 1024;
            reply.pace_ms = 100;
        }
        if (i != 5) // not on the mirror yet
            mirror.route(path, reply);
        if (i == 1)
            reply.body = random_bytes(64 * 1024, 99).toStdString(); // the new upload
        main_host.route(path, reply);
        const QString id = QStringLiteral("p%1").arg(i);
        mods.push_back({id, id, "1", main_host.url(path), {}, {}, {}, {mirror.url(path)}});
        mods.back().checked(bytes);
    }
    site.route("/catalogue.json", catalogue_json(mods));
    Window w(site);
    QVERIFY(w.open_on(lib, "p1"));
    w.tarrow.sync_btn->click();
    QVERIFY(w.wait_idle(60000));
    QCOMPARE(w.dialogs.log.at(0).text, QString("同步完成：已安装/更新 5 个MOD。"));
    QCOMPARE(mirror.hits("/down/p1.pak"), 1);
    QVERIFY(main_host.hits("/down/p5.pak") >= 1);
}

TARROW_TEST_MAIN(TestMirrors)
#include "test_mirrors.moc"
