/*
 * Drives the launcher's window against a local test server and checks what installing, updating
 * and removing a mod leave behind: the package, its version record, the dialogs, the status lines
 * and the temporary folder. A Scene supplies library, server and window; a test sets its routes
 * and any old installation first, then opens the window, acts and waits. Opening runs one check of
 * the catalogue, and a finished action that changed or tried to change something runs another,
 * hence the waits for two checks. Failing cases must leave the old package and record as they
 * were. The file name rule is tested apart, without a window.
 */
#include "catalogue/mod_records.h"
#include "install/mod_file_name.h"
#include "library/game_library.h"
#include "support/catalogue_builder.h"
#include "support/raw_server.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QProcess>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QTest>

using Rows = std::vector<QStringList>;
// Needed for whole server replies to serve as a column of the failure table.
Q_DECLARE_METATYPE(TestServer::Reply)

namespace {

// The bytes depend only on size and seed, so a test can build them once and compare later, and
// different seeds keep the old and the new package apart. The array may start uninitialized
// because the loop writes each byte.
QByteArray package_bytes(int size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char& c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

std::string catalogue(const QString& version, const QString& url) {
    return catalogue_json({{"m1", "模组一", version, url}});
}

// A library, a served catalogue with one mod and, optionally, an installed
// earlier version of it; the window is open with its first check done.
struct Scene {
    WorkingDir dir;
    TestServer server;
    // Members are initialized in the order they are declared, and each of the next three paths is
    // built from the one before it, so their order must stay.
    QString lib = make_library(dir.path("lib"));
    QString mods = game_library::mods_path(lib);
    QString package = QDir(mods).filePath("m1.pak");
    QByteArray served = package_bytes(300 * 1024 + 7, 1);
    QByteArray old_bytes = package_bytes(1000, 2);
    // Declared last and so destroyed first: the window is gone before the server it talks to and
    // the folder it works in.
    std::unique_ptr<Window> w;

    // The package is copied into its route here, so a test that wants other bytes must change them
    // before this call.
    void serve(const QString& version, const std::string& package_path = "/down/m1.pak") {
        server.route("/catalogue.json", catalogue(version, server.url(package_path)));
        server.route("/down/m1.pak", served.toStdString());
    }
    // Writes both halves of an installation, the file and the record. It belongs before open(), so
    // that the first check already sees the old version.
    void install_old(const QString& version) {
        write_file(package, old_bytes);
        ModRecords(Tarrow::MOD_VERSION_FILE).save("m1", version, "模组一");
    }
    // The routes must be set before this, since the first check asks for the catalogue. The result
    // tells whether the window got ready and has to be verified.
    bool open() {
        w = std::make_unique<Window>(server);
        return w->open_on(lib, "m1");
    }
    // Waits for the end of the download only. A test that looks at the list afterwards also has to
    // wait for the check that follows.
    bool download() {
        w->tarrow.download_btn->click();
        return w->wait_idle();
    }
    // Gives the text 未安装 when nothing is recorded, not an empty string.
    QString record() const { return recorded_version("m1"); }
};

} // namespace

class TestInstall : public QObject {
    Q_OBJECT
private slots:
    void file_name_rule_data();
    void file_name_rule();
    void fresh_install();
    void update_replaces_package();
    void already_latest_downloads_nothing();
    void missing_url();
    void mods_folder_is_created();
    void failures_data();
    void failures();
    void selection_and_library_required();
    void remove_confirmed();
    void remove_declined();
    void remove_without_file_or_record();
    void remove_keeps_older_file_name();
    void remove_failure_keeps_record();
    void disk_space_data();
    void disk_space();
};

void TestInstall::file_name_rule_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("name"); // empty: refused
    QTest::newRow("name from the path, any case, query dropped") << "http://h/down/AbC.PAK?x=1"
                                                                 << "m"
                                                                 << "1"
                                                                 << "AbC.PAK";
    // The last part of the path, get, does not end in .pak, so the name is put together from id
    // and version.
    QTest::newRow("no .pak: id and version") << "http://h/get"
                                             << "m7"
                                             << "2.0"
                                             << "m7_2.0.pak";
    QTest::newRow("fragment dropped") << "https://h:8/a/b.pak#c.txt"
                                      << "m"
                                      << "1"
                                      << "b.pak";
    // The C++ literal holds a single backslash, which splits the path as a slash does, leaving
    // y.pak.
    QTest::newRow("backslash separates") << "http://h/x\\y.pak"
                                         << "m"
                                         << "1"
                                         << "y.pak";
    // The path is split before it is decoded. The last part decodes to a/../b.pak, and a separator
    // that appears only then is refused and not split again.
    QTest::newRow("escaped separator refused") << "http://h/a%2F..%2Fb.pak"
                                               << "m"
                                               << "1"
                                               << "";
    QTest::newRow("escaped backslash refused") << "http://h/a%5Cb.pak"
                                               << "m"
                                               << "1"
                                               << "";
    QTest::newRow("escaped NUL refused") << "http://h/a%00b.pak"
                                         << "m"
                                         << "1"
                                         << "";
    // Decoded, this is just two dots. It lacks the .pak ending, so it is never used as a name and
    // the form from id and version takes its place.
    QTest::newRow("escaped dot-dot: id and version") << "http://h/%2E%2E"
                                                     << "m"
                                                     << "1"
                                                     << "m_1.pak";
    // The owner's file is named so on the player's disk, not in its escaped form.
    QTest::newRow("escaped UTF-8 decoded")
        << "http://h/down/%E8%BD%BD%E5%85%B7%E6%A8%A1%E7%BB%84%20v2.pak?x=1"
        << "m"
        << "1"
        << "载具模组 v2.pak";
    // FF cannot occur in UTF-8, so decoding would lose the byte. The escaped text is itself a
    // usable name and is accepted.
    QTest::newRow("escapes that are not UTF-8 stay as written") << "http://h/a%FF.pak"
                                                                << "m"
                                                                << "1"
                                                                << "a%FF.pak";
    QTest::newRow("dot-dot path: id and version") << "http://h/.."
                                                  << "m"
                                                  << "1"
                                                  << "m_1.pak";
    QTest::newRow("host only") << "http://h"
                               << "m"
                               << "1"
                               << "m_1.pak";
    QTest::newRow("no address") << ""
                                << "m"
                                << "1"
                                << "m_1.pak";
    // The fallback name is held to the same rules: here it would be ../x_1.pak and lead out of the
    // folder.
    QTest::newRow("id with a slash") << "http://h/get"
                                     << "../x"
                                     << "1"
                                     << "";
    QTest::newRow("id with a backslash") << "http://h/get"
                                         << "..\\x"
                                         << "1"
                                         << "";
    // On NTFS this would write a stream called b.pak attached to a file called a.
    QTest::newRow("colon: alternate data stream") << "http://h/a:b.pak"
                                                  << "m"
                                                  << "1"
                                                  << "";
    QTest::newRow("colon in version") << "http://h/get"
                                      << "m"
                                      << "1:2"
                                      << "";
    QTest::newRow("device name") << "http://h/CON.pak"
                                 << "m"
                                 << "1"
                                 << "";
    // Windows reserves these names in any case and with any extension, so what counts is the part
    // before the first dot, here lpt1.
    QTest::newRow("device name with extensions") << "http://h/lpt1.tar.pak"
                                                 << "m"
                                                 << "1"
                                                 << "";
    // The reserved name must match that part in full; starting with CON is not enough.
    QTest::newRow("device-like name is fine") << "http://h/CONSOLE.pak"
                                              << "m"
                                              << "1"
                                              << "CONSOLE.pak";
    QTest::newRow("wildcard") << "http://h/a*.pak"
                              << "m"
                              << "1"
                              << "";
    // The compiler turns the escape into a real tab, so the address holds the control character
    // itself.
    QTest::newRow("control character") << "http://h/a\tb.pak"
                                       << "m"
                                       << "1"
                                       << "";
}

void TestInstall::file_name_rule() {
    QFETCH(QString, url);
    QFETCH(QString, id);
    QFETCH(QString, version);
    QFETCH(QString, name);
    // An empty text in the table stands for a mod that has no address at all.
    const ModFileName result =
        mod_file_name(url.isEmpty() ? std::nullopt : std::optional(url), id, version);
    QCOMPARE(result.name, name);
    // Exactly one of name and error is filled, so a caller can tell a refusal from either.
    QCOMPARE(result.error.isEmpty(), !name.isEmpty());
}

void TestInstall::fresh_install() {
    Scene s;
    s.serve("1.0");
    QVERIFY(s.open());
    QVERIFY(s.download());
    // The second check is the one after the install; the row and the last two status lines below
    // come from it.
    QVERIFY(s.w->wait_checks(2));
    QCOMPARE(read_file(s.package), s.served);
    QCOMPARE(s.record(), QString("1.0"));
    QCOMPARE(s.w->rows(), (Rows{{"模组一", "1.0", "1.0", "最新"}}));
    QCOMPARE(s.w->dialogs.log,
             (std::vector<Dialog>{
                 {"information", "成功", "MOD安装/更新完成！\n名称: 模组一\n版本: v1.0"}}));
    const std::vector<QString> expected{
        "📦 正在执行 [模组一] 全新安装...", "⬇️ 正在下载: 模组一 (m1.pak) ...",
        "📁 正在安装 [模组一]...",          "✅ [模组一] 安装/更新完成！",
        "🌐 正在检查服务器配置...",         "🟢 所有 MOD 已是最新版本。"};
    // Only the last six lines are compared, since opening the window has already added its own.
    QCOMPARE(std::vector<QString>(s.w->statuses.end() - 6, s.w->statuses.end()), expected);
    QVERIFY(!QFileInfo::exists("temp_mod_downloads"));
    // Hidden files are listed too, so a partial or temporary file left beside the package would
    // show.
    QCOMPARE(QDir(s.mods).entryList(QDir::Files | QDir::Hidden), QStringList{"m1.pak"});
    QVERIFY(s.w->tarrow.progress_bar->isHidden());
}

void TestInstall::update_replaces_package() {
    Scene s;
    s.install_old("1.0");
    s.serve("1.1");
    QVERIFY(s.open());
    // The row holds name, version on the server, installed version and state. Reading it before
    // the download proves that the old version was recognised.
    QCOMPARE(s.w->rows(), (Rows{{"模组一", "1.1", "1.0", "更新可用"}}));
    QVERIFY(s.download());
    QVERIFY(s.w->wait_checks(2));
    QVERIFY(s.w->saw_status("🔔 正在下载 [模组一] 更新版本..."));
    QCOMPARE(read_file(s.package), s.served);
    QCOMPARE(s.record(), QString("1.1"));
    QCOMPARE(s.w->rows(), (Rows{{"模组一", "1.1", "1.1", "最新"}}));
}

void TestInstall::already_latest_downloads_nothing() {
    Scene s;
    s.install_old("1.0");
    s.serve("1.0");
    QVERIFY(s.open());
    QVERIFY(s.download());
    QCOMPARE(s.w->dialogs.log, (std::vector<Dialog>{{"information", "提示",
                                                     "[模组一] (v1.0) 已是最新版本，无需下载。"}}));
    QCOMPARE(s.w->tarrow.status_var.get(), QString("🟢 [模组一] 已是最新版本。"));
    // Something that should not happen gives no signal to wait for, so a check or transfer started
    // by mistake gets 200 ms to show itself.
    QTest::qWait(200);
    // The one check is that of opening the window; a refused download must not start another.
    QCOMPARE(s.w->checks_done, 1);
    QCOMPARE(s.server.hits("/down/m1.pak"), 0);
    QCOMPARE(read_file(s.package), s.old_bytes);
    QVERIFY(s.w->tarrow.launch_btn->isEnabled());
}

void TestInstall::missing_url() {
    Scene s;
    // Written by hand because the helper for catalogues takes an address for the mod.
    s.server.route("/catalogue.json", R"({"mods":[{"id":"m1","name":"模组一","version":"1"}]})");
    QVERIFY(s.open());
    QVERIFY(s.download());
    QCOMPARE(s.w->dialogs.log,
             (std::vector<Dialog>{{"error", "错误", "MOD [模组一] 缺少下载链接。"}}));
    QTest::qWait(200);
    QCOMPARE(s.w->checks_done, 1);
    QVERIFY(!QFileInfo::exists("temp_mod_downloads"));
}

void TestInstall::mods_folder_is_created() {
    Scene s;
    // Must come before the window opens, as the first path line is expected to show the folder
    // missing.
    QDir(s.mods).removeRecursively();
    s.serve("2");
    QVERIFY(s.open());
    QCOMPARE(s.w->tarrow.path_info_var.get(), QString("MOD路径: ❌ ~Mods | 游戏路径: ✅ SCUM.EXE"));
    QVERIFY(s.download());
    QCOMPARE(read_file(s.package), s.served);
    QCOMPARE(s.w->tarrow.path_info_var.get(), QString("MOD路径: ✅ ~Mods | 游戏路径: ✅ SCUM.EXE"));
}

void TestInstall::failures_data() {
    QTest::addColumn<TestServer::Reply>("reply");
    QTest::addColumn<QString>("url"); // empty: the served package
    QTest::addColumn<bool>("mods_blocked");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("text"); // start of the error dialog's text
    QTest::addColumn<bool>("temp_folder_left");
    const QString network = "❌ [模组一] 安装失败: 网络错误";
    const QString install = "❌ [模组一] 安装失败";
    const QString network_text = "下载失败，请检查URL或网络连接: ";
    TestServer::Reply r;
    // Rows that point to another address never ask for this body; it counts for those with an
    // empty url.
    r.body = std::string(200000, 'p');
    // Normally nothing listens on port 1 of the local machine, so the connection is refused
    // without a wait for a timeout.
    QTest::newRow("refused connection")
        << r << "http://127.0.0.1:1/m1.pak" << false << network << network_text << true;
    // The prefix raw: asks for a bare server, and the text after it is the status line to send.
    // Its reason, Gone Fishing, must turn up in the dialog.
    QTest::newRow("404 with its reason") << r << "raw:HTTP/1.1 404 Gone Fishing" << false << network
                                         << network_text + "Gone Fishing" << true;
    QTest::newRow("connection closed at once")
        << r << "raw:" << false << network << network_text << true;
    TestServer::Reply cut = r;
    cut.cut_after = 100000;
    QTest::newRow("short body") << cut << "" << false << network << network_text << false;
    // The row above already took its own copy of the reply, so only the next row stalls, for 4
    // seconds after half of its 200000 bytes.
    cut.stall_after_cut_ms = 4000;
    QTest::newRow("stalled body") << cut << "" << false << network << network_text << false;
    // An address that cannot be fetched is a network failure, with the address.
    QTest::newRow("not a web address")
        << r << "file:///etc/passwd" << false << network
        << network_text + "不支持的下载地址: file:///etc/passwd" << false;
    QTest::newRow("ftp address") << r << "ftp://127.0.0.1/m1.pak" << false << network
                                 << network_text + "不支持的下载地址: ftp://127.0.0.1/m1.pak"
                                 << false;
    QTest::newRow("mods folder cannot be made")
        << r << "" << true << install << "安装失败: " << false;
}

void TestInstall::failures() {
    QFETCH(TestServer::Reply, reply);
    QFETCH(QString, url);
    QFETCH(bool, mods_blocked);
    QFETCH(QString, status);
    QFETCH(QString, text);
    QFETCH(bool, temp_folder_left);
    Scene s;
    // Older than the 1.0 served below, so the click really starts a download, and there is
    // something to lose.
    s.install_old("0.9");
    // Lives until the end of the test, since the download reaches the bare server long after the
    // block that creates it.
    std::optional<RawServer> raw;
    if (url.startsWith("raw:")) {
        // A status line gets headers for an empty body; an empty text stays empty, for the row
        // whose connection closes without an answer.
        const QByteArray head = url.mid(4).toUtf8();
        raw.emplace(head.isEmpty() ? head : head + "\r\nContent-Length: 0\r\n\r\n");
        url = raw->url("/m1.pak");
    }
    s.server.route("/catalogue.json",
                   catalogue("1.0", url.isEmpty() ? s.server.url("/down/m1.pak") : url));
    s.server.route("/down/m1.pak", reply);
    // This takes the old package away as well, so its bytes are not compared further down; the
    // record still has to survive.
    if (mods_blocked) {
        // "~Mods" cannot be created where a file of that name lies.
        QDir(s.mods).removeRecursively();
        write_file(s.mods, "not a folder");
    }
    QVERIFY(s.open());
    QVERIFY(s.download());
    QVERIFY(s.w->wait_checks(2)); // a check follows the failure
    QCOMPARE(int(s.w->dialogs.log.size()), 1);
    const Dialog& shown = s.w->dialogs.log[0];
    QCOMPARE(shown.kind, QString("error"));
    QCOMPARE(shown.title, QString("错误"));
    // The second condition matters for the blocked folder, whose expected text is only the prefix
    // of six characters: some reason must follow it.
    QVERIFY2(shown.text.startsWith(text) && shown.text.size() > QString("安装失败: ").size(),
             qPrintable(shown.text));
    QVERIFY(s.w->saw_status(status));
    QCOMPARE(s.record(), QString("0.9"));
    if (!mods_blocked)
        QCOMPARE(read_file(s.package), s.old_bytes);
    QCOMPARE(QFileInfo::exists("temp_mod_downloads"), temp_folder_left);
    // Where the folder may stay, it must not hold a part of the package.
    if (temp_folder_left)
        QVERIFY(QDir("temp_mod_downloads").isEmpty());
    QVERIFY(!s.w->tarrow.is_busy.get());
    QVERIFY(s.w->tarrow.launch_btn->isEnabled());
}

void TestInstall::selection_and_library_required() {
    Scene s;
    s.serve("1");
    QVERIFY(s.open());
    // Opening selected m1. The library is still set here, so the two warnings can only come from
    // the lack of a selection.
    s.w->tarrow.mod_list_tree->setCurrentItem(nullptr);
    s.w->tarrow.download_and_install_mod();
    s.w->tarrow.delete_selected_mod();
    // Selected again, so that the next two calls get past that test and stop at the empty library
    // path.
    QVERIFY(s.w->select("m1"));
    s.w->tarrow.steam_path.set({});
    s.w->tarrow.download_and_install_mod();
    s.w->tarrow.delete_selected_mod();
    QCOMPARE(s.w->dialogs.log, (std::vector<Dialog>{
                                   {"warning", "警告", "请先在列表中选择一个 MOD。"},
                                   {"warning", "警告", "请先在列表中选择一个 MOD。"},
                                   {"error", "错误", "请先设置正确的Steam库目录。"},
                                   {"error", "错误", "请先设置Steam库目录"},
                               }));
    QVERIFY(!s.w->tarrow.is_busy.get());
}

void TestInstall::remove_confirmed() {
    Scene s;
    s.install_old("1.0");
    s.serve("1.0");
    QVERIFY(s.open());
    // The answer is queued before the click, because the question is asked and answered while the
    // removal runs.
    s.w->dialogs.answers.push_back(true);
    s.w->tarrow.delete_mod_btn->click();
    QVERIFY(s.w->wait_checks(2));
    // The dialog shows the path with the separators of the platform, which on Windows differ from
    // those Qt uses inside.
    const QString path = QDir::toNativeSeparators(s.package);
    QCOMPARE(s.w->dialogs.log,
             (std::vector<Dialog>{
                 {"question", "确认删除",
                  "确定要删除 MOD [模组一] 吗？\n文件路径: " + path + "\n此操作不可恢复！"},
                 {"information", "成功", "MOD [模组一] 文件和记录已删除"}}));
    QVERIFY(!QFileInfo::exists(s.package));
    QCOMPARE(s.record(), QString("未安装"));
    // The records file itself stays, as an empty object, once its last entry is gone.
    QCOMPARE(read_file(Tarrow::MOD_VERSION_FILE), QByteArray("{}"));
    QVERIFY(s.w->saw_status("🗑️ MOD [模组一] 已删除"));
    QCOMPARE(s.w->rows(), (Rows{{"模组一", "1.0", "未安装", "更新可用"}}));
}

void TestInstall::remove_declined() {
    Scene s;
    s.install_old("1.0");
    s.serve("1.0");
    QVERIFY(s.open());
    s.w->dialogs.answers.push_back(false);
    s.w->tarrow.delete_selected_mod();
    QTest::qWait(200);
    QCOMPARE(int(s.w->dialogs.log.size()), 1);
    QCOMPARE(s.w->checks_done, 1);
    QCOMPARE(read_file(s.package), s.old_bytes);
    QCOMPARE(s.record(), QString("1.0"));
    // Declining leaves the selection in place, so the user can go on with the same mod.
    QVERIFY(s.w->tarrow.selected_row());
}

void TestInstall::remove_without_file_or_record() {
    Scene s;
    s.serve("1.0");
    QVERIFY(s.open());
    // No answer is queued: without a file there is nothing to confirm, and the log must show two
    // notices and no question.
    s.w->tarrow.delete_selected_mod();
    QVERIFY(s.w->wait_checks(2));
    QCOMPARE(s.w->dialogs.log,
             (std::vector<Dialog>{{"information", "提示",
                                   "MOD 文件 [模组一] 不存在于 MOD 目录中，但已删除本地记录。"},
                                  {"information", "成功", "MOD [模组一] 文件和记录已删除"}}));
    // Removing a record that never existed must not create the records file.
    QVERIFY(!QFileInfo::exists(Tarrow::MOD_VERSION_FILE));
}

void TestInstall::remove_keeps_older_file_name() {
    Scene s;
    // Installed under the id-and-version form for 1.0; the server is at 2.0.
    const QString old_file = QDir(s.mods).filePath("m1_1.0.pak");
    write_file(old_file, s.old_bytes);
    ModRecords(Tarrow::MOD_VERSION_FILE).save("m1", "1.0", "模组一");
    // The address has no .pak ending, so the name comes from the server's version: the launcher
    // looks for m1_2.0.pak and does not find the file of 1.0. The record goes, the older file
    // stays.
    s.server.route("/catalogue.json", catalogue("2.0", s.server.url("/get")));
    QVERIFY(s.open());
    s.w->tarrow.delete_selected_mod();
    QVERIFY(s.w->wait_checks(2));
    QCOMPARE(s.w->dialogs.log.at(0).title, QString("提示"));
    QCOMPARE(s.record(), QString("未安装"));
    QVERIFY(QFileInfo::exists(old_file));
}

void TestInstall::remove_failure_keeps_record() {
    Scene s;
    s.serve("1.0");
    ModRecords(Tarrow::MOD_VERSION_FILE).save("m1", "1.0", "模组一");
    // A non-empty folder where the file is: it exists but cannot be removed as a file.
    write_file(s.package + "/inner", "x");
    QVERIFY(s.open());
    s.w->dialogs.answers.push_back(true);
    s.w->tarrow.delete_selected_mod();
    QVERIFY(s.w->wait_checks(2));
    // The question comes first, then the error.
    QCOMPARE(int(s.w->dialogs.log.size()), 2);
    QCOMPARE(s.w->dialogs.log[1].kind, QString("error"));
    QVERIFY2(s.w->dialogs.log[1].text.startsWith("删除失败: "),
             qPrintable(s.w->dialogs.log[1].text));
    // The record may go only after the file has gone; otherwise a package still in the folder
    // would be listed as not installed.
    QCOMPARE(s.record(), QString("1.0"));
    QVERIFY(!s.w->tarrow.is_busy.get());
}

void TestInstall::disk_space_data() {
    QTest::addColumn<int>("work_kib");         // the working folder's drive; 0: the test's own
    QTest::addColumn<int>("mods_kib");         // the mods folder's drive; 0: the test's own
    QTest::addColumn<bool>("fill");            // another program fills the working drive meanwhile
    QTest::addColumn<QStringList>("short_of"); // "work", "mods": the drives refused
    // The package has 600 KiB, so a drive of 256 cannot hold it, while 1024 and 2048 can.
    QTest::newRow("the mods folder's drive too small") << 0 << 256 << false << QStringList{"mods"};
    QTest::newRow("the working folder's drive too small")
        << 256 << 0 << false << QStringList{"work"};
    QTest::newRow("both too small: each drive once")
        << 256 << 256 << false << QStringList{"work", "mods"};
    // A negative size marks a run through the sync button on a drive of 256; the words expected
    // are those of a plain download.
    QTest::newRow("a sync, both too small") << -256 << 256 << false << QStringList{"work", "mods"};
    QTest::newRow("two drives with room") << 2048 << 2048 << false << QStringList{};
    // There is room when the transfer starts, so no drive is refused in advance; the space runs
    // out on the way.
    QTest::newRow("filled during the transfer") << 1024 << 0 << true << QStringList{};
}

// No transfer starts that the drives cannot hold; a drive that fills anyway fails
// with the same words, and the old package and its record stay.
void TestInstall::disk_space() {
#ifdef Q_OS_WIN
    QSKIP("tmpfs mounts are Linux's");
#else
    QFETCH(int, work_kib);
    QFETCH(int, mods_kib);
    QFETCH(bool, fill);
    QFETCH(QStringList, short_of);
    // Read from the sign before the next line drops it.
    const bool sync = work_kib < 0;
    work_kib = std::abs(work_kib);
    Scene s;
    s.served = package_bytes(600 * 1024, 3);
    // Declared after the scene and so released before it, because both drives lie inside its
    // temporary folder.
    std::unique_ptr<SmallDrive> work, mods;
    if (mods_kib > 0) {
        // Shifting by 10 turns KiB into bytes: 256 becomes 262144.
        mods = std::make_unique<SmallDrive>(s.mods, qint64(mods_kib) << 10);
        if (!mods->mounted)
            QSKIP("needs tmpfs mounts (root)");
    }
    if (work_kib > 0) {
        work = std::make_unique<SmallDrive>(s.dir.path("work"), qint64(work_kib) << 10);
        if (!work->mounted)
            QSKIP("needs tmpfs mounts (root)");
        // The temporary download folder has a relative name, so moving the current directory is
        // what puts it on the small drive.
        QDir::setCurrent(work->path);
    }
    TestServer::Reply reply;
    reply.body = s.served.toStdString();
    if (fill)
        reply.pace_ms = 100; // 64 KiB a tenth of a second: time to fill the drive
    s.server.route("/down/m1.pak", reply);
    s.server.route(
        "/catalogue.json",
        catalogue_json(
            {CatalogueMod{"m1", "模组一", "2", s.server.url("/down/m1.pak")}.checked(s.served)}));
    // Has to follow the mounts: a drive mounted over the mods folder afterwards would hide the old
    // package.
    s.install_old("1");
    QVERIFY(s.open());
    (sync ? s.w->tarrow.sync_btn : s.w->tarrow.download_btn)->click();
    if (fill) {
        // The visible bar shows that the transfer is under way. Filling the drive earlier would
        // lead to a refusal in advance and test the wrong path.
        QTRY_VERIFY(!s.w->tarrow.progress_bar->isHidden());
        QFile filler(QDir(work->path).filePath("filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(64 * 1024, 'f');
        // QFile buffers its writes, so a full drive may show only at the flush. The loop ends at a
        // short write or a failed flush.
        while (filler.write(block) == block.size() && filler.flush())
            ;
    }
    QVERIFY(s.w->wait_idle());
    const QString mods_root = s.mods, work_root = work ? work->path : QString();
    // One line is expected for each refused drive, in the order of the table. The need is 600 /
    // 1024 = 0.586 MiB, shown as 0.6.
    QStringList lines;
    for (const QString& drive : short_of)
        lines << QStringLiteral("磁盘空间不足: %1 需要 %2 MiB，可用 ")
                     .arg(drive == "mods" ? mods_root : work_root)
                     .arg(600.0 / 1024, 0, 'f', 1);
    if (!short_of.isEmpty()) {
        QCOMPARE(s.w->dialogs.log.size(), size_t(1));
        const QStringList shown = s.w->dialogs.log[0].text.split('\n');
        QCOMPARE(shown.size(), lines.size());
        // Only the start is compared, as the free space named at the end depends on the drive.
        for (qsizetype i = 0; i < lines.size(); ++i)
            QVERIFY2(shown[i].startsWith(lines[i]), qPrintable(shown[i]));
        QCOMPARE(s.server.hits("/down/m1.pak"), 0); // nothing was asked
    } else if (fill) {
        QCOMPARE(s.w->dialogs.log.at(0).title, QString("错误"));
        // The shortage is looked for anywhere in the text, since here it is the reason within a
        // message about a failed transfer.
        QVERIFY2(s.w->dialogs.log[0].text.contains(
                     QStringLiteral("磁盘空间不足: %1 需要 0.6 MiB，可用 ").arg(work_root)),
                 qPrintable(s.w->dialogs.log[0].text));
        QVERIFY(QDir("temp_mod_downloads").entryList(QDir::Files).isEmpty());
    } else {
        // Across two drives the package is copied, and the next sync reads nothing.
        QCOMPARE(s.w->dialogs.log.at(0).title, QString("成功"));
        QCOMPARE(read_file(s.package), s.served);
        QCOMPARE(s.record(), QString("2"));
        // Emptied so that the comparison below sees only what the second sync says.
        s.w->dialogs.log.clear();
        s.w->tarrow.sync_btn->click();
        QVERIFY(s.w->wait_idle());
        QCOMPARE(s.w->dialogs.log,
                 (std::vector<Dialog>{
                     {"information", "提示", "🟢 所有 MOD 已是最新且文件完好。"}}));
        // This line would tell that the package was read again to verify it; its 0.6 MiB is the
        // size of the installed file.
        QVERIFY(!s.w->saw_status(QStringLiteral("🔍 正在校验已安装的MOD... 0.6 MiB")));
        // The checks at the end expect the old package, which holds only for the refused and the
        // filled drives.
        return;
    }
    QCOMPARE(read_file(s.package), s.old_bytes);
    QCOMPARE(s.record(), QString("1"));
#endif
}

TARROW_TEST_MAIN(TestInstall)
#include "test_install.moc"
