#include "catalogue/mod_records.h"
#include "library/game_library.h"
#include "support/cancel_rows.h"
#include "support/catalogue_builder.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QMenu>
#include <QProgressBar>
#include <QScopeGuard>
#include <QTest>
#ifdef Q_OS_WIN
#include <windows.h>
#endif

Q_DECLARE_METATYPE(TestServer::Reply)
Q_DECLARE_METATYPE(std::vector<Taskbar::State>)

namespace {

// One served mod, its package described with optional size and hash members.
struct Download {
    WorkingDir dir;
    TestServer server;
    QString lib = make_library(dir.path("lib"));
    QString package = QDir(game_library::mods_path(lib)).filePath("m1.pak");
    QByteArray served;
    std::unique_ptr<Window> w;

    explicit Download(int size = 300 * 1024) : served(size, Qt::Uninitialized) {
        for (int i = 0; i < size; ++i)
            served[i] = char((quint32(i) * 7919u) >> 3);
    }
    QByteArray hash() const { return sha256(served); }
    void serve(TestServer::Reply reply, const QString& checks = {}) {
        reply.body = served.toStdString();
        server.route("/down/m1.pak", reply);
        server.route(
            "/catalogue.json",
            QStringLiteral(R"({"mods":[{"id":"m1","name":"模组一","version":"1","url":"%1"%2}]})")
                .arg(server.url("/down/m1.pak"), checks)
                .toStdString());
    }
    // 16 chunks of 64 KiB a tenth of a second apart: about 1.6 s for 1 MiB, time
    // enough to watch the transfer or stop it.
    void serve_slowly(bool no_length = false, size_t chunk_bytes = 64 * 1024) {
        TestServer::Reply paced;
        paced.pace_ms = 100;
        paced.no_length = no_length;
        paced.chunk_bytes = chunk_bytes;
        serve(paced);
    }
    bool run(TarrowConfig config = Window::test_config()) {
        w = std::make_unique<Window>(server, config);
        if (!w->open_on(lib, "m1"))
            return false;
        w->tarrow.download_btn->click();
        return w->wait_idle();
    }
    bool installed() const { return read_file(package) == served; }
    QString record() const { return recorded_version("m1"); }
};

} // namespace

class TestDownload : public QObject {
    Q_OBJECT
private slots:
    void integrity_data();
    void integrity();
    void transfer_drops_data();
    void transfer_drops();
    void server_restarted_mid_way();
    void slow_transfers_data();
    void slow_transfers();
    void temporary_file_made_anew();
    void staged_files_swept();
    void package_held_open_data();
    void package_held_open();
    void long_destination_path();
    void cancel_during_transfer_data();
    void cancel_during_transfer();
    void not_retried_data();
    void not_retried();
    void taskbar_button_data();
    void taskbar_button();
    void retry_after_data();
    void retry_after();
    void impossible_sizes_data();
    void impossible_sizes();
    void progress_data();
    void progress();
    void requests_name_the_launcher();
    void untrusted_certificate();
    void speed_limit();
    void speed_limit_over_four_transfers();
};

void TestDownload::integrity_data() {
    QTest::addColumn<QString>("checks");  // %1 the right hash, %2 the right size
    QTest::addColumn<QString>("failure"); // empty: installs
    QTest::newRow("right hash and size") << R"(,"sha256":"%1","size":%2)"
                                         << "";
    QTest::newRow("upper-case hash") << R"(,"sha256":"%U")"
                                     << "";
    QTest::newRow("wrong hash") << R"(,"sha256":"%0")"
                                << "SHA-256 校验值不符";
    QTest::newRow("smaller size") << R"(,"size":1000)"
                                  << "更大";
    QTest::newRow("larger size") << R"(,"size":%3)"
                                 << "大小不符";
    QTest::newRow("malformed checks are ignored") << R"(,"sha256":"xyz","size":"12")"
                                                  << "";
}

void TestDownload::integrity() {
    QFETCH(QString, checks);
    QFETCH(QString, failure);
    Download d;
    checks.replace("%1", d.hash())
        .replace("%U", d.hash().toUpper())
        .replace("%0", QString(64, u'0'))
        .replace("%2", QString::number(d.served.size()))
        .replace("%3", QString::number(d.served.size() + 1));
    d.serve({}, checks);
    QVERIFY(d.run());
    if (failure.isEmpty()) {
        QVERIFY(d.installed());
        QCOMPARE(d.record(), QString("1"));
        return;
    }
    QCOMPARE(int(d.w->dialogs.log.size()), 1);
    const QString text = d.w->dialogs.log[0].text;
    QVERIFY2(text.startsWith("安装失败: MOD [模组一] ") && text.contains(failure),
             qPrintable(text));
    QVERIFY(!QFileInfo::exists(d.package));
    QVERIFY(QDir(game_library::mods_path(d.lib)).isEmpty());
    QCOMPARE(d.record(), QString("未安装"));
    QVERIFY(!QFileInfo::exists("temp_mod_downloads"));
}

void TestDownload::transfer_drops_data() {
    QTest::addColumn<TestServer::Reply>("reply");
    QTest::addColumn<QString>("republished"); // "", "same length", "other length"
    QTest::addColumn<QString>("if_range");    // the validator a resume sends; "" for none
    TestServer::Reply drop;
    drop.cut_after = 100000;
    drop.faults = 1;
    drop.etag = R"("v1")";
    QTest::newRow("drop, resumed under the ETag") << drop << ""
                                                  << R"("v1")";
    TestServer::Reply stall = drop;
    stall.stall_after_cut_ms = 5000;
    QTest::newRow("stall, resumed under the ETag") << stall << ""
                                                   << R"("v1")";
    TestServer::Reply twice = drop;
    twice.faults = 2;
    // The cut is at the same place in the file, so the first resume gets nothing.
    QTest::newRow("a resume that drops too") << twice << ""
                                             << R"("v1")";
    TestServer::Reply dated = drop;
    dated.etag.clear();
    dated.last_modified = "Wed, 16 Dec 2026 10:00:00 GMT";
    dated.headers = {{"Date", "Wed, 16 Dec 2026 10:05:00 GMT"}}; // a time older than the answer
    QTest::newRow("Last-Modified only")
        << dated << "" << QString::fromStdString(dated.last_modified);
    TestServer::Reply weak = dated;
    weak.etag = R"(W/"v1")";
    QTest::newRow("weak ETag: Last-Modified")
        << weak << "" << QString::fromStdString(weak.last_modified);
    TestServer::Reply part = drop;
    part.faults = 2;
    part.part_bytes = 1000; // the first resume brings 1000 bytes, a part short of the end
    QTest::newRow("a part that ends short") << part << ""
                                            << R"("v1")";
    TestServer::Reply bare = drop;
    bare.etag.clear();
    QTest::newRow("no validator: starts over") << bare << ""
                                               << "";
    TestServer::Reply weak_only = bare;
    weak_only.etag = R"(W/"v1")";
    QTest::newRow("weak ETag only: starts over") << weak_only << ""
                                                 << "";
    TestServer::Reply no_length = drop;
    no_length.no_length = true;
    no_length.stall_after_cut_ms = 5000;
    QTest::newRow("no length: starts over") << no_length << ""
                                            << "";
    QTest::newRow("republished under a new ETag") << drop << "same length"
                                                  << R"("v1")";
    QTest::newRow("republished, same ETag, other length") << drop << "other length"
                                                          << R"("v1")";
    // Like some proxies and caches: the resume gets a part of the new version.
    QTest::newRow("republished, If-Range ignored") << drop << "ignoring If-Range"
                                                   << R"("v1")";
}

// Whatever the server does between a drop and the retry, the installed file is
// one whole version of the package, never the head of one and the tail of another.
void TestDownload::transfer_drops() {
    QFETCH(TestServer::Reply, reply);
    QFETCH(QString, republished);
    QFETCH(QString, if_range);
    Download d;
    QByteArray expected = d.served;
    if (!republished.isEmpty()) {
        auto next = std::make_shared<TestServer::Reply>();
        const bool same_length = republished != "other length";
        expected = QByteArray(same_length ? d.served.size() : 250 * 1024, 'n');
        next->body = expected.toStdString();
        next->etag = same_length ? R"("v2")" : reply.etag;
        next->if_range_ignored = republished == "ignoring If-Range";
        reply.then = next;
    }
    d.serve(reply);
    // A stall time-out well above scheduling noise: only the scripted stalls trip it.
    TarrowConfig config = Window::test_config();
    config.install.stall_timeout_ms = 2500;
    QVERIFY(d.run(config));
    QVERIFY2(d.w->dialogs.log.size() == 1 && d.w->dialogs.log[0].title == "成功",
             qPrintable(d.w->dialogs.log.empty() ? "" : d.w->dialogs.log[0].text));
    QVERIFY(read_file(d.package) == expected);
    QVERIFY(d.w->saw_status("🔁 [模组一] 下载中断，0.02 秒后重试 (1/3)..."));
    // The first request asks for everything; a resume asks from where the file
    // ends (at the cut, or before it where the close lost bytes in flight), and
    // only under the validator. (Qt itself may send a request again once when a
    // connection closes early.)
    const auto ranges = d.server.ranges("/down/m1.pak");
    const auto validators = d.server.if_ranges("/down/m1.pak");
    QVERIFY(int(ranges.size()) >= reply.faults + 1);
    QCOMPARE(ranges.front(), std::string());
    bool resumed = false;
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].empty())
            continue; // started over
        resumed = true;
        const qint64 from = QByteArray::fromStdString(ranges[i]).mid(6).chopped(1).toLongLong();
        QVERIFY2(ranges[i].starts_with("bytes=") && from > 0 &&
                     from <= 100000 + qint64(reply.part_bytes),
                 ranges[i].c_str());
        QCOMPARE(QString::fromStdString(validators[i]), if_range);
    }
    QCOMPARE(resumed, !if_range.isEmpty());
    if (republished == "other length" || republished == "ignoring If-Range")
        QCOMPARE(ranges.back(), std::string()); // the part of another version was dropped
}

// The owner restarts the web server while a package comes: connections are refused
// for a while, then the download goes on where it was.
void TestDownload::server_restarted_mid_way() {
    Download d;
    TestServer::Reply cut;
    cut.cut_after = 100000;
    cut.etag = R"("v1")";
    d.serve(cut);
    TarrowConfig config = Window::test_config();
    config.install.retry_delays_ms = {300, 300, 300, 300};
    d.w = std::make_unique<Window>(d.server, config);
    QVERIFY(d.w->open_on(d.lib, "m1"));
    d.w->tarrow.download_btn->click();
    QTRY_VERIFY(d.server.hits("/down/m1.pak") >= 1);
    d.server.go_down();
    TestServer::Reply whole;
    whole.etag = R"("v1")";
    d.serve(whole);
    // Refused for two tries at least, then back.
    QTRY_VERIFY_WITH_TIMEOUT(d.w->saw_status("🔁 [模组一] 下载中断，0.3 秒后重试 (2/4)..."), 5000);
    QVERIFY(d.server.come_back());
    QVERIFY(d.w->wait_idle());
    QCOMPARE(d.w->dialogs.log.at(0).title, QString("成功"));
    QVERIFY(d.installed());
    const auto ranges = d.server.ranges("/down/m1.pak");
    QVERIFY(ranges.size() >= 2 && ranges.back().starts_with("bytes=")); // resumed, not again
}

void TestDownload::slow_transfers_data() {
    QTest::addColumn<int>("chunk_bytes"); // one chunk every 50 ms
    QTest::addColumn<bool>("finishes");
    QTest::newRow("a trickle is a stall") << 1 << false;
    QTest::newRow("slow but real") << 2048 << true;
}

void TestDownload::slow_transfers() {
    QFETCH(int, chunk_bytes);
    QFETCH(bool, finishes);
    Download d(100 * 1024);
    TestServer::Reply slow;
    slow.chunk_bytes = size_t(chunk_bytes);
    slow.pace_ms = 50; // often enough to keep the silence timer from firing
    d.serve(slow);
    TarrowConfig config = Window::test_config();
    config.install.slow_window_ms = 1000;
    QVERIFY(d.run(config));
    QCOMPARE(d.installed(), finishes);
    QCOMPARE(d.w->saw_status("❌ [模组一] 安装失败: 网络错误"), !finishes);
    if (!finishes) {
        QCOMPARE(d.server.hits("/down/m1.pak"), 4); // tried again, like any stall
        QCOMPARE(d.w->dialogs.log.back().text,
                 QString("下载失败，请检查URL或网络连接: 传输过慢：1 秒内收到不足 1024 字节"));
    }
}

void TestDownload::temporary_file_made_anew() {
    Download d;
    d.serve({});
    write_file(d.dir.path("target.txt"), "keep");
    QVERIFY(QDir().mkpath("temp_mod_downloads"));
    QVERIFY(QFile::link(d.dir.path("target.txt"), "temp_mod_downloads/temp_file_for_copy.pak"));
    QVERIFY(d.run());
    QVERIFY(d.installed());
    QCOMPARE(read_file(d.dir.path("target.txt")), QByteArray("keep"));
}

void TestDownload::staged_files_swept() {
    Download d;
    d.serve({});
    const QDir mods(game_library::mods_path(d.lib));
    for (const char* name : {"old.pak.tarrow-part", "x.tarrow-part", "keep.pak",
                             "keep.tarrow-partial", "keep.tarrow-part.pak"})
        write_file(mods.filePath(name), "x");
    QVERIFY(mods.mkdir("folder.tarrow-part"));
    QVERIFY(d.run());
    QVERIFY(d.installed());
    QCOMPARE(mods.entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{"folder.tarrow-part", "keep.pak", "keep.tarrow-part.pak",
                          "keep.tarrow-partial", "m1.pak"}));
}

void TestDownload::not_retried_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason"); // in the dialog; "" not checked
    QTest::newRow("404") << "" << 404 << "Not Found";
    QTest::newRow("403") << "" << 403 << "Forbidden";
    // Answers that bring no package, and will not on a second try.
    QTest::newRow("304") << "" << 304 << "Not Modified";
    QTest::newRow("204") << "" << 204 << "No Content";
    QTest::newRow("300") << "" << 300 << "Multiple Choice"; // the server's phrase
    QTest::newRow("refused connection") << "http://127.0.0.1:1/m1.pak" << 0 << "";
    QTest::newRow("unknown host") << "http://no-such-host.invalid/m1.pak" << 0 << "";
}

void TestDownload::not_retried() {
    QFETCH(QString, url);
    QFETCH(int, status);
    QFETCH(QString, reason);
    Download d;
    write_file(d.package, "old package");
    TestServer::Reply reply;
    reply.status = status ? status : 200;
    d.serve(reply);
    if (status < 400 && status != 0) { // with an empty body, as such answers come
        reply.body.clear();
        d.server.route("/down/m1.pak", reply);
    }
    if (!url.isEmpty())
        d.server.route(
            "/catalogue.json",
            QStringLiteral(R"({"mods":[{"id":"m1","name":"模组一","version":"1","url":"%1"}]})")
                .arg(url)
                .toStdString());
    QVERIFY(d.run());
    // Qt itself sends the request of a 300 once more, before the answer reaches us.
    const int hits = d.server.hits("/down/m1.pak");
    QVERIFY2(url.isEmpty() ? hits == 1 || (status == 300 && hits == 2) : hits == 0,
             qPrintable(QString::number(hits)));
    for (const QString& text : d.w->statuses)
        QVERIFY2(!text.startsWith("🔁"), qPrintable(text));
    QVERIFY(d.w->saw_status("❌ [模组一] 安装失败: 网络错误"));
    QCOMPARE(d.w->dialogs.log.size(), size_t(1));
    QVERIFY2(d.w->dialogs.log[0].text.startsWith("下载失败，请检查URL或网络连接: "),
             qPrintable(d.w->dialogs.log[0].text));
    if (!reason.isEmpty())
        QCOMPARE(d.w->dialogs.log[0].text, "下载失败，请检查URL或网络连接: " + reason);
    QCOMPARE(read_file(d.package), QByteArray("old package"));
    QCOMPARE(d.record(), QString("未安装"));
}

void TestDownload::progress_data() {
    QTest::addColumn<bool>("known_size");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("amount"); // as the bar shows it
    QTest::newRow("known size") << true << (1 << 20) << "/ 1.0 MiB";
    QTest::newRow("unknown size") << false << (1 << 20) << " KiB"; // so far
    // Below a MiB in KiB, so that it does not read as 0.0 MiB.
    QTest::newRow("small package") << true << 100 * 1024 << "/ 100 KiB";
}

void TestDownload::progress() {
    QFETCH(bool, known_size);
    QFETCH(int, size);
    QFETCH(QString, amount);
    std::vector<QString> texts; // outlives the window, whose bar may still change as it goes
    Download d(size);
    d.serve_slowly(!known_size, size_t(size / 16)); // about 1.6 s
    d.w = std::make_unique<Window>(d.server);
    QVERIFY(d.w->open_on(d.lib, "m1"));
    QProgressBar* bar = d.w->tarrow.progress_bar;
    QObject::connect(bar, &QProgressBar::valueChanged, [&] { texts.push_back(bar->format()); });
    QVERIFY(d.w->tarrow.cancel_btn->isHidden());
    d.w->tarrow.download_btn->click();
    QTRY_VERIFY(!bar->isHidden());
    QVERIFY(!d.w->tarrow.cancel_btn->isHidden());
    // The status text stays the transfer's own.
    QCOMPARE(d.w->tarrow.status_var.get(), QString("⬇️ 正在下载: 模组一 (m1.pak) ..."));
    QCOMPARE(bar->maximum(), known_size ? 1000 : 0);
    QTRY_VERIFY(bar->format().contains("B/s"));
    QVERIFY2(bar->format().contains(amount), qPrintable(bar->format()));
    QCOMPARE(bar->format().contains("剩余"), known_size);
    QVERIFY(d.w->wait_idle());
    QVERIFY(bar->isHidden());
    QVERIFY(d.w->tarrow.cancel_btn->isHidden());
    QVERIFY(d.installed());
    if (known_size)
        QVERIFY(texts.size() >= 2);
}

void TestDownload::cancel_during_transfer_data() {
    add_cancel_rows();
}

// Stopped mid-transfer, the mod keeps its old package and record, and nothing of
// the new one is left anywhere.
void TestDownload::cancel_during_transfer() {
    QFETCH(bool, closing);
    QFETCH(bool, in_pause);
    Download d(1 << 20);
    TarrowConfig config = Window::test_config();
    if (in_pause) {
        TestServer::Reply drop;
        drop.cut_after = 100000;
        d.serve(drop);
        config.install.retry_delays_ms = {10000};
    } else {
        d.serve_slowly();
    }
    write_file(d.package, "old package");
    write_file("mod_version.json", R"({"m1":{"version":"0.9","name":"模组一"}})");
    d.w = std::make_unique<Window>(d.server, config);
    QVERIFY(d.w->open_on(d.lib, "m1"));
    d.w->tarrow.download_btn->click();
    if (in_pause)
        QTRY_VERIFY(d.w->saw_status("🔁 [模组一] 下载中断，10 秒后重试 (1/1)..."));
    else
        QTRY_VERIFY(!d.w->tarrow.progress_bar->isHidden());
    const int checks = d.w->checks_done;
    // Qt itself may send a request again when a connection closes early; nothing
    // is asked for after the cancel.
    const int requested = d.server.hits("/down/m1.pak");
    if (closing) {
        d.w->tarrow.shut_down(); // what main does once the window has closed
        QVERIFY(!d.w->tarrow.is_busy.get());
        QCOMPARE(d.w->tarrow.checks_running(), 0); // none starts after closing
    } else {
        QVERIFY(!d.w->tarrow.cancel_btn->isHidden());
        d.w->tarrow.cancel_btn->click();
        QVERIFY(d.w->wait_idle());
        QVERIFY(d.w->wait_checks(checks + 1));
    }
    QVERIFY(d.w->saw_status("⏹ [模组一] 已取消下载"));
    QVERIFY(d.w->dialogs.log.empty());
    QVERIFY(d.w->tarrow.cancel_btn->isHidden());
    QVERIFY(d.w->tarrow.progress_bar->isHidden());
    QCOMPARE(read_file(d.package), QByteArray("old package"));
    QCOMPARE(d.record(), QString("0.9"));
    QCOMPARE(QDir(game_library::mods_path(d.lib)).entryList(QDir::Files), QStringList{"m1.pak"});
    QVERIFY(!QFileInfo::exists("temp_mod_downloads"));
    QCOMPARE(d.server.hits("/down/m1.pak"), in_pause ? requested : 1); // not tried again
}

// The game holds its packages open while it runs; Windows then refuses to
// replace one, and the old package and its record must stay as they were.
// A library deep enough that the placed package's full path passes Windows' 260
// characters.
void TestDownload::long_destination_path() {
    Download d;
    d.lib = make_library(
        d.dir.path(QString(100, u'd') + "/" + QString(60, u'库') + "/" + QString(60, u'e')));
    d.package = QDir(game_library::mods_path(d.lib)).filePath("m1.pak");
    QVERIFY2(QFileInfo(d.package).absoluteFilePath().size() > 290, qPrintable(d.package));
    write_file(d.package, "old package"); // replaced in one step, over the long name
    d.serve({});
    QVERIFY(d.run());
    QVERIFY(d.installed());
    QCOMPARE(d.record(), QString("1"));
}

void TestDownload::package_held_open_data() {
    QTest::addColumn<QString>("then"); // what happens while the placement waits
    QTest::newRow("held past the wait") << "nothing";
    QTest::newRow("let go during the wait") << "let go";
    QTest::newRow("cancelled during the wait") << "cancel";
    QTest::newRow("window closed during the wait") << "close";
}

void TestDownload::package_held_open() {
#ifndef Q_OS_WIN
    QSKIP("only Windows refuses to replace a file that another program holds open");
#else
    QFETCH(QString, then);
    Download d;
    d.serve({});
    write_file(d.package, "old package");
    write_file("mod_version.json", R"({"m1":{"version":"0.9","name":"模组一"}})");
    HANDLE held =
        CreateFileW(reinterpret_cast<const wchar_t*>(d.package.utf16()), GENERIC_READ,
                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY(held != INVALID_HANDLE_VALUE);
    const auto let_go = [&] {
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(std::exchange(held, INVALID_HANDLE_VALUE));
    };
    const auto let_go_at_the_end = qScopeGuard(let_go);
    TarrowConfig config = Window::test_config();
    config.install.held_open_wait_ms = then == "nothing" ? 1500 : 60'000;
    d.w = std::make_unique<Window>(d.server, config);
    QVERIFY(d.w->open_on(d.lib, "m1"));
    d.w->tarrow.download_btn->click();
    // The system's own words for it, in the system's language.
    const auto message = [](DWORD code) {
        wchar_t text[512];
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, code, 0, text, 512, nullptr);
        return QString::fromWCharArray(text, int(n)).trimmed();
    };
    const QStringList reasons{message(ERROR_SHARING_VIOLATION), message(ERROR_ACCESS_DENIED)};
    const auto waiting = [&] {
        for (const QString& reason : reasons)
            if (d.w->saw_status("⏸ [模组一] 文件正被其他程序占用，等待释放: " +
                                reason))
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(waiting(), 10000);
    QCOMPARE(d.w->tarrow.progress_bar->format(), QString("⏸ 等待文件释放"));
    QVERIFY(!d.w->tarrow.cancel_btn->isHidden());
    if (then == "let go")
        let_go();
    else if (then == "cancel")
        d.w->tarrow.cancel_btn->click();
    else if (then == "close")
        d.w->tarrow.shut_down();
    QVERIFY(d.w->wait_idle());
    let_go();
    if (then == "let go") {
        QVERIFY(d.installed());
        QCOMPARE(d.record(), QString("1"));
        QCOMPARE(int(d.w->dialogs.log.size()), 1);
        QVERIFY(d.w->dialogs.log[0].text.startsWith("MOD安装/更新完成！"));
    } else {
        if (then == "nothing") {
            QVERIFY(d.w->saw_status("❌ [模组一] 安装失败"));
            QCOMPARE(int(d.w->dialogs.log.size()), 1);
            const QString text = d.w->dialogs.log.back().text;
            QVERIFY2(text.startsWith("安装失败: ") && reasons.contains(text.mid(6)),
                     qPrintable(text));
        } else {
            QVERIFY(d.w->saw_status("⏹ [模组一] 已取消下载"));
            QVERIFY(d.w->dialogs.log.empty());
        }
        QCOMPARE(read_file(d.package), QByteArray("old package"));
        QCOMPARE(d.record(), QString("0.9"));
    }
    QCOMPARE(QDir(game_library::mods_path(d.lib)).entryList(QDir::Files), QStringList{"m1.pak"});
#endif
}

// So that a server owner can tell launcher traffic in the access log.
void TestDownload::requests_name_the_launcher() {
    Download d;
    d.serve({});
    QVERIFY(d.run());
    QVERIFY(d.installed());
    for (const char* path : {"/catalogue.json", "/down/m1.pak"}) {
        const auto agents = d.server.user_agents(path);
        QVERIFY(!agents.empty());
        for (const std::string& agent : agents)
            QVERIFY2(agent.starts_with("Tarrow/1.2.0 (") && agent.ends_with(")"), agent.c_str());
    }
}

// A certificate the system does not trust fails at once, for the catalogue and
// for a package: trying again would not change it.
void TestDownload::untrusted_certificate() {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
    QSKIP("the test server has no TLS in this build");
#else
    TlsServer tls;
    Download d;
    d.server.route(
        "/catalogue.json",
        QStringLiteral(R"({"mods":[{"id":"m1","name":"模组一","version":"1","url":"%1"}]})")
            .arg(tls.url("/down/m1.pak"))
            .toStdString());
    QVERIFY(d.run());
    QVERIFY(d.w->saw_status("❌ [模组一] 安装失败: 网络错误"));
    for (const QString& text : d.w->statuses)
        QVERIFY2(!text.startsWith("🔁"), qPrintable(text));
    QCOMPARE(d.w->dialogs.log.size(), size_t(1));
    const QString reason = d.w->dialogs.log[0].text;
    QVERIFY2(reason.startsWith("下载失败，请检查URL或网络连接: ") && reason.contains("SSL"),
             qPrintable(reason));
    QVERIFY(!QFileInfo::exists(d.package));

    TarrowConfig config = Window::test_config();
    config.version_check_url = tls.url("/catalogue.json");
    Window w(config);
    QVERIFY(w.wait_checks(1));
    QCOMPARE(w.tarrow.status_var.get(), QString("❌ 无法连接到服务器，MOD信息获取失败。"));
    QCOMPARE(tls.requests(), 0);
#endif
}

// The taskbar button follows the transfer: its progress, paused while a retry
// waits, an error that stays until the player comes back, and a flash at the end
// (the offscreen window is never the active one).
void TestDownload::taskbar_button_data() {
    using S = Taskbar::State;
    QTest::addColumn<TestServer::Reply>("reply");
    QTest::addColumn<std::vector<Taskbar::State>>("states");
    QTest::addColumn<bool>("installed");
    TestServer::Reply whole;
    QTest::newRow("installed") << whole << std::vector<S>{S::Normal, S::None} << true;
    TestServer::Reply dropped;
    dropped.cut_after = 100 * 1024;
    dropped.faults = 1;
    dropped.etag = "\"v1\"";
    QTest::newRow("a retry pause")
        << dropped << std::vector<S>{S::Normal, S::Paused, S::Normal, S::None} << true;
    TestServer::Reply missing;
    missing.status = 404;
    QTest::newRow("failed") << missing << std::vector<S>{S::Error} << false;
}

void TestDownload::taskbar_button() {
    QFETCH(TestServer::Reply, reply);
    QFETCH(std::vector<Taskbar::State>, states);
    QFETCH(bool, installed);
    Download d;
    d.serve(reply);
    QVERIFY(d.run());
    QCOMPARE(d.installed(), installed);
    const FakeTaskbar& taskbar = d.w->taskbar;
    // Each start of a job clears the button first.
    std::vector<Taskbar::State> seen;
    for (Taskbar::State state : taskbar.states)
        if (seen.empty() || state != Taskbar::State::None || seen.back() != Taskbar::State::None)
            seen.push_back(state);
    if (!seen.empty() && seen.front() == Taskbar::State::None)
        seen.erase(seen.begin());
    QCOMPARE(seen, states);
    if (installed) // the transfer's own bytes and total
        QCOMPARE(taskbar.values.back().second, qint64(d.served.size()));
    QVERIFY(taskbar.alerts >= 1);
    if (!installed) { // back in the window: the error goes
        QEvent activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(&d.w->root, &activate);
        QCOMPARE(taskbar.states.back(), Taskbar::State::None);
    }
}

// A host that is busy or rate-limits (429, 503) is asked again after its
// Retry-After, or after the usual pause without one; a wait beyond a minute fails
// at once with the host's own words.
void TestDownload::retry_after_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("retry_after"); // "date+1": an HTTP date just ahead
    QTest::addColumn<QString>("waited");      // the pause the status text names; "" fails
    QTest::newRow("429, Retry-After 1") << 429 << "1"
                                        << "1";
    QTest::newRow("503, Retry-After 1") << 503 << "1"
                                        << "1";
    QTest::newRow("429 without Retry-After") << 429 << ""
                                             << "0.02";
    QTest::newRow("503 without Retry-After") << 503 << ""
                                             << "0.02";
    QTest::newRow("429, Retry-After as a date") << 429 << "date+1"
                                                << "about 1";
    QTest::newRow("429, Retry-After beyond a minute") << 429 << "120"
                                                      << "";
}

void TestDownload::retry_after() {
    QFETCH(int, status);
    QFETCH(QString, retry_after);
    QFETCH(QString, waited);
    Download d;
    TestServer::Reply busy;
    busy.status = status;
    busy.faults = 1;
    busy.then = std::make_shared<TestServer::Reply>();
    busy.then->body = d.served.toStdString();
    if (retry_after == "date+1")
        busy.headers = {{"Retry-After", QLocale::c()
                                            .toString(QDateTime::currentDateTimeUtc().addSecs(2),
                                                      "ddd, dd MMM yyyy hh:mm:ss 'GMT'")
                                            .toStdString()}};
    else if (!retry_after.isEmpty())
        busy.headers = {{"Retry-After", retry_after.toStdString()}};
    d.server.route("/down/m1.pak", busy);
    d.server.route(
        "/catalogue.json",
        QStringLiteral(R"({"mods":[{"id":"m1","name":"模组一","version":"1","url":"%1"}]})")
            .arg(d.server.url("/down/m1.pak"))
            .toStdString());
    QVERIFY(d.run());
    if (waited.isEmpty()) {
        const QString phrase = status == 429 ? "Too Many Requests" : "Service Unavailable";
        QCOMPARE(
            d.w->dialogs.log,
            (std::vector<Dialog>{{"error", "错误", "下载失败，请检查URL或网络连接: " + phrase}}));
        // No try again (it would have got the package). Under load Qt may send the one
        // request twice on a connection the server closed, so the hits do not tell.
        QVERIFY(std::none_of(d.w->statuses.begin(), d.w->statuses.end(),
                             [](const QString& s) { return s.startsWith("🔁"); }));
        return;
    }
    QCOMPARE(d.w->dialogs.log.at(0).title, QString("成功"));
    QVERIFY(d.installed());
    const auto retry = std::find_if(d.w->statuses.begin(), d.w->statuses.end(),
                                    [](const QString& s) { return s.startsWith("🔁"); });
    QVERIFY(retry != d.w->statuses.end());
    const QRegularExpression pause("下载中断，([0-9.]+) 秒后重试 \\(1/3\\)");
    const auto match = pause.match(*retry);
    QVERIFY2(match.hasMatch(), qPrintable(*retry));
    if (waited.startsWith("about")) // a date a second or two ahead, as the clock stands
        QVERIFY2(match.captured(1).toDouble() > 0.5 && match.captured(1).toDouble() <= 2.0,
                 qPrintable(*retry));
    else
        QCOMPARE(match.captured(1), waited);
}

// A size no package can have is refused before any transfer; past 2^63 it would
// wrap negative, and an index limited by it would be read without end.
void TestDownload::impossible_sizes_data() {
    QTest::addColumn<QString>("size");
    QTest::newRow("negative") << "-1";
    QTest::newRow("fractional") << "1.5";
    QTest::newRow("beyond 2^53") << "9007199254740993";
    QTest::newRow("beyond 2^63") << "9223372036854775808";
}

void TestDownload::impossible_sizes() {
    QFETCH(QString, size);
    Download d;
    d.serve({},
            QStringLiteral(R"(,"sha256":"%1","size":%2)").arg(QString::fromLatin1(d.hash()), size));
    QVERIFY(d.run());
    QCOMPARE(d.w->dialogs.log,
             (std::vector<Dialog>{{"error", "错误", "安装失败: 目录中的文件大小无效: " + size}}));
    QCOMPARE(d.server.hits("/down/m1.pak"), 0);
}

namespace {
// The action of the sync button's menu, or its speed-limit submenu, named `text`.
QAction* menu_action(Tarrow& tarrow, const QString& text) {
    for (QAction* action : tarrow.sync_menu()->actions()) {
        if (action->text() == text)
            return action;
        if (action->menu())
            for (QAction* choice : action->menu()->actions())
                if (choice->text() == text)
                    return choice;
    }
    return nullptr;
}
} // namespace

// The limit is chosen on the sync button's menu, kept across starts, and holds for
// a transfer under way; what it holds back still arrives whole. Its figures are
// bench_limit's.
void TestDownload::speed_limit() {
    Download d(1 << 20);
    d.serve({});
    d.w = std::make_unique<Window>(d.server);
    QVERIFY(d.w->open_on(d.lib, "m1"));
    Tarrow& tarrow = d.w->tarrow;
    QVERIFY(menu_action(tarrow, "⏱ 限速：不限速"));
    menu_action(tarrow, "2 MiB/s")->trigger();
    QCOMPARE(read_file(Tarrow::SPEED_LIMIT_FILE), QByteArray("2\n"));
    QCOMPARE(tarrow.rate_limit->bytes_per_second(), 2 << 20);
    // The notice of updates stays; the sync button's tooltip names the limit.
    QCOMPARE(tarrow.status_var.get(), QString("🔔 发现一个或多个 MOD 需要更新/安装。"));
    QVERIFY2(tarrow.sync_btn->toolTip().contains("⏱ 下载限速 2 MiB/s"),
             qPrintable(tarrow.sync_btn->toolTip()));
    QVERIFY(menu_action(tarrow, "2 MiB/s")->isChecked());
    tarrow.status_var.set("🟢 所有 MOD 已是最新版本。"); // no notice: the status says it
    menu_action(tarrow, "2 MiB/s")->trigger();
    QCOMPARE(tarrow.status_var.get(), QString("⏱ 下载限速 2 MiB/s"));

    tarrow.download_btn->click();
    QTRY_VERIFY(!tarrow.progress_bar->isHidden());
    menu_action(tarrow, "1 MiB/s")->trigger(); // under way
    QCOMPARE(tarrow.rate_limit->bytes_per_second(), 1 << 20);
    QVERIFY(d.w->wait_idle());
    QCOMPARE(d.w->dialogs.log.at(0).title, QString("成功"));
    QVERIFY(d.installed());

    // Kept across starts; a value of the player's own.
    d.w.reset();
    d.w = std::make_unique<Window>(d.server);
    QCOMPARE(d.w->tarrow.speed_limit(), 1.0);
    QCOMPARE(d.w->tarrow.rate_limit->bytes_per_second(), 1 << 20);
    QVERIFY(menu_action(d.w->tarrow, "⏱ 限速：1 MiB/s"));
    d.w->dialogs.numbers = {0.5};
    menu_action(d.w->tarrow, "自定义…")->trigger();
    QCOMPARE(read_file(Tarrow::SPEED_LIMIT_FILE), QByteArray("0.5\n"));
    QCOMPARE(d.w->tarrow.rate_limit->bytes_per_second(), 1 << 19);
    QVERIFY(menu_action(d.w->tarrow, "自定义 (0.5 MiB/s)…")->isChecked());
    menu_action(d.w->tarrow, "不限速")->trigger();
    QVERIFY(!QFileInfo::exists(Tarrow::SPEED_LIMIT_FILE));
    QCOMPARE(d.w->tarrow.rate_limit->bytes_per_second(), 0);
}

// A sync's four transfers share the limit from the first second, and so does a
// transfer that starts while others run: what the server sent in any 5 s after
// the first second is the limit's within 5 %. Run as test_download_limit, in a
// network of its own whose receive buffers keep the size they start with, as on
// a line with a real round trip at this rate: on loopback, whose round trip is
// microseconds, the kernel grows them to megabytes ahead of any reader.
void TestDownload::speed_limit_over_four_transfers() {
    if (qEnvironmentVariableIsEmpty("TARROW_OWN_NETWORK"))
        QSKIP("runs as test_download_limit");
    constexpr qint64 rate = 2 << 20;
    // 24 MiB in six packages of their own sizes: the fifth and sixth start while
    // others run.
    constexpr int sizes[] = {5 << 19, 6 << 19, 8 << 19, 9 << 19, 10 << 19, 10 << 19};
    WorkingDir dir;
    TestServer server(16 * 1024);
    const QString lib = make_library(dir.path("lib"));
    std::vector<CatalogueMod> mods;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "/down/p" + std::to_string(i) + ".pak";
        const QByteArray bytes(sizes[i], char('a' + i));
        server.route(name, bytes.toStdString());
        mods.push_back(CatalogueMod{QStringLiteral("p%1").arg(i), QStringLiteral("p%1").arg(i), "1",
                                    server.url(name)}
                           .checked(bytes));
    }
    server.route("/catalogue.json", catalogue_json(mods));
    Window w(server);
    w.tarrow.steam_path.set(lib);
    QVERIFY(w.wait_checks(1));
    menu_action(w.tarrow, "2 MiB/s")->trigger();
    QCOMPARE(w.tarrow.rate_limit->bytes_per_second(), rate);
    w.tarrow.sync_btn->click();
    QVERIFY(w.wait_idle(60000));
    QCOMPARE(w.dialogs.log.at(0).text + w.dialogs.log.at(0).details,
             QString("同步完成：已安装/更新 6 个MOD。"));

    const std::vector<TestServer::Sent> sent = server.sent();
    QVERIFY(!sent.empty());
    const long long first = sent.front().at_ms, last = sent.back().at_ms;
    // At 2 MiB/s; the first second fills the buffers on the way and the last
    // empties them.
    QVERIFY2(last - first >= 11000, qPrintable(QString::number(last - first)));
    double lowest = 2, highest = 0;
    for (long long from = first + 1000; from + 5000 <= last - 1000; from += 250) {
        long long bytes = 0;
        for (const TestServer::Sent& piece : sent)
            if (piece.at_ms >= from && piece.at_ms < from + 5000)
                bytes += piece.bytes;
        lowest = std::min(lowest, double(bytes) / (5.0 * double(rate)));
        highest = std::max(highest, double(bytes) / (5.0 * double(rate)));
    }
    const QString shares = QStringLiteral("%1 to %2 × the limit").arg(lowest).arg(highest);
    QVERIFY2(lowest > 0.95 && highest < 1.05, qPrintable(shares));
    qInfo("%s", qPrintable(shares));
}

TARROW_TEST_MAIN(TestDownload)
#include "test_download.moc"
