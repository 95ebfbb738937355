#include "library/game_library.h"
#include "support/cancel_rows.h"
#include "support/catalogue_builder.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QProcess>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

Q_DECLARE_METATYPE(Dialog)

namespace {

// The cases a catalogue entry and the player's disk can be in. Each mod is named
// and keyed after its case; the server offers version 2 of every package.
//   new       not installed
//   outdated  version 1 installed
//   intact    version 2 installed, its size and hash published and matching
//   unchecked version 2 installed, no size or hash published: taken as it is
//   gone      recorded as version 2, its file deleted
//   short     recorded as version 2, the file cut short (size published)
//   tampered  recorded as version 2, same size, other bytes (hash published)
//   nourl     no url
//   refused   a url whose file name the mods folder cannot hold
//   ftp       a url that is not http(s)
//   broken    not installed, the server answers 500
struct Sync {
    WorkingDir dir;
    TestServer server;
    QString lib = make_library(dir.path("lib"));
    QDir mods{game_library::mods_path(lib)};
    std::unique_ptr<Window> w;
    std::vector<QString> bar_texts; // every text the progress bar showed

    static QByteArray served(const QString& name, int size = 200 * 1024) {
        QByteArray bytes(size, Qt::Uninitialized);
        const quint32 seed = qHash(name);
        for (int i = 0; i < size; ++i)
            bytes[i] = char((quint32(i) * 2654435761u + seed) >> 13);
        return bytes;
    }
    static QByteArray old_package(const QString& name) {
        return QByteArray("old ") + name.toUtf8();
    }
    QString package(const QString& name) const { return mods.filePath(name + ".pak"); }

    // Prepares the disk, the records and the server for the cases; `reply` is how
    // each package is served.
    void prepare(const QStringList& cases, const TestServer::Reply& reply = {},
                 int size = 200 * 1024) {
        QStringList entries;
        nlohmann::ordered_json records = nlohmann::ordered_json::object();
        for (const QString& name : cases) {
            const QByteArray bytes = served(name, size);
            TestServer::Reply answer = reply;
            answer.status = name == "broken" ? 500 : reply.status;
            answer.body = bytes.toStdString();
            server.route("/down/" + name.toStdString() + ".pak", answer);
            QString entry = QStringLiteral(R"({"id":"%1","name":"%1","version":"2")").arg(name);
            if (name == "refused")
                entry += QStringLiteral(R"(,"url":"%1")").arg(server.url("/down/CON.pak"));
            else if (name == "ftp")
                entry += R"(,"url":"ftp://127.0.0.1/ftp.pak")";
            else if (name != "nourl")
                entry += QStringLiteral(R"(,"url":"%1")")
                             .arg(server.url("/down/" + name.toStdString() + ".pak"));
            if (name == "intact" || name == "short")
                entry += QStringLiteral(R"(,"size":%1)").arg(bytes.size());
            if (name == "intact" || name == "tampered")
                entry +=
                    QStringLiteral(R"(,"sha256":"%1")").arg(QString::fromLatin1(sha256(bytes)));
            entries << entry + "}";

            if (name == "outdated")
                write_file(package(name), old_package(name));
            else if (name == "intact" || name == "unchecked")
                write_file(package(name), bytes);
            else if (name == "short")
                write_file(package(name), bytes.left(bytes.size() - 1));
            else if (name == "tampered")
                write_file(package(name), QByteArray(bytes).replace(0, 4, "XXXX"));
            if (name == "outdated")
                records[name.toStdString()] = {{"version", "1"}, {"name", name.toStdString()}};
            else if (QStringList{"intact", "unchecked", "gone", "short", "tampered"}.contains(name))
                records[name.toStdString()] = {{"version", "2"}, {"name", name.toStdString()}};
        }
        server.route("/catalogue.json",
                     QStringLiteral(R"({"mods":[%1]})").arg(entries.join(',')).toStdString());
        write_file("mod_version.json", QByteArray::fromStdString(records.dump()));
    }
    // Opens the window on the library and presses the sync button.
    bool start(TarrowConfig config = Window::test_config()) {
        w = std::make_unique<Window>(server, config);
        w->tarrow.steam_path.set(lib);
        if (!w->wait_checks(1) || !w->tarrow.sync_btn->isEnabled())
            return false;
        watch_progress_bar(w->tarrow, bar_texts);
        w->tarrow.sync_btn->click();
        return true;
    }
    bool bar_showed(const QString& part) const {
        return std::any_of(bar_texts.begin(), bar_texts.end(),
                           [&](const QString& text) { return text.contains(part); });
    }
    int hits(const QString& name) const {
        return server.hits("/down/" + name.toStdString() + ".pak");
    }
};

} // namespace

class TestSync : public QObject {
    Q_OBJECT
private slots:
    void brings_every_mod_in_line_data();
    void brings_every_mod_in_line();
    void cancel_data();
    void cancel();
    void same_file_name();
    void transfers_in_parallel();
    void update_then_play_data();
    void update_then_play();
    void waits_while_the_game_runs_data();
    void waits_while_the_game_runs();
    void no_removal_while_the_game_runs();
    void rows_follow_a_sync_that_moves_nothing();
};

void TestSync::brings_every_mod_in_line_data() {
    QTest::addColumn<QStringList>("cases");
    QTest::addColumn<QStringList>("fetched"); // and installed, unless "broken"
    QTest::addColumn<QString>("hashed");      // the bytes checked, as the bar shows them
    QTest::addColumn<Dialog>("summary");
    QTest::newRow("every case at once")
        << QStringList{"new",      "outdated", "intact",  "unchecked", "gone",  "short",
                       "tampered", "nourl",    "refused", "ftp",       "broken"}
        << QStringList{"new", "outdated", "gone", "short", "tampered", "broken"} << "/ 400 KiB"
        << Dialog{"warning", "警告", "同步完成：成功 5 个，失败 4 个。",
                  "nourl: 缺少下载链接\n"
                  "refused: 安装失败: MOD文件名是系统保留的设备名: \"CON.pak\"\n"
                  "ftp: 下载失败，请检查URL或网络连接: 不支持的下载地址: ftp://127.0.0.1/ftp.pak\n"
                  "broken: 下载失败，请检查URL或网络连接: Internal Server Error"};
    QTest::newRow("all installed and whole")
        << QStringList{"intact", "unchecked"} << QStringList{} << "/ 200 KiB"
        << Dialog{"information", "提示", "🟢 所有 MOD 已是最新且文件完好。"};
    QTest::newRow("installs and repairs, all succeed")
        << QStringList{"tampered", "new", "gone"} << QStringList{"tampered", "new", "gone"}
        << "/ 200 KiB" << Dialog{"information", "成功", "同步完成：已安装/更新 3 个MOD。"};
    QTest::newRow("nothing can be fetched")
        << QStringList{"nourl", "intact"} << QStringList{} << "/ 200 KiB"
        << Dialog{"warning", "警告", "同步完成：成功 0 个，失败 1 个。", "nourl: 缺少下载链接"};
}

void TestSync::brings_every_mod_in_line() {
    QFETCH(QStringList, cases);
    QFETCH(QStringList, fetched);
    QFETCH(QString, hashed);
    QFETCH(Dialog, summary);
    Sync s;
    s.prepare(cases);
    const QByteArray records_before = read_file("mod_version.json");
    std::map<QString, QByteArray> before;
    for (const QString& name : cases)
        before[name] = read_file(s.package(name));
    QVERIFY(s.start());
    QVERIFY(s.w->wait_idle());

    QVERIFY(s.w->saw_status("🔍 正在校验已安装的MOD..."));
    QVERIFY2(s.bar_showed(hashed),
             qPrintable(QStringList(s.bar_texts.begin(), s.bar_texts.end()).join(" | ")));
    QCOMPARE(s.w->dialogs.log, std::vector<Dialog>{summary});
    // Every failure shown is in the log too.
    for (const QString& line : summary.details.split(u'\n', Qt::SkipEmptyParts))
        QVERIFY2(read_file("tarrow.log").contains(("    " + line).toUtf8()), qPrintable(line));
    for (const QString& name : cases) {
        const bool fetch = fetched.contains(name);
        QCOMPARE(s.hits(name) > 0, fetch);
        const bool installed = fetch && name != "broken";
        QVERIFY2(read_file(s.package(name)) == (installed ? Sync::served(name) : before[name]),
                 qPrintable(name));
        const QString was = name == "outdated" ? "1"
                            : QStringList{"new", "nourl", "refused", "ftp", "broken"}.contains(name)
                                ? "未安装"
                                : "2";
        QCOMPARE(recorded_version(name), installed ? QString("2") : was);
    }
    if (fetched.isEmpty()) {
        QCOMPARE(read_file("mod_version.json"), records_before);
    } else {
        QVERIFY(s.w->saw_status(
            QStringLiteral("⬇️ 正在下载: %1 (%1.pak) ...").arg(fetched[0])));
    }
    QVERIFY(!QFileInfo::exists("temp_mod_downloads"));
    QVERIFY(s.mods.entryList({"*.tarrow-part"}, QDir::Files).isEmpty());
    // A check follows a sync that fetched, and none the one that had nothing to do.
    QCOMPARE(s.w->checks_done, summary.title == "提示" ? 1 : 2);
    QVERIFY(s.w->tarrow.progress_bar->isHidden());
    QVERIFY(s.w->tarrow.sync_btn->isEnabled());
}

void TestSync::cancel_data() {
    add_cancel_rows();
}

// Stopped with two transfers in flight after the first package was installed:
// the first stays installed, the others keep their old packages and records.
void TestSync::cancel() {
    QFETCH(bool, closing);
    QFETCH(bool, in_pause);
    Sync s;
    TestServer::Reply paced; // 1 MiB in 16 chunks a tenth of a second apart
    paced.pace_ms = 100;
    s.prepare({"new", "outdated", "gone"}, paced, 1 << 20);
    TestServer::Reply fast;
    fast.body = Sync::served("new", 1 << 20).toStdString();
    s.server.route("/down/new.pak", fast);
    // Still coming when the cancel arrives, however slow the machine (16 s).
    TestServer::Reply slow = paced;
    slow.pace_ms = 1000;
    slow.body = Sync::served("gone", 1 << 20).toStdString();
    s.server.route("/down/gone.pak", slow);
    TarrowConfig config = Window::test_config();
    // A loaded machine's pauses are no stall: only the cancel ends these transfers.
    config.install.stall_timeout_ms = 15000;
    QString awaited = "⬇️ 正在下载: gone (gone.pak) ...";
    if (in_pause) {
        TestServer::Reply drop;
        drop.body = Sync::served("outdated", 1 << 20).toStdString();
        drop.cut_after = 100000;
        s.server.route("/down/outdated.pak", drop);
        // Long enough to outlast a loaded machine's placing of the first package.
        config.install.retry_delays_ms = {30000};
        awaited = "🔁 [outdated] 下载中断，30 秒后重试 (1/1)...";
    }
    QVERIFY(s.start(config));
    // In memory: reading the file in a loop would hold it open, and Windows then
    // refuses the rename that writes it.
    const auto ready = [&] {
        // Qt may take a request not yet sent down with the connection that the cut
        // closes: in the pause rows "gone" may be waiting for its own next try.
        return s.w->saw_status(awaited) && (in_pause || s.hits("gone") == 1) &&
               s.w->tarrow.local_mod_data.installed_version("new") == "2" &&
               !s.w->tarrow.cancel_btn->isHidden();
    };
    QVERIFY2(
        QTest::qWaitFor(ready, 15000),
        qPrintable(QStringLiteral("gone asked %1 times; new at %2; statuses: %3")
                       .arg(s.hits("gone"))
                       .arg(s.w->tarrow.local_mod_data.installed_version("new"))
                       .arg(QStringList(s.w->statuses.begin(), s.w->statuses.end()).join(" | "))));
    QTRY_VERIFY(s.bar_showed("已完成 1/3 个"));
    const int checks = s.w->checks_done;
    // Qt itself may send a request again when a connection closes early; nothing
    // is asked for after the cancel.
    const int requested = s.hits("outdated"), requested_gone = s.hits("gone");
    QVERIFY(requested_gone <= 1);
    if (!in_pause)
        QVERIFY(s.server.max_in_flight() >= 2); // the two slow ones at once
    if (closing) {
        s.w->tarrow.shut_down();
        QVERIFY(!s.w->tarrow.is_busy.get());
        QCOMPARE(s.w->tarrow.checks_running(), 0); // none starts after closing
    } else {
        s.w->tarrow.cancel_btn->click();
        QVERIFY(s.w->wait_idle());
        QVERIFY(s.w->wait_checks(checks + 1));
    }
    QVERIFY(s.w->saw_status("⏹ 同步已取消"));
    std::vector<Dialog> told;
    if (!closing)
        told.push_back({"information", "提示", "已取消：完成 1 个，未完成 2 个。"});
    QCOMPARE(s.w->dialogs.log, told);
    QVERIFY(s.w->tarrow.cancel_btn->isHidden());
    QVERIFY(s.w->tarrow.progress_bar->isHidden());
    QCOMPARE(read_file(s.package("new")), Sync::served("new", 1 << 20));
    QCOMPARE(recorded_version("new"), QString("2"));
    QCOMPARE(read_file(s.package("outdated")), Sync::old_package("outdated"));
    QCOMPARE(recorded_version("outdated"), QString("1"));
    QCOMPARE(s.mods.entryList(QDir::Files), (QStringList{"new.pak", "outdated.pak"}));
    QCOMPARE(recorded_version("gone"), QString("2"));
    QCOMPARE(s.hits("outdated"), in_pause ? requested : 1);
    QCOMPARE(s.hits("gone"), in_pause ? requested_gone : 1);
    QVERIFY(!QFileInfo::exists("temp_mod_downloads"));
}

// Two entries whose packages would share one file undo each other; the later one
// is refused, by the sync and by the download button, and the earlier one stands.
void TestSync::same_file_name() {
    Sync s;
    const QByteArray one = Sync::served("one"), two = Sync::served("two");
    for (const auto& [path, bytes] : {std::pair{"/one/same.pak", one}, {"/two/SAME.pak", two}}) {
        TestServer::Reply reply;
        reply.body = bytes.toStdString();
        s.server.route(path, reply);
    }
    const auto entry = [&](const char* id, const char* path, const QByteArray& bytes) {
        return QStringLiteral(R"({"id":"%1","name":"模组%1","version":"2","url":"%2","size":%3})")
            .arg(id, s.server.url(path))
            .arg(bytes.size());
    };
    s.server.route("/catalogue.json",
                   QStringLiteral(R"({"mods":[%1,%2]})")
                       .arg(entry("a", "/one/same.pak", one), entry("b", "/two/SAME.pak", two))
                       .toStdString());
    QVERIFY(s.start());
    QVERIFY(s.w->wait_idle());
    const QString refusal = "安装失败: 与 [模组a] 的文件名相同";
    QCOMPARE(s.w->dialogs.log,
             (std::vector<Dialog>{
                 {"warning", "警告", "同步完成：成功 1 个，失败 1 个。", "模组b: " + refusal}}));
    QCOMPARE(read_file(s.mods.filePath("same.pak")), one);
    QCOMPARE(s.mods.entryList(QDir::Files), QStringList{"same.pak"});
    QCOMPARE(recorded_version("a"), QString("2"));
    QCOMPARE(recorded_version("b"), QString("未安装"));
    QCOMPARE(s.server.hits("/two/SAME.pak"), 0);

    // A second sync finds the earlier entry whole and fetches nothing.
    s.w->dialogs.log.clear();
    s.w->tarrow.sync_btn->click();
    QVERIFY(s.w->wait_idle());
    QCOMPARE(s.server.hits("/one/same.pak"), 1);
    QCOMPARE(s.server.hits("/two/SAME.pak"), 0);

    s.w->dialogs.log.clear();
    QVERIFY(s.w->select("b"));
    s.w->tarrow.download_btn->click();
    QVERIFY(s.w->wait_idle());
    QCOMPARE(s.w->dialogs.log, (std::vector<Dialog>{{"error", "错误", refusal}}));
    QVERIFY(s.w->saw_status("❌ [模组b] 安装失败"));
    QCOMPARE(read_file(s.mods.filePath("same.pak")), one);
    QCOMPARE(s.server.hits("/two/SAME.pak"), 0);
}

// Ten packages, published with their sizes, served at different speeds: four in
// flight at a time, each placed whole and recorded, the bar counting all of them.
void TestSync::transfers_in_parallel() {
    Sync s;
    QStringList names;
    for (int i = 0; i < 10; ++i)
        names << QStringLiteral("new%1").arg(i);
    TestServer::Reply paced;
    paced.pace_ms = 20;
    paced.chunk_bytes = 16 * 1024;
    s.prepare(names, paced, 128 * 1024);
    QStringList entries;
    for (int i = 0; i < 10; ++i) {
        const QString name = names[i];
        TestServer::Reply reply = paced;
        reply.pace_ms = 10 + 15 * (i % 3); // some finish while others are being placed
        reply.body = Sync::served(name, 128 * 1024).toStdString();
        s.server.route("/down/" + name.toStdString() + ".pak", reply);
        entries << QStringLiteral(R"({"id":"%1","name":"%1","version":"2","url":"%2","size":%3})")
                       .arg(name, s.server.url("/down/" + name.toStdString() + ".pak"))
                       .arg(128 * 1024);
    }
    s.server.route("/catalogue.json",
                   QStringLiteral(R"({"mods":[%1]})").arg(entries.join(',')).toStdString());
    QVERIFY(s.start());
    QVERIFY(s.w->wait_idle());
    QCOMPARE(s.w->dialogs.log,
             (std::vector<Dialog>{{"information", "成功", "同步完成：已安装/更新 10 个MOD。"}}));
    QCOMPARE(s.server.max_in_flight(), 4);
    for (const QString& name : names) {
        QCOMPARE(s.hits(name), 1);
        QVERIFY2(read_file(s.package(name)) == Sync::served(name, 128 * 1024), qPrintable(name));
        QCOMPARE(recorded_version(name), QString("2"));
    }
    QVERIFY(s.bar_showed("已完成 0/10 个  ·  "));
    QVERIFY(s.bar_showed(" / 1.3 MiB")); // 1280 KiB
    QVERIFY(s.w->saw_status("⬇️ 正在下载 4 个MOD..."));
    QVERIFY(!QFileInfo::exists("temp_mod_downloads"));
    QCOMPARE(s.mods.entryList(QDir::Files).size(), 10);
}

void TestSync::update_then_play_data() {
    QTest::addColumn<QString>("state");    // the one mod's, as in prepare()
    QTest::addColumn<bool>("check_fails"); // the catalogue cannot be read at start
    QTest::addColumn<bool>("answer");      // to the question, when it comes
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("synced");
    QTest::addColumn<bool>("started");
    QTest::addColumn<bool>("modal"); // the boxes block in exec(), as the player's do
    QTest::newRow("everything in line: at once")
        << "intact" << false << true << false << false << true << false;
    QTest::newRow("an update, yes: synced, then started")
        << "outdated" << false << true << true << true << true << false;
    QTest::newRow("an update, yes, boxes that block: started once the summary is answered")
        << "outdated" << false << true << true << true << true << true;
    QTest::newRow("yes, and the sync fails: not started")
        << "broken" << false << true << true << true << false << false;
    QTest::newRow("yes, the sync fails, boxes that block: not started")
        << "broken" << false << true << true << true << false << true;
    QTest::newRow("no: started as it is")
        << "outdated" << false << false << true << false << true << false;
    QTest::newRow("the check failed: started, nothing asked")
        << "outdated" << true << true << false << false << true << false;
    // Found whole by a sync, then deleted: the store still has it, and the start
    // puts it back.
    QTest::newRow("placed, then deleted: back from the store")
        << "deleted" << false << true << false << false << true << false;
    QTest::newRow("placed, then deleted with the store: needs a repair")
        << "deleted with the store" << false << true << true << true << true << false;
}

// "🎮 启动游戏" with mods out of line offers a sync first, and starts the game only
// when the sync brought every mod in line.
void TestSync::update_then_play() {
    QFETCH(QString, state);
    QFETCH(bool, check_fails);
    QFETCH(bool, answer);
    QFETCH(bool, asked);
    QFETCH(bool, synced);
    QFETCH(bool, started);
    QFETCH(bool, modal);
    Sync s;
    const bool deleted = state.startsWith("deleted");
    const QString mod = deleted ? QString("intact") : state;
    s.prepare({mod});
    if (check_fails)
        s.server.route("/catalogue.json", "not a catalogue");
    s.w = std::make_unique<Window>(s.server);
    s.w->tarrow.steam_path.set(s.lib);
    QVERIFY(s.w->wait_checks(1));
    if (deleted) {
        // Placed by a sync of Tarrow's, then gone behind its back after the check.
        s.w->tarrow.sync_btn->click();
        QVERIFY(s.w->wait_idle());
        s.w->dialogs.log.clear();
        QVERIFY(QFile::remove(s.package(mod)));
        QVERIFY(!QFileInfo::exists(s.package(mod)));
        if (state == "deleted with the store")
            QVERIFY(QDir(game_library::store_path(s.lib)).removeRecursively());
    }
    const int fetched_before = s.hits(mod);
    s.w->dialogs.answers = {answer};
    // Nothing starts while the summary is still on screen.
    bool started_under_a_box = false;
    if (modal) {
        s.w->dialogs.modal_ms = 300;
        s.w->dialogs.before_answer = [&](const Dialog&) {
            QTest::qWait(200); // time for a stand-in that was started to write
            started_under_a_box = started_under_a_box || QFileInfo::exists("launch_args.txt");
        };
    }
    s.w->tarrow.launch_btn->click();
    QVERIFY(s.w->wait_idle());
    QVERIFY(!started_under_a_box);
    const auto questions = std::count_if(s.w->dialogs.log.begin(), s.w->dialogs.log.end(),
                                         [](const Dialog& d) { return d.kind == "question"; });
    QCOMPARE(questions, asked ? 1 : 0);
    if (asked)
        QCOMPARE(s.w->dialogs.log.front(),
                 (Dialog{"question", "启动游戏", "有 1 个 MOD 需要更新，是否先同步再启动游戏？"}));
    QCOMPARE(s.hits(mod) > fetched_before, synced);
    if (synced && state != "broken")
        QCOMPARE(read_file(s.package(mod)), Sync::served(mod));
    if (started) {
        // The stand-in writes its arguments into the launcher's working directory.
        QTRY_COMPARE(read_file("launch_args.txt"), QByteArray("-fileopenlog\n"));
        // After a sync the check that follows it has the last word; a package put
        // back from the store is said first.
        QVERIFY(s.w->saw_status(state == "deleted"
                                    ? "🔀 已切换到本服务器的 MOD（1 个）  ·  🎮 游戏启动中..."
                                    : "🎮 游戏启动中..."));
    } else {
        QTest::qWait(300); // time for a stand-in that was wrongly started to write
        QVERIFY(!QFileInfo::exists("launch_args.txt"));
    }
    // The next sync of the sync button starts nothing.
    QFile::remove("launch_args.txt");
    s.w->tarrow.sync_btn->click();
    QVERIFY(s.w->wait_idle());
    QTest::qWait(300);
    QVERIFY(!QFileInfo::exists("launch_args.txt"));
}

void TestSync::waits_while_the_game_runs_data() {
    QTest::addColumn<QString>("then"); // "exit" the game, "cancel", or "close" the window
    QTest::newRow("placed once the game exits") << "exit";
    QTest::newRow("cancelled during the wait") << "cancel";
    QTest::newRow("window closed during the wait") << "close";
}

// The game holds its packages open: what arrives while it runs waits for it to exit.
void TestSync::waits_while_the_game_runs() {
    QFETCH(QString, then);
    Sync s;
    s.prepare({"outdated", "new"});
    RunningGame game(s.lib);
    QVERIFY(game.running());
    QVERIFY(s.start());
    const QString waiting = "⏸ 游戏正在运行，MOD 将在游戏退出后安装";
    QTRY_VERIFY_WITH_TIMEOUT(s.w->saw_status(waiting), 15000);
    QTest::qWait(1000); // it stays waiting
    QVERIFY(s.w->tarrow.is_busy.get());
    QCOMPARE(s.hits("outdated"), 1);
    QCOMPARE(s.hits("new"), 1);
    QCOMPARE(read_file(s.package("outdated")), Sync::old_package("outdated"));
    QVERIFY(!QFileInfo::exists(s.package("new")));
    QCOMPARE(recorded_version("outdated"), QString("1"));
    QVERIFY(!s.w->tarrow.progress_bar->isHidden());
    QCOMPARE(s.w->tarrow.progress_bar->format(), QString("⏸ 等待游戏退出"));
    QVERIFY(!s.w->tarrow.cancel_btn->isHidden());
    QCOMPARE(s.w->taskbar.states.back(), Taskbar::State::Paused);
    if (then == "exit") {
        game.exit();
        QVERIFY(s.w->wait_idle());
        QCOMPARE(s.w->dialogs.log,
                 (std::vector<Dialog>{{"information", "成功", "同步完成：已安装/更新 2 个MOD。"}}));
        QCOMPARE(read_file(s.package("outdated")), Sync::served("outdated"));
        QCOMPARE(read_file(s.package("new")), Sync::served("new"));
        QCOMPARE(recorded_version("outdated"), QString("2"));
        QCOMPARE(recorded_version("new"), QString("2"));
    } else {
        if (then == "cancel") {
            s.w->tarrow.cancel_btn->click();
            QVERIFY(s.w->wait_idle());
            QCOMPARE(s.w->dialogs.log, (std::vector<Dialog>{{"information", "提示",
                                                             "已取消：完成 0 个，未完成 2 个。"}}));
        } else {
            s.w->tarrow.shut_down();
            QVERIFY(!s.w->tarrow.is_busy.get());
        }
        QVERIFY(s.w->saw_status("⏹ 同步已取消"));
        QVERIFY(game.running()); // nothing waited for the game
        QCOMPARE(read_file(s.package("outdated")), Sync::old_package("outdated"));
        QVERIFY(!QFileInfo::exists(s.package("new")));
        QCOMPARE(recorded_version("outdated"), QString("1"));
        QCOMPARE(recorded_version("new"), QString("未安装"));
    }
    QVERIFY(!QFileInfo::exists("temp_mod_downloads"));
    QVERIFY(s.w->tarrow.progress_bar->isHidden());
}

void TestSync::no_removal_while_the_game_runs() {
    Sync s;
    s.prepare({"intact"});
    s.w = std::make_unique<Window>(s.server);
    QVERIFY(s.w->open_on(s.lib, "intact"));
    RunningGame game(s.lib);
    QVERIFY(game.running());
    s.w->dialogs.answers = {true};
    s.w->tarrow.delete_mod_btn->click();
    QCOMPARE(s.w->dialogs.log,
             (std::vector<Dialog>{{"warning", "警告", "游戏正在运行，请先退出游戏后再删除。"}}));
    QCOMPARE(read_file(s.package("intact")), Sync::served("intact"));
    QCOMPARE(recorded_version("intact"), QString("2"));
}

TARROW_TEST_MAIN(TestSync)
// Packages already in place, found by their hash: nothing moves, and the rows say
// what the records now say.
void TestSync::rows_follow_a_sync_that_moves_nothing() {
    Sync s;
    s.prepare({"intact"});
    // In place, unrecorded: as copied by hand or left by another launcher.
    write_file("mod_version.json", "{}");
    QVERIFY(s.start());
    QCOMPARE(s.w->rows(), (std::vector<QStringList>{{"intact", "2", "未安装", "更新可用"}}));
    QVERIFY(s.w->wait_idle());
    QCOMPARE(s.hits("intact"), 0);
    QCOMPARE(s.w->rows(), (std::vector<QStringList>{{"intact", "2", "2", "最新"}}));
}

#include "test_sync.moc"
