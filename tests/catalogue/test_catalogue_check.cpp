/*
 * Opens the launcher window against a local test server and checks what the player gets from the
 * catalogue: the list rows, the status line, dialogs, opened links and taskbar notices. Each test
 * builds its own working folder, server and window, and sets the route before the window exists,
 * because opening the window already starts the first check. The number given to wait_checks is a
 * running total that includes this first check, so a test that asks for one more check waits for
 * 2. The _data functions supply table rows that the function of the same name fetches by column
 * name.
 */
#include "common/diagnostics.h"
#include "support/raw_server.h"
#include "support/stdout_capture.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QTreeWidget>

using Rows = std::vector<QStringList>;
// Qt Test keeps table cells as QVariant, so a type used in addColumn and QFETCH must be declared
// as a metatype first.
Q_DECLARE_METATYPE(Rows)
Q_DECLARE_METATYPE(TestServer::Reply)

namespace {
// These texts are compared with the status line character for character, so a change of wording in
// the launcher has to be made here too.
const QString unreachable = "❌ 无法连接到服务器，MOD信息获取失败。";
const QString unreadable = "❌ 服务器配置解析失败。";
const QString needs_update = "🔔 发现一个或多个 MOD 需要更新/安装。";
const QString all_latest = "🟢 所有 MOD 已是最新版本。";
const std::string good =
    R"({"mods":[{"id":"g","name":"好","version":"1","url":"http://x/g.pak"}]})";
// Columns are name, server version, installed version and state. With nothing installed the third
// one reads 未安装.
const Rows good_rows = {{"好", "1", "未安装", "更新可用"}};

TestServer::Reply body(std::string text) {
    TestServer::Reply reply;
    reply.body = std::move(text);
    return reply;
}
} // namespace

// Qt Test finds the tests through the private slots, so a new test must be declared there or it
// does not run.
class TestCatalogueCheck : public QObject {
    Q_OBJECT
private slots:
    void documents_data();
    void documents();
    void failures_data();
    void failures();
    void launcher_failure_after_refill();
    void checks_again_after_a_failure_data();
    void checks_again_after_a_failure();
    void notices_a_republish_while_idle();
    void update_dialog_data();
    void update_dialog();
    void check_after_refill_leaves_no_selection();
    void overlapping_checks();
    void no_question_after_closing();
};

// "records" becomes mod_version.json, the installed versions, and "document" is the served
// catalogue. "rows" and "summary" are the list and the closing status expected from the two
// together.
void TestCatalogueCheck::documents_data() {
    QTest::addColumn<QByteArray>("records");
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<Rows>("rows");
    QTest::addColumn<QString>("summary");
    const QByteArray none = "{}";
    const QByteArray at_1_0 = R"({"m":{"version":"1.0","name":"M"}})";
    // A missing "mods" and an empty one differ: without the member the list falls back to one
    // built-in entry and reports an update, while an empty array gives an empty list and "all
    // latest".
    QTest::newRow("no mods: the built-in entry")
        << none << QByteArray(R"({"launcher_version":"1.0"})")
        << Rows{{"内置示例MOD (后备)", "0.0.1", "未安装", "更新可用"}} << needs_update;
    QTest::newRow("empty array") << none << QByteArray(R"({"mods":[]})") << Rows{} << all_latest;
    // The ids come as a, b, a. The second "a" overwrites the values but keeps the position of the
    // first, so A2 stands before B. B has no version and is shown as 0.0.0.
    QTest::newRow("duplicate ids: first place, last values")
        << none
        << QByteArray(R"({"mods":[{"id":"a","name":"A1","version":"1"},{"id":"b","name":"B"},)"
                      R"({"id":"a","name":"A2","version":"2"}]})")
        << Rows{{"A2", "2", "未安装", "更新可用"}, {"B", "0.0.0", "未安装", "更新可用"}}
        << needs_update;
    // With 1.0 installed, the first entry (2) would be an update, but the later 1.0 replaces it.
    // The summary must therefore be drawn from the final list, not while entries are being read.
    QTest::newRow("duplicate ids: a replaced entry announces nothing")
        << at_1_0
        << QByteArray(R"({"mods":[{"id":"m","name":"M","version":"2"},)"
                      R"({"id":"m","name":"M","version":"1.0"}]})")
        << Rows{{"M", "1.0", "1.0", "最新"}} << all_latest;
    // A missing id acts as one common key: X and Y collide, and Y takes over X's first place.
    QTest::newRow("entries without id share one place")
        << none
        << QByteArray(R"({"mods":[{"name":"X","version":"1"},{"id":"b","name":"B","version":"1"},)"
                      R"({"name":"Y","version":"2"}]})")
        << Rows{{"Y", "2", "未安装", "更新可用"}, {"B", "1", "未安装", "更新可用"}} << needs_update;
    QTest::newRow("defaults") << none << QByteArray(R"({"mods":[{"id":"d"}]})")
                              << Rows{{"未知MOD", "0.0.0", "未安装", "更新可用"}} << needs_update;
    // The state column reads 未安装 instead of offering an update, yet the summary still asks for an
    // install. Compare "defaults" above, where a missing version is shown as 0.0.0 and does offer
    // one.
    QTest::newRow("not installed at 0")
        << none << QByteArray(R"({"mods":[{"id":"z","name":"Z","version":"0"}]})")
        << Rows{{"Z", "0", "未安装", "未安装"}} << needs_update;
    // A version that is not a number is no parse failure; the row comes out as it does for "0".
    QTest::newRow("not installed at abc")
        << none << QByteArray(R"({"mods":[{"id":"z","name":"Z","version":"abc"}]})")
        << Rows{{"Z", "abc", "未安装", "未安装"}} << needs_update;
    QTest::newRow("installed 1.0, server 1.0.1")
        << at_1_0 << QByteArray(R"({"mods":[{"id":"m","name":"M","version":"1.0.1"}]})")
        << Rows{{"M", "1.0.1", "1.0", "更新可用"}} << needs_update;
    QTest::newRow("installed 1.0, server 1.0")
        << at_1_0 << QByteArray(R"({"mods":[{"id":"m","name":"M","version":"1.0"}]})")
        << Rows{{"M", "1.0", "1.0", "最新"}} << all_latest;
    // "1" against an installed "1.0" is not newer, so differing text alone must not announce an
    // update.
    QTest::newRow("installed 1.0, server 1")
        << at_1_0 << QByteArray(R"({"mods":[{"id":"m","name":"M","version":"1"}]})")
        << Rows{{"M", "1", "1.0", "最新"}} << all_latest;
    // The second "mods" replaces the first as a whole; M must not appear beside N.
    QTest::newRow("other members ignored, duplicate member takes last value")
        << none
        << QByteArray(R"({"x":1,"mods":[{"id":"m","name":"M","version":"1","extra":[1]}],)"
                      R"("mods":[{"id":"n","name":"N","version":"2"}]})")
        << Rows{{"N", "2", "未安装", "更新可用"}} << needs_update;
}

void TestCatalogueCheck::documents() {
    QFETCH(QByteArray, records);
    QFETCH(QByteArray, document);
    QFETCH(Rows, rows);
    QFETCH(QString, summary);
    WorkingDir dir; // and no library folder: the list does not need one
    // The records have to be on disk before the window opens, since its first check already
    // compares against them.
    write_file("mod_version.json", records);
    TestServer server;
    server.route("/catalogue.json", document.toStdString());
    Window w(server);
    QVERIFY(w.wait_checks(1));
    QCOMPARE(w.rows(), rows);
    // The whole history is compared, so an extra or repeated status fails the test even when the
    // last one is right.
    QCOMPARE(w.statuses, (std::vector<QString>{"🌐 正在检查服务器配置...", summary}));
    QVERIFY(w.dialogs.log.empty());
    QVERIFY(w.tarrow.cloud_mod_config());
}

// One Reply is altered from row to row. Each row stores a copy, but a field that is not reset
// carries over into the next row, as the 302 does between the two redirects.
void TestCatalogueCheck::failures_data() {
    QTest::addColumn<TestServer::Reply>("reply");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("diagnostic"); // start of the line; empty for none
    TestServer::Reply r;
    QTest::newRow("refused connection") << r << true << unreachable << "";
    r.status = 404;
    QTest::newRow("404") << r << false << unreachable << "";
    r.status = 500;
    QTest::newRow("500") << r << false << unreachable << "";
    // A redirect target that fails never reached a server, whatever the first hop did.
    static Unanswered unanswered;
    r.status = 302;
    r.redirect_to = "http://127.0.0.1:1/catalogue.json";
    QTest::newRow("redirect to a refused port") << r << false << unreachable << "";
    // The listener is static because failures() uses this address after the data function has
    // returned; an ordinary local would be gone by then.
    r.redirect_to = unanswered.url("/catalogue.json").toStdString();
    QTest::newRow("redirect to a port that never answers") << r << false << unreachable << "";
    r = {};
    // Assigning a fresh reply also clears the redirect and its status. The body is valid here, so
    // only the delay can make the check fail. The server was reached, hence "unreadable" and not
    // "unreachable".
    r = body(good);
    r.stall_before_ms = 3000;
    QTest::newRow("stall before the headers") << r << false << unreadable << "云端配置解析失败: ";
    // The padding is JSON whitespace, so the document would parse if it arrived whole; the row
    // fails only because it does not.
    r = body(good + std::string(2000, ' '));
    r.cut_after = 10;
    r.stall_after_cut_ms = 3000;
    QTest::newRow("stall in the body") << r << false << unreadable << "云端配置解析失败: ";
    r.stall_after_cut_ms = 0;
    QTest::newRow("body cut short") << r << false << unreadable << "云端配置解析失败: ";
    // The byte C3 opens a two-byte UTF-8 sequence, and 28 cannot continue one.
    QTest::newRow("invalid UTF-8") << body("{\"mods\":[{\"id\":\"a\",\"name\":\"\xC3\x28\"}]}")
                                   << false << unreadable << "云端配置解析失败: ";
    // The JSON after the mark is the good document, so it is the mark alone that is refused.
    QTest::newRow("byte-order mark")
        << body("\xEF\xBB\xBF" + good) << false << unreadable << "云端配置解析失败: ";
    QTest::newRow("not JSON") << body("<html>") << false << unreadable << "云端配置解析失败: ";
    QTest::newRow("not an object") << body("[]") << false << unreadable << "云端配置解析失败: ";
    QTest::newRow("mods not an array")
        << body(R"({"mods":{}})") << false << unreadable << "云端配置解析失败: ";
    QTest::newRow("mods holding a string")
        << body(R"({"mods":["a"]})") << false << unreadable << "云端配置解析失败: ";
    QTest::newRow("numeric version") << body(R"({"mods":[{"id":"a","version":1.0}]})") << false
                                     << unreadable << "云端配置解析失败: ";
    QTest::newRow("numeric id") << body(R"({"mods":[{"id":7}]})") << false << unreadable
                                << "云端配置解析失败: ";
    // A member of the wrong type is an error, whereas a missing one gets a default: a catalogue
    // entry without "url" is accepted, one with null is not.
    QTest::newRow("null url") << body(R"({"mods":[{"id":"a","url":null}]})") << false << unreadable
                              << "云端配置解析失败: ";
    // Far beyond any catalogue: the check stops reading at 32 MiB.
    QTest::newRow("too large") << body(good + std::string(40 << 20, ' ')) << false << unreadable
                               << "云端配置解析失败: 文档过大";
    // With no length announced, the limit can be applied only to the bytes as they come in. 40 <<
    // 20 is 41,943,040 bytes against a limit of 33,554,432.
    r = body(good + std::string(40 << 20, ' '));
    r.no_length = true;
    QTest::newRow("too large, no length")
        << r << false << unreadable << "云端配置解析失败: 文档过大";
}

// Lets one check succeed, then makes the next one fail, and requires the list and the loaded
// configuration to survive the failure.
void TestCatalogueCheck::failures() {
    QFETCH(TestServer::Reply, reply);
    QFETCH(bool, refused);
    QFETCH(QString, status);
    QFETCH(QString, diagnostic);
    WorkingDir dir;
    // Held in an optional so that the refused case can destroy the server halfway through the
    // test.
    std::optional<TestServer> server(std::in_place);
    server->route("/catalogue.json", good);
    Window w(*server);
    QVERIFY(w.wait_checks(1));
    QCOMPARE(w.rows(), good_rows);
    // Kept as a pointer: the comparison further down is by address, so a failed check may not even
    // swap in an equal configuration.
    const auto* before = w.tarrow.cloud_mod_config();

    if (refused) // the server goes away: nothing listens on its port any more
        server.reset();
    else
        server->route("/catalogue.json", reply);
    // Capturing starts after the first check, so the single line counted below belongs to the
    // failing one.
    StdoutCapture out;
    w.tarrow.check_cloud_config_async();
    QVERIFY(w.wait_checks(2));
    const QString printed = out.text();
    QCOMPARE(w.tarrow.status_var.get(), status);
    if (diagnostic.isEmpty()) // what kept the server from being reached, in one line
        QVERIFY2(printed.startsWith("无法连接到服务器: ") && printed.count('\n') == 1,
                 qPrintable(printed));
    else {
        QVERIFY2(printed.startsWith(diagnostic) && printed.count('\n') == 1, qPrintable(printed));
        // The prefix plus a newline alone would be exactly size + 1 long, so this demands some
        // detail after the prefix.
        QVERIFY(printed.size() > diagnostic.size() + 1);
    }
    QCOMPARE(w.rows(), good_rows);
    QCOMPARE(w.tarrow.cloud_mod_config(), before);
    // Why, on screen: the diagnostic line, or what kept the server from being reached.
    const QString reason = w.root.findChild<QLabel*>("statusLabel")->toolTip();
    // The prefix is 10 characters long, so a longer text means that a cause follows it.
    if (diagnostic.isEmpty())
        QVERIFY2(reason.startsWith("无法连接到服务器: ") && reason.size() > 10, qPrintable(reason));
    else
        QVERIFY2(reason.startsWith(diagnostic), qPrintable(reason));
    // Every failure is in the log (UTF-8; standard output is in the system's code page).
    QVERIFY(read_file(DIAGNOSTIC_LOG).contains(reason.toUtf8()));
    QVERIFY(!w.tarrow.reason_label->isHidden());
}

// The numeric launcher_version makes the check fail, but the mods have been put in the list by
// then. The new row stays while the status reports the failure, and no update dialog appears.
void TestCatalogueCheck::launcher_failure_after_refill() {
    WorkingDir dir;
    TestServer server;
    server.route("/catalogue.json", R"({"launcher_version":2,"mods":[{"id":"n","name":"N"}]})");
    // Must come before the window, whose first check prints the line tested here.
    StdoutCapture out;
    Window w(server);
    QVERIFY(w.wait_checks(1));
    QVERIFY(out.text().startsWith("云端配置解析失败: "));
    QCOMPARE(w.rows(), (Rows{{"N", "0.0.0", "未安装", "更新可用"}}));
    QCOMPARE(w.tarrow.status_var.get(), unreadable);
    QVERIFY(w.dialogs.log.empty());
}

void TestCatalogueCheck::checks_again_after_a_failure_data() {
    QTest::addColumn<bool>("click"); // on the status line, once the server is back
    QTest::newRow("by itself") << false;
    QTest::newRow("a click on the status line") << true;
}

// The server is down when the window opens: it says when it tries again, counts
// down, and reaches "🟢" by itself once the server is back, or at once on a click.
void TestCatalogueCheck::checks_again_after_a_failure() {
    QFETCH(bool, click);
    WorkingDir dir;
    TestServer server;
    server.route("/catalogue.json", R"({"mods":[{"id":"n","name":"N","version":"1"}]})");
    server.go_down();
    TarrowConfig config = Window::test_config();
    // Takes the default interval in place of the test configuration's, because the texts below
    // expect a countdown starting at 5 seconds.
    config.recheck_ms = TarrowConfig{}.recheck_ms; // as the player's window
    Window w(server, config);
    QVERIFY(w.wait_checks(1));
    // With a library folder set, the sync button can only be disabled for want of a catalogue,
    // which is what the next checks rely on.
    w.tarrow.steam_path.set(make_library(dir.path("lib")));
    QCOMPARE(w.tarrow.status_var.get(),
             QString("❌ 无法连接到服务器，MOD信息获取失败。 · 5 秒后重试"));
    QVERIFY(!w.tarrow.sync_btn->isEnabled());
    // Seeing 4 proves that the countdown moves, and leaves about 4 seconds to go, which the click
    // has to beat.
    QTRY_VERIFY_WITH_TIMEOUT(w.saw_status("❌ 无法连接到服务器，MOD信息获取失败。 · 4 秒后重试"),
                             2000);
    QVERIFY(server.come_back());
    QElapsedTimer back;
    back.start();
    if (click)
        QTest::mouseClick(w.root.findChild<QWidget*>("statusLabel"), Qt::LeftButton);
    // The limit covers the rest of the countdown for the row without a click.
    QVERIFY(w.wait_checks(2, 10000));
    QCOMPARE(w.tarrow.status_var.get(), QString("🔔 发现一个或多个 MOD 需要更新/安装。"));
    QCOMPARE(w.rows(), (Rows{{"N", "1", "未安装", "更新可用"}}));
    QVERIFY(w.tarrow.sync_btn->isEnabled());
    // Waiting out the countdown would take about 4 seconds, so under 2 can only come from the
    // click.
    if (click) // not the 4 s still to wait
        QVERIFY2(back.elapsed() < 2000, qPrintable(QString::number(back.elapsed())));
    // The check made while the server was down never reached it, and a click must not add a second
    // request to the scheduled one.
    QCOMPARE(server.hits("/catalogue.json"), 1);
    // The countdown goes from 1 straight to the new check, without showing 0.
    QVERIFY(!w.saw_status("❌ 无法连接到服务器，MOD信息获取失败。 · 0 秒后重试"));
}

// While the window is open and idle it asks again now and then: a catalogue as it
// was changes nothing on screen, the selection included; a republish updates the
// list and calls the player.
void TestCatalogueCheck::notices_a_republish_while_idle() {
    WorkingDir dir;
    TestServer server;
    server.route("/catalogue.json", R"({"mods":[{"id":"n","name":"N","version":"1"}]})");
    TarrowConfig config = Window::test_config();
    config.check_interval_ms = 300;
    Window w(server, config);
    QVERIFY(w.wait_checks(1));
    QVERIFY(w.select("n"));
    const QString shown = w.tarrow.status_var.get();
    // Comparing the length of the history also catches a status that appeared briefly and was put
    // back.
    const size_t statuses = w.statuses.size();
    QVERIFY(w.wait_checks(3, 5000));
    QCOMPARE(server.hits("/catalogue.json"), 3);
    QCOMPARE(w.statuses.size(), statuses); // not even "🌐 正在检查服务器配置..."
    QCOMPARE(w.tarrow.status_var.get(), shown);
    // Refilling the list would drop the selection, so a selection that is still there shows the
    // rows were left alone.
    QVERIFY(w.tarrow.mod_list_tree->currentItem() &&
            w.tarrow.mod_list_tree->currentItem()->isSelected());

    server.route("/catalogue.json", R"({"mods":[{"id":"n","name":"N","version":"2"}]})");
    QTRY_COMPARE_WITH_TIMEOUT(w.tarrow.status_var.get(),
                              QString("🔔 服务器 MOD 有更新，点击 🔄 一键同步"), 5000);
    QCOMPARE(w.rows(), (Rows{{"N", "2", "未安装", "更新可用"}}));
    QCOMPARE(w.taskbar.alerts, 1);
    QVERIFY(w.taskbar.notices.empty()); // the window is in view

    // Minimised, the player hears of it from the notification area too.
    w.root.showMinimized();
    QVERIFY(w.root.isMinimized());
    server.route("/catalogue.json", R"({"mods":[{"id":"n","name":"N","version":"3"}]})");
    // Waits for the rows, not the status: the status text is the same as after version 2, so
    // waiting for it could succeed before version 3 is noticed.
    QTRY_COMPARE_WITH_TIMEOUT(w.rows(), (Rows{{"N", "3", "未安装", "更新可用"}}), 5000);
    QCOMPARE(w.taskbar.alerts, 2);
    QCOMPARE(w.taskbar.notices,
             (std::vector<std::pair<QString, QString>>{
                 {w.root.windowTitle(), "🔔 服务器 MOD 有更新，点击 🔄 一键同步"}}));
}

// "members" is a piece of JSON text that update_dialog() places inside an object. "answer" is the
// player's reply to a question, and "opened" is the address that must then reach the browser,
// empty for none.
void TestCatalogueCheck::update_dialog_data() {
    QTest::addColumn<QString>("members");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("kind"); // empty: no dialog
    QTest::addColumn<QString>("opened");
    // The running launcher calls itself 1.2.0, so a server version of 1.2 counts as the same and
    // no dialog appears.
    QTest::newRow("same version") << R"("launcher_version":"1.2")" << true << ""
                                  << "";
    QTest::newRow("newer, yes")
        << R"("launcher_version":"1.3","launcher_update_url":"https://x.test/new")" << true
        << "question"
        << "https://x.test/new";
    QTest::newRow("newer, no")
        << R"("launcher_version":"1.3","launcher_update_url":"http://x.test/n")" << false
        << "question"
        << "";
    QTest::newRow("no address") << R"("launcher_version":"1.3")" << true << "information"
                                << "";
    QTest::newRow("empty address")
        << R"("launcher_version":"1.3","launcher_update_url":"")" << true << "information"
        << "";
    // Only a web address may lead to the yes/no question. For a file address or a bare program
    // name the player is merely informed, and nothing is opened even though the prepared answer is
    // yes.
    QTest::newRow("file address")
        << R"("launcher_version":"1.3","launcher_update_url":"file:///bin/sh")" << true
        << "information"
        << "";
    QTest::newRow("bare program") << R"("launcher_version":"1.3","launcher_update_url":"calc.exe")"
                                  << true << "information"
                                  << "";
}

void TestCatalogueCheck::update_dialog() {
    QFETCH(QString, members);
    QFETCH(bool, answer);
    QFETCH(QString, kind);
    QFETCH(QString, opened);
    WorkingDir dir;
    TestServer server;
    // For example, {"launcher_version":"1.3","mods":[]}. The empty array matters: without it the
    // built-in entry would be listed and the summary would not be "all latest".
    server.route("/catalogue.json", ("{" + members + R"(,"mods":[]})").toStdString());
    Window w(server);
    // Queued before the wait, because the dialog is raised while the check is being completed. In
    // the row without a dialog it stays unused.
    w.dialogs.answers.push_back(answer);
    QVERIFY(w.wait_checks(1));
    const QString message =
        "🚨 启动器有新版本！\n\n当前版本: v1.2.0\n最新版本: v1.3\n\n是否立即前往下载？";
    if (kind.isEmpty()) {
        QVERIFY(w.dialogs.log.empty());
    } else if (kind == "question") {
        QCOMPARE(w.dialogs.log, (std::vector<Dialog>{{"question", "程序更新", message}}));
    } else {
        QCOMPARE(w.dialogs.log,
                 (std::vector<Dialog>{
                     {"information", "程序更新", message + "\n\n（请联系服主获取最新下载链接）"}}));
    }
    std::vector<QUrl> expected;
    if (!opened.isEmpty())
        expected.push_back(QUrl(opened));
    QCOMPARE(w.browser.opened, expected);
    // The summary stays: the dialog comes after it.
    QCOMPARE(w.tarrow.status_var.get(), all_latest);
}

// A check that finds a newer launcher after the window has closed asks nothing:
// nobody could answer, and the process would wait for ever.
void TestCatalogueCheck::no_question_after_closing() {
    WorkingDir dir;
    TestServer server;
    TestServer::Reply newer =
        body(R"({"launcher_version":"1.3","launcher_update_url":"http://127.0.0.1/","mods":[]})");
    server.route("/catalogue.json", newer);
    Window w(server);
    QVERIFY(w.wait_checks(1));
    // Shows that this reply does raise a dialog, so its absence later can only be due to the
    // closing.
    QCOMPARE(w.dialogs.log.size(), size_t(1)); // asked while the window stood
    // The delay keeps the second check under way while shut_down() runs.
    newer.stall_before_ms = 300;
    server.route("/catalogue.json", newer);
    w.tarrow.check_cloud_config_async();
    w.tarrow.shut_down();
    // The check still completes after the shutdown, so the silence is not just a reply that has
    // yet to arrive.
    QVERIFY(w.wait_checks(2));
    QCOMPARE(w.dialogs.log.size(), size_t(1));
    QVERIFY(w.browser.opened.empty());
}

// A check asked for directly refills the list even when the catalogue has not changed, unlike the
// idle checks in notices_a_republish_while_idle(). The selection goes, and the buttons that act on
// a selected mod must go with it, while launching stays possible.
void TestCatalogueCheck::check_after_refill_leaves_no_selection() {
    WorkingDir dir;
    TestServer server;
    server.route("/catalogue.json", good);
    Window w(server);
    w.tarrow.steam_path.set(make_library(dir.path("lib")));
    QVERIFY(w.wait_checks(1));
    QVERIFY(w.select("g"));
    QVERIFY(w.tarrow.download_btn->isEnabled());
    QVERIFY(w.tarrow.delete_mod_btn->isEnabled());
    w.tarrow.check_cloud_config_async();
    QVERIFY(w.wait_checks(2));
    QVERIFY(!w.tarrow.selected_row());
    QVERIFY(!w.tarrow.download_btn->isEnabled());
    QVERIFY(!w.tarrow.delete_mod_btn->isEnabled());
    QVERIFY(w.tarrow.launch_btn->isEnabled());
}

// Four checks are started on top of the window's own before any is waited for. All five must reach
// the server and complete, none merged or dropped, and the list must end up with the single row
// and no duplicates.
void TestCatalogueCheck::overlapping_checks() {
    WorkingDir dir;
    TestServer server;
    server.route("/catalogue.json", good);
    Window w(server);
    for (int i = 0; i < 4; ++i)
        w.tarrow.check_cloud_config_async();
    QVERIFY(w.wait_checks(5));
    QCOMPARE(w.rows(), good_rows);
    QCOMPARE(w.tarrow.status_var.get(), needs_update);
    QCOMPARE(server.hits("/catalogue.json"), 5);
}

// The .moc include below is required because the Q_OBJECT class is defined in this source file and
// not in a header; without it the class's meta-object code would be missing at link time.
TARROW_TEST_MAIN(TestCatalogueCheck)
#include "test_catalogue_check.moc"
