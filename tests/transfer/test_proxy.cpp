// The system's proxy as the only way to the server: Debian's tinyproxy reads the
// server's name from a hosts file of its own (in a mount namespace of its own), and
// nothing else here can resolve it. Runs as root in a network of its own, as the
// CTest entry test_proxy.
#include "support/catalogue_builder.h"
#include "support/nginx.h"
#include "support/package_indexes.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QDirIterator>
#include <QLabel>
#include <QProcess>
#include <QTest>

Q_DECLARE_METATYPE(std::optional<proxy_login::Login>)

namespace {

constexpr char SERVER_NAME[] = "tarrow-server.test";

class Tinyproxy {
public:
    // `login`: "user password" that the proxy asks for with 407; none when empty.
    explicit Tinyproxy(const QString& login = {}) : port_(free_port()) {
        write_file(dir_.filePath("hosts"),
                   QByteArray("127.0.0.1 localhost\n127.0.0.1 ") + SERVER_NAME + "\n");
        QByteArray conf = QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 30\n"
                                         "MaxClients 50\nLogLevel Warning\n")
                              .arg(port_)
                              .toUtf8();
        if (!login.isEmpty())
            conf += "BasicAuth " + login.toUtf8() + "\n";
        write_file(dir_.filePath("tinyproxy.conf"), conf);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start("unshare", {"--mount", "sh", "-c",
                                   "mount --bind \"$0\" /etc/hosts && exec tinyproxy -d -c \"$1\"",
                                   dir_.filePath("hosts"), dir_.filePath("tinyproxy.conf")});
        listening_ = process_.waitForStarted() && accepts(port_);
    }
    ~Tinyproxy() {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    bool listening() const { return listening_; }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

private:
    QTemporaryDir dir_;
    QProcess process_;
    int port_;
    bool listening_ = false;
};

// The player's system settings: this proxy for http, none of the tests' "no_proxy=*".
class SystemProxy {
public:
    explicit SystemProxy(const QString& address) {
        qputenv("http_proxy", ("http://" + address).toUtf8());
        qunsetenv("no_proxy");
    }
    ~SystemProxy() {
        qunsetenv("http_proxy");
        qputenv("no_proxy", "*");
    }
};

// m1 installed at version 1 with its chunk index offered for version 2; m2 new.
struct Server {
    WorkingDir dir;
    TestServer server;
    QString lib = make_library(dir.path("lib"));
    QByteArray m1_old = random_bytes(1 << 20, 1);
    QByteArray m1_new = m1_old;
    QByteArray m2 = random_bytes(300 << 10, 2);

    Server() {
        server.host = SERVER_NAME;
        m1_new.replace(500000, 4, "edit");
        server.route("/down/m1.pak", m1_new.toStdString());
        server.route("/down/m1.pak.chunks", index_of(m1_new).toStdString());
        server.route("/down/m2.pak", m2.toStdString());
        CatalogueMod one{"m1", "模组一", "2", server.url("/down/m1.pak")};
        one.checked(m1_new).chunks = server.url("/down/m1.pak.chunks");
        CatalogueMod two{"m2", "模组二", "1", server.url("/down/m2.pak")};
        two.checked(m2);
        server.route("/catalogue.json", catalogue_json({one, two}));
        write_file(QDir(game_library::mods_path(lib)).filePath("m1.pak"), m1_old);
        write_file("mod_version.json", R"({"m1":{"version":"1","name":"模组一"}})");
    }
    // Every request the server saw came through tinyproxy.
    bool all_through_the_proxy() const {
        for (const char* path :
             {"/catalogue.json", "/down/m1.pak", "/down/m1.pak.chunks", "/down/m2.pak"})
            for (const std::string& via : server.vias(path))
                if (via.find("tinyproxy") == std::string::npos)
                    return false;
        return true;
    }
};

bool proxy_runs() {
    return !qEnvironmentVariableIsEmpty("TARROW_OWN_NETWORK") &&
           !QStandardPaths::findExecutable("tinyproxy").isEmpty();
}

} // namespace

class TestProxy : public QObject {
    Q_OBJECT
private slots:
    void init() {
        if (!proxy_runs())
            QSKIP("runs as test_proxy, with tinyproxy");
    }
    void without_it_the_server_is_out_of_reach();
    void check_download_update_and_sync_through_it();
    void a_proxy_that_refuses();
    void a_proxy_that_asks_for_a_login_data();
    void a_proxy_that_asks_for_a_login();
};

void TestProxy::without_it_the_server_is_out_of_reach() {
    Server s;
    Tinyproxy proxy;
    QVERIFY(proxy.listening());
    Window w(s.server);
    w.tarrow.steam_path.set(s.lib);
    QVERIFY(w.wait_checks(1));
    QCOMPARE(w.tarrow.status_var.get(), QString("❌ 无法连接到服务器，MOD信息获取失败。"));
    QCOMPARE(s.server.hits("/catalogue.json"), 0);
}

void TestProxy::check_download_update_and_sync_through_it() {
    Server s;
    Tinyproxy proxy;
    QVERIFY(proxy.listening());
    SystemProxy system(proxy.address());
    Window w(s.server);
    QVERIFY(w.open_on(s.lib, "m2"));
    QCOMPARE(w.tarrow.status_var.get(), QString("🔔 发现一个或多个 MOD 需要更新/安装。"));
    // A download of the selected mod: the package whole.
    w.tarrow.download_btn->click();
    QVERIFY(w.wait_idle());
    QCOMPARE(read_file(QDir(game_library::mods_path(s.lib)).filePath("m2.pak")), s.m2);
    // A sync: m1 from its chunks, with ranges through the proxy.
    w.tarrow.sync_btn->click();
    QVERIFY(w.wait_idle());
    QCOMPARE(w.dialogs.log.back().text, QString("同步完成：已安装/更新 1 个MOD。"));
    QCOMPARE(read_file(QDir(game_library::mods_path(s.lib)).filePath("m1.pak")), s.m1_new);
    QCOMPARE(s.server.hits("/down/m1.pak.chunks"), 1);
    const auto ranges = s.server.ranges("/down/m1.pak");
    QVERIFY(!ranges.empty());
    QVERIFY(std::none_of(ranges.begin(), ranges.end(), [](const auto& r) { return r.empty(); }));
    QVERIFY(s.all_through_the_proxy());
    QCOMPARE(recorded_version("m1"), QString("2"));
    QCOMPARE(recorded_version("m2"), QString("1"));
}

void TestProxy::a_proxy_that_refuses() {
    Server s;
    const QString closed = QStringLiteral("127.0.0.1:%1").arg(free_port());
    SystemProxy system(closed);
    Window w(s.server);
    w.tarrow.steam_path.set(s.lib);
    QVERIFY(w.wait_checks(1));
    QCOMPARE(w.tarrow.status_var.get(), QString("❌ 无法连接到服务器，MOD信息获取失败。"));
    const QString reason = w.root.findChild<QLabel*>("statusLabel")->toolTip();
    QVERIFY2(reason.contains("无法连接到服务器: 代理服务器 " + closed + ": "), qPrintable(reason));
    // The log holds it whole, as a player would send it to the owner.
    QVERIFY2(QString::fromUtf8(read_file("tarrow.log")).contains("代理服务器 " + closed),
             read_file("tarrow.log").constData());
}

void TestProxy::a_proxy_that_asks_for_a_login_data() {
    QTest::addColumn<std::optional<proxy_login::Login>>("answer");
    QTest::addColumn<bool>("through");
    QTest::newRow("the right login")
        << std::optional<proxy_login::Login>(proxy_login::Login{"player", "s3cret.pw"}) << true;
    QTest::newRow("a wrong login")
        << std::optional<proxy_login::Login>(proxy_login::Login{"player", "wrong"}) << false;
    QTest::newRow("cancelled") << std::optional<proxy_login::Login>() << false;
}

void TestProxy::a_proxy_that_asks_for_a_login() {
    QFETCH(std::optional<proxy_login::Login>, answer);
    QFETCH(bool, through);
    Server s;
    Tinyproxy proxy("player s3cret.pw");
    QVERIFY(proxy.listening());
    SystemProxy system(proxy.address());
    TarrowConfig config = Window::test_config();
    config.recheck_ms = {300}; // and a check again after a failure
    Window w(s.server, config);
    w.dialogs.logins.push_back(answer);
    w.tarrow.steam_path.set(s.lib);
    QVERIFY(w.wait_checks(answer ? 2 : 1));
    const Dialog asked{"login", "代理服务器登录",
                       "代理服务器 " + proxy.address() +
                           " 需要用户名和密码。它们只用于本次运行，不会保存。"};
    QCOMPARE(w.dialogs.log, std::vector<Dialog>{asked});
    if (through) {
        QCOMPARE(w.tarrow.status_var.get(), QString("🔔 发现一个或多个 MOD 需要更新/安装。"));
        // Every job's transfers take the same login, without asking again.
        w.tarrow.sync_btn->click();
        QVERIFY(w.wait_idle());
        QCOMPARE(w.dialogs.log.size(), size_t(2));
        QCOMPARE(w.dialogs.log.back().text, QString("同步完成：已安装/更新 2 个MOD。"));
        QCOMPARE(read_file(QDir(game_library::mods_path(s.lib)).filePath("m1.pak")), s.m1_new);
        QVERIFY(s.all_through_the_proxy());
    } else {
        QVERIFY(w.tarrow.status_var.get().startsWith("❌ 无法连接到服务器，MOD信息获取失败。"));
        QVERIFY2(w.root.findChild<QLabel*>("statusLabel")
                     ->toolTip()
                     .contains("代理服务器 " + proxy.address()),
                 qPrintable(w.root.findChild<QLabel*>("statusLabel")->toolTip()));
        QCOMPARE(s.server.hits("/catalogue.json"), 0);
        // Asked once a start: the check that comes again fails without a word.
        QVERIFY(w.wait_checks(answer ? 3 : 2));
        QCOMPARE(w.dialogs.log, std::vector<Dialog>{asked});
    }
    // The login is kept in memory only.
    QDirIterator files(QDir::currentPath(), QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext())
        QVERIFY2(!read_file(files.next()).contains(QByteArray("s3cret")),
                 qPrintable(files.filePath()));
}

TARROW_TEST_MAIN(TestProxy)
#include "test_proxy.moc"
