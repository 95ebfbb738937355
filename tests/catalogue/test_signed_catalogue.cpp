// A launcher that holds a key uses only catalogues that key signed, against a
// real local server: each attack a row, interop with Debian's minisign, and the
// packages of a signed catalogue checked by their published size and hash.
#include "catalogue/catalogue_check.h"
#include "catalogue_builder.h"
#include "common/minisign.h"
#include "library/game_library.h"
#include "package_server.h"
#include "signing.h"
#include "support/nginx.h"
#include "support/stdout_capture.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include "common/diagnostics.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <thread>

namespace {
const QString unreadable = "❌ 服务器配置解析失败。";
const std::string document =
    R"({"launcher_version":"9.9","launcher_update_url":"http://127.0.0.1:1/new",)"
    R"("mods":[{"id":"g","name":"好","version":"1"}]})";
const std::vector<QStringList> signed_rows = {{"好", "1", "未安装", "更新可用"}};

const minisign::KeyPair& key() {
    static const minisign::KeyPair pair = minisign::generate_key_pair();
    return pair;
}

QByteArray comment(qint64 time, const QByteArray& file = "catalogue.json") {
    return "timestamp:" + QByteArray::number(time) + "\tfile:" + file + "\thashed";
}

std::string signature(const std::string& text, qint64 time,
                      const minisign::SecretKey& secret = key().secret,
                      const QByteArray& file = "catalogue.json") {
    return minisign::write_signature(
               minisign::sign(secret, QByteArray::fromStdString(text), comment(time, file)))
        .toStdString();
}

TarrowConfig signed_config() {
    TarrowConfig config = Window::test_config();
    config.catalogue_key = QString::fromLatin1(minisign::public_key_line(key().public_key));
    return config;
}

TestServer::Reply reply(std::string body, int status = 200) {
    TestServer::Reply r;
    r.body = std::move(body);
    r.status = status;
    return r;
}

// Debian's minisign is a program of the host: under Wine these rows have none, and
// the Windows check signs with tarrow-publish.exe and verifies with minisign instead.
bool have_minisign() {
#ifdef Q_OS_WIN
    return false;
#else
    return !QStandardPaths::findExecutable("minisign").isEmpty();
#endif
}

QString run(const QString& program, const QStringList& arguments, const QString& dir) {
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return QString::fromLocal8Bit(process.readAllStandardError() +
                                      process.readAllStandardOutput());
    return {};
}
} // namespace

Q_DECLARE_METATYPE(TestServer::Reply)

class TestSignedCatalogue : public QObject {
    Q_OBJECT
private slots:
    void attacks_data();
    void attacks();
    void debian_minisign_signs();
    void publisher_signs_for_debian_minisign();
    void keygen_refuses_to_overwrite();
    void packages_checked_by_their_published_hash();
    void entry_without_hash_is_refused();
    void without_key_nothing_changes();
    void unkept_signing_time_is_shown();
    void idle_checks_ask_under_the_validator_data();
    void idle_checks_ask_under_the_validator();
};

void TestSignedCatalogue::attacks_data() {
    QTest::addColumn<TestServer::Reply>("doc");
    QTest::addColumn<TestServer::Reply>("sig");
    QTest::addColumn<QString>("diagnostic");
    const qint64 t = 1797483026;
    const minisign::KeyPair other = minisign::generate_key_pair();
    std::string changed = document;
    changed[changed.find("好") - 1] = ' '; // one byte: the quote before the name
    QTest::newRow("one byte of the document changed")
        << reply(changed) << reply(signature(document, t + 1)) << "签名无效";
    QTest::newRow("signature missing") << reply(document) << reply("", 404) << "缺少签名";
    QTest::newRow("signature missing, a long error page")
        << reply(document) << reply(std::string(8000, 'e'), 404) << "缺少签名";
    QTest::newRow("signature empty") << reply(document) << reply("") << "缺少签名";
    QByteArray garbage = random_bytes(4096, 7);
    QTest::newRow("4 KiB of garbage")
        << reply(document) << reply(garbage.toStdString()) << "签名无法读取";
    QTest::newRow("more than 4 KiB")
        << reply(document) << reply(std::string(5000, 'x')) << "签名无法读取：超过 4 KiB";
    QTest::newRow("another key's signature")
        << reply(document) << reply(signature(document, t + 1, other.secret)) << "签名来自其他密钥";
    std::string edited = signature(document, t + 1);
    edited.replace(edited.find("hashed"), 6, "hashes");
    QTest::newRow("trusted comment edited") << reply(document) << reply(edited) << "签名无效";
    QTest::newRow("another file's signature")
        << reply(document) << reply(signature(document, t + 1, key().secret, "other.json"))
        << "签名属于其他文件: other.json";
    QTest::newRow("replay of an older catalogue")
        << reply(document) << reply(signature(document, t - 1)) << "签名早于已接受的目录";
    const std::string bom = "\xEF\xBB\xBF" + document;
    QTest::newRow("signed, with a byte-order mark")
        << reply(bom) << reply(signature(bom, t + 1)) << "";
    QTest::newRow("signature server down") << reply(document) << reply("", 500) << "缺少签名: ";
    // The owner's clock a year ahead: taken, it would lock out every later catalogue.
    const qint64 year_ahead = QDateTime::currentSecsSinceEpoch() + 365 * 24 * 3600;
    QTest::newRow("signed a year ahead")
        << reply(document) << reply(signature(document, year_ahead)) << "签名时间在未来: ";
}

// A good signed catalogue first; then the attacked pair. The list stays, nothing
// is offered from the attacked document, and the diagnostic says why.
void TestSignedCatalogue::attacks() {
    QFETCH(TestServer::Reply, doc);
    QFETCH(TestServer::Reply, sig);
    QFETCH(QString, diagnostic);
    WorkingDir dir;
    TestServer server;
    const std::string good = R"({"mods":[{"id":"g","name":"好","version":"1"}]})";
    server.route("/catalogue.json", good);
    server.route("/catalogue.json.minisig", signature(good, 1797483026));
    Window w(server, signed_config());
    QVERIFY(w.wait_checks(1));
    QCOMPARE(w.rows(), signed_rows);
    QCOMPARE(w.tarrow.status_var.get(), QString("🔔 发现一个或多个 MOD 需要更新/安装。"));
    QVERIFY(w.tarrow.reason_label->isHidden());
    const auto* before = w.tarrow.cloud_mod_config();
    // An equal time is no replay.
    w.tarrow.check_cloud_config_async();
    QVERIFY(w.wait_checks(2));
    QVERIFY(w.tarrow.cloud_mod_config() != before);
    before = w.tarrow.cloud_mod_config();

    server.route("/catalogue.json", doc);
    server.route("/catalogue.json.minisig", sig);
    StdoutCapture out;
    w.tarrow.check_cloud_config_async();
    QVERIFY(w.wait_checks(3));
    const QString printed = out.text();
    QCOMPARE(w.tarrow.status_var.get(), unreadable);
    QVERIFY2(printed.startsWith("云端配置解析失败: " + diagnostic), qPrintable(printed));
    QCOMPARE(printed.count('\n'), 1);
    // The same line where a player finds it: beside the status, in its tooltip (a
    // click copies it), and in the log to hand to the server owner.
    const QString line = printed.trimmed();
    QVERIFY(!w.tarrow.reason_label->isHidden());
    QVERIFY2(w.root.findChild<QLabel*>("statusLabel")->toolTip().endsWith(line),
             qPrintable(w.root.findChild<QLabel*>("statusLabel")->toolTip()));
    QVERIFY(read_file(DIAGNOSTIC_LOG).contains(line.toUtf8()));
    QTest::mouseClick(w.tarrow.reason_label, Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), line);
    QCOMPARE(w.rows(), signed_rows);
    QCOMPARE(w.tarrow.cloud_mod_config(), before);
    QVERIFY(w.dialogs.log.empty()); // no launcher update from what was not verified
    QCOMPARE(read_signed_time(QString::fromLatin1(Tarrow::SIGNED_TIME_FILE)),
             qint64(1797483026));                         // nothing kept of it
    QVERIFY(server.hits("/catalogue.json.minisig") >= 3); // every check asks for it
}

// Debian's minisign signs (a key made with -W, its default trusted comment);
// the launcher verifies.
void TestSignedCatalogue::debian_minisign_signs() {
    if (!have_minisign())
        QSKIP("no minisign here");
    WorkingDir dir;
    write_file("catalogue.json", QByteArray::fromStdString(document));
    QCOMPARE(run("minisign", {"-G", "-W", "-p", "m.pub", "-s", "m.key"}, dir.path()), QString());
    QCOMPARE(run("minisign", {"-S", "-s", "m.key", "-m", "catalogue.json"}, dir.path()), QString());
    TestServer server;
    server.route("/catalogue.json", document);
    server.route("/catalogue.json.minisig", read_file("catalogue.json.minisig").toStdString());
    TarrowConfig config = Window::test_config();
    config.catalogue_key = QString::fromLatin1(read_file("m.pub").split('\n')[1]);
    Window w(server, config);
    QVERIFY(w.wait_checks(1));
    QCOMPARE(w.rows(), signed_rows);
    QCOMPARE(w.dialogs.log.size(), size_t(1)); // the update question, from a verified catalogue
    QVERIFY(read_signed_time(Tarrow::SIGNED_TIME_FILE) > 1700000000);

    // The key made by minisign signs for tarrow-publish too.
    QCOMPARE(sign_file("catalogue.json", "m.key", 1797483026), QString());
    QCOMPARE(run("minisign", {"-V", "-p", "m.pub", "-m", "catalogue.json"}, dir.path()), QString());
}

// tarrow-publish makes the key and signs; minisign -V verifies both signatures.
void TestSignedCatalogue::publisher_signs_for_debian_minisign() {
    if (!have_minisign())
        QSKIP("no minisign here");
    WorkingDir dir;
    QCOMPARE(generate_key_files("k.key"), QString());
    QCOMPARE(QFile::permissions("k.key") & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());
    write_file("pkgs/tarrow-mods.json", "[]");
    QCOMPARE(build_catalogue({"pkgs", "http://h/down", {}, {}}).error, QString());
    write_file("catalogue.json", QByteArray::fromStdString(document));
    QCOMPARE(sign_file("catalogue.json", "k.key", 1797483026), QString());
    QCOMPARE(run("minisign", {"-V", "-p", "k.key.pub", "-m", "catalogue.json"}, dir.path()),
             QString());
    const QByteArray minisig = read_file("catalogue.json.minisig");
    QVERIFY(minisig.contains("\ntrusted comment: timestamp:1797483026\tfile:catalogue.json\t"));
    // Another document under that signature fails minisign too.
    write_file("catalogue.json", "{}");
    QVERIFY(
        !run("minisign", {"-V", "-p", "k.key.pub", "-m", "catalogue.json"}, dir.path()).isEmpty());
    // minisign signs with the key tarrow-publish made.
    QCOMPARE(
        run("minisign", {"-S", "-s", "k.key", "-m", "catalogue.json", "-x", "m.sig"}, dir.path()),
        QString());
    const auto sig = minisign::read_signature(read_file("m.sig"));
    const auto pub = minisign::read_public_key(read_file("k.key.pub"));
    QVERIFY(sig && pub);
    QCOMPARE(minisign::verify(*pub, *sig, "{}"), minisign::Verdict::Valid);
}

void TestSignedCatalogue::keygen_refuses_to_overwrite() {
    WorkingDir dir;
    QCOMPARE(generate_key_files("k.key"), QString());
    const QByteArray secret = read_file("k.key");
    QVERIFY(!generate_key_files("k.key").isEmpty());
    QCOMPARE(read_file("k.key"), secret);
    QFile::remove("k.key");
    QVERIFY(!generate_key_files("k.key").isEmpty()); // the public key is still there
    QVERIFY(!QFileInfo::exists("k.key"));
}

// A signed catalogue made by the publisher: a package swapped on the server is
// refused by its hash; a swapped chunk index makes the update fetch the package
// whole, which its hash then decides.
void TestSignedCatalogue::packages_checked_by_their_published_hash() {
    WorkingDir dir;
    const QByteArray a_old = random_bytes(300000, 1);
    QByteArray a_new = a_old;
    a_new.replace(100000, 5000, random_bytes(5000, 2));
    write_file("pkgs/a.pak", a_new);
    write_file("pkgs/b.pak", random_bytes(100000, 3));
    write_file("pkgs/c.pak", random_bytes(300000, 4));
    write_file("pkgs/tarrow-mods.json",
               R"([{"file":"a.pak","id":"a","name":"A","version":"2"},
                   {"file":"b.pak","id":"b","name":"B","version":"2"},
                   {"file":"c.pak","id":"c","name":"C","version":"2"}])");
    write_file("k.key", minisign::write_secret_key(key().secret));
    PackageServer server(dir.path("pkgs"), [](const std::string&) {});
    QCOMPARE(server.bind("127.0.0.1", 0), QString());
    std::thread serving([&] { server.run(); });
    // Stopped and joined however the test ends.
    const auto stop = qScopeGuard([&] {
        server.stop();
        serving.join();
    });
    const QString base = QStringLiteral("http://127.0.0.1:%1/down").arg(server.port());
    const BuildResult built = build_catalogue({dir.path("pkgs"), base, {}, {}});
    QCOMPARE(built.error, QString());
    write_file("pkgs/catalogue.json", QByteArray::fromStdString(built.document));
    QCOMPARE(sign_file(dir.path("pkgs/catalogue.json"), "k.key", 1797483026), QString());
    // After signing: b's bytes and a's index replaced on the server.
    write_file("pkgs/b.pak", random_bytes(100000, 5));
    QFile::remove(dir.path("pkgs/a.pak.chunks"));
    QFile::copy(dir.path("pkgs/c.pak.chunks"), dir.path("pkgs/a.pak.chunks"));

    const QString lib = make_library(dir.path("lib"));
    const QDir mods(game_library::mods_path(lib));
    write_file(mods.filePath("a.pak"), a_old);
    write_file("mod_version.json", R"({"a":{"version":"1","name":"A"}})");
    TarrowConfig config = signed_config();
    config.version_check_url = base + "/catalogue.json";
    {
        Window w(config);
        w.tarrow.steam_path.set(lib);
        QVERIFY(w.wait_checks(1));
        QCOMPARE(w.rows().size(), size_t(3));
        w.tarrow.sync_all_mods();
        QVERIFY(w.wait_idle(60000));
        QCOMPARE(w.dialogs.log.size(), size_t(1));
        QCOMPARE(w.dialogs.log[0].text, QString("同步完成：成功 2 个，失败 1 个。"));
        QVERIFY2(w.dialogs.log[0].details.startsWith("B: "), qPrintable(w.dialogs.log[0].details));
    }
    QCOMPARE(read_file(mods.filePath("a.pak")), a_new);
    QCOMPARE(read_file(mods.filePath("c.pak")), random_bytes(300000, 4));
    QVERIFY(!QFileInfo::exists(mods.filePath("b.pak")));
    QCOMPARE(recorded_version("b"), QString("未安装"));
}

void TestSignedCatalogue::entry_without_hash_is_refused() {
    WorkingDir dir;
    TestServer server;
    const std::string doc = R"({"mods":[{"id":"n","name":"无哈希","version":"1","url":")" +
                            server.url("/down/n.pak").toStdString() + R"("}]})";
    server.route("/catalogue.json", doc);
    server.route("/catalogue.json.minisig", signature(doc, 1797483026));
    server.route("/down/n.pak", "package");
    Window w(server, signed_config());
    QVERIFY(w.open_on(make_library(dir.path("lib")), "n"));
    w.tarrow.download_and_install_mod();
    QVERIFY(w.wait_idle());
    QCOMPARE(w.dialogs.log, (std::vector<Dialog>{
                                {"error", "错误",
                                 "安装失败: 服务器目录未给出此 MOD 的大小和 SHA-256，无法验证"}}));
    w.dialogs.log.clear();
    w.tarrow.sync_all_mods();
    QVERIFY(w.wait_idle());
    QCOMPARE(w.dialogs.log.size(), size_t(1));
    QCOMPARE(w.dialogs.log[0].details,
             QString("无哈希: 安装失败: 服务器目录未给出此 MOD 的大小和 SHA-256，无法验证"));
    QCOMPARE(server.hits("/down/n.pak"), 0);
}

// No key: no signature is asked for, an entry without hash is fetched as before.
void TestSignedCatalogue::without_key_nothing_changes() {
    WorkingDir dir;
    TestServer server;
    const std::string doc = R"({"mods":[{"id":"n","name":"N","version":"1","url":")" +
                            server.url("/down/n.pak").toStdString() + R"("}]})";
    server.route("/catalogue.json", doc);
    server.route("/down/n.pak", "package");
    Window w(server);
    QVERIFY(w.open_on(make_library(dir.path("lib")), "n"));
    w.tarrow.download_and_install_mod();
    QVERIFY(w.wait_idle());
    QCOMPARE(w.dialogs.log.at(0).title, QString("成功"));
    QCOMPARE(server.hits("/catalogue.json.minisig"), 0);
    QVERIFY(!QFileInfo::exists(Tarrow::SIGNED_TIME_FILE));
}

// Without the kept signing time a restart would take an older catalogue again:
// the player is told, not only standard output.
void TestSignedCatalogue::unkept_signing_time_is_shown() {
    WorkingDir dir;
    TestServer server;
    const std::string good = R"({"mods":[{"id":"g","name":"好","version":"1"}]})";
    server.route("/catalogue.json", good);
    server.route("/catalogue.json.minisig", signature(good, 1797483026));
    QVERIFY(QDir().mkdir(Tarrow::SIGNED_TIME_FILE)); // a folder in its place: not writable
    Window w(server, signed_config());
    QVERIFY(w.wait_checks(1));
    QCOMPARE(w.rows(), signed_rows);
    QVERIFY2(w.tarrow.status_var.get().startsWith("⚠️ 无法保存目录签名时间"),
             qPrintable(w.tarrow.status_var.get()));
}

TARROW_TEST_MAIN(TestSignedCatalogue)
// A window left open asks again under the validators its host gave: a catalogue
// that did not change costs one small answer, its signature none, and nothing on
// screen moves; a republish is seen at the next check.
void TestSignedCatalogue::idle_checks_ask_under_the_validator_data() {
    QTest::addColumn<QString>("host"); // "serve" or "nginx"
    QTest::addColumn<bool>("signed_catalogue");
    QTest::newRow("tarrow-publish serve, signed") << "serve" << true;
    QTest::newRow("nginx, signed") << "nginx" << true;
    QTest::newRow("nginx, unsigned") << "nginx" << false;
}

void TestSignedCatalogue::idle_checks_ask_under_the_validator() {
    QFETCH(QString, host);
    QFETCH(bool, signed_catalogue);
    if (host == "nginx" && !Nginx::installed())
        QSKIP("nginx is not installed");
    WorkingDir dir;
    write_file("k.key", minisign::write_secret_key(key().secret));
    const auto publish = [&](const QString& version, qint64 time) {
        write_file("pkgs/catalogue.json",
                   QStringLiteral(R"({"mods":[{"id":"n","name":"N","version":"%1"}]})")
                       .arg(version)
                       .toUtf8());
        if (signed_catalogue)
            QCOMPARE(sign_file(dir.path("pkgs/catalogue.json"), "k.key", time), QString());
    };
    publish("1", 1797483026);

    std::mutex mutex;
    std::vector<std::string> served;
    std::unique_ptr<PackageServer> serve;
    std::unique_ptr<Nginx> nginx;
    std::thread serving;
    const auto stop = qScopeGuard([&] {
        if (serve) {
            serve->stop();
            serving.join();
        }
    });
    int port = 0;
    if (host == "serve") {
        serve = std::make_unique<PackageServer>(dir.path("pkgs"), [&](const std::string& line) {
            std::lock_guard lock(mutex);
            served.push_back(line);
        });
        QCOMPARE(serve->bind("127.0.0.1", 0), QString());
        port = serve->port();
        serving = std::thread([&] { serve->run(); });
    } else {
        port = free_port();
        nginx = std::make_unique<Nginx>(Nginx::static_server(dir.path("pkgs"), port),
                                        std::vector<int>{port});
        QVERIFY(nginx->listening());
    }
    // "GET /down/catalogue.json 304", the query left out.
    const auto requests = [&] {
        std::vector<std::string> lines;
        if (nginx) {
            lines = nginx->log();
        } else {
            std::lock_guard lock(mutex);
            lines = served;
        }
        std::vector<std::string> requests;
        for (const std::string& line : lines) {
            const QStringList parts = QString::fromStdString(line).split(' ');
            if (parts.size() >= 3)
                requests.push_back(
                    (parts[0] + ' ' + parts[1].section('?', 0, 0) + ' ' + parts[2]).toStdString());
        }
        // The catalogue and its signature go at once: either may end first.
        std::sort(requests.begin(), requests.end());
        return requests;
    };

    TarrowConfig config = signed_catalogue ? signed_config() : Window::test_config();
    config.version_check_url = QStringLiteral("http://127.0.0.1:%1/down/catalogue.json").arg(port);
    config.check_interval_ms = 500;
    Window w(config);
    QVERIFY(w.wait_checks(1));
    QCOMPARE(w.rows(), (std::vector<QStringList>{{"N", "1", "未安装", "更新可用"}}));
    const QString shown = w.tarrow.status_var.get();
    const size_t statuses = w.statuses.size();
    std::vector<std::string> first = {"GET /down/catalogue.json 200"};
    if (signed_catalogue)
        first.push_back("GET /down/catalogue.json.minisig 200");
    QTRY_COMPARE(requests().size(), first.size());
    QCOMPARE(requests(), first);

    QVERIFY(w.wait_checks(3, 5000));
    std::vector<std::string> idle = first;
    idle.insert(idle.begin() + 1, 2, "GET /down/catalogue.json 304"); // in sorted order
    QTRY_COMPARE(requests(), idle);
    QCOMPARE(w.statuses.size(), statuses);
    QCOMPARE(w.tarrow.status_var.get(), shown);

    publish("2.0", 1797483026 + 60); // another size: nginx's ETag counts whole seconds
    QTRY_COMPARE_WITH_TIMEOUT(w.tarrow.status_var.get(),
                              QString("🔔 服务器 MOD 有更新，点击 🔄 一键同步"), 5000);
    QCOMPARE(w.rows(), (std::vector<QStringList>{{"N", "2.0", "未安装", "更新可用"}}));
    const auto all = requests();
    QCOMPARE(std::count(all.begin(), all.end(), "GET /down/catalogue.json 200"), 2);
    QCOMPARE(std::count(all.begin(), all.end(), "GET /down/catalogue.json.minisig 200"),
             signed_catalogue ? 2 : 0);
}

#include "test_signed_catalogue.moc"
