/*
 * Exercises the publisher from three sides: as a child process whose exit code and text are read,
 * as library calls that build, sign and publish a catalogue, and as a package server asked over
 * loopback HTTP. Most tests begin with a temporary package folder and name files by relative path,
 * so the working directory has to stay there for the whole test. build_catalogue leaves the index
 * files beside the packages at once, while prepare_catalogue hands its result to
 * publish_catalogue, which puts the published files in place. Tests that serve bind first and then
 * start the serving thread. Where they read the server's log, they hold its mutex or have stopped
 * the server.
 */
#include "catalogue/catalogue.h"
#include "catalogue/catalogue_check.h"
#include "catalogue/mod_records.h"
#include "catalogue_builder.h"
#include "common/chunks.h"
#include "package_server.h"
#include "signing.h"
#include "support/window_fixture.h"
#include "transfer/byteranges.h"

#include "gated_server.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <httplib.h>
#include <thread>
#ifndef Q_OS_WIN
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// A bound server answering on a thread of its own until stopped or the scope ends,
// also when a check fails on the way.
struct Running {
    // Held by reference, so the PackageServer must outlive this object. The tests declare the
    // server first and Running after it; locals are destroyed in reverse order, so the thread is
    // joined before the server goes.
    PackageServer& server;
    std::thread thread;
    // The server must already be bound, since the thread calls run() as soon as it exists.
    // Capturing the parameter by reference is valid after the constructor returns, because a
    // captured reference means the object it refers to.
    explicit Running(PackageServer& bound) : server(bound), thread([&bound] { bound.run(); }) {}
    void stop() {
        // Makes a second call harmless: a test stops the server itself to read the log, and the
        // destructor then calls stop() again on a thread that is no longer joinable.
        if (!thread.joinable())
            return;
        // stop() has to come before join(): run() goes on serving until told otherwise, so joining
        // first would wait without end.
        server.stop();
        thread.join();
    }
    // A failed QVERIFY or QCOMPARE returns from the test function at once. Without this destructor
    // the std::thread would be destroyed while still joinable, which ends the whole program
    // through std::terminate.
    ~Running() { stop(); }
};

// A folder with three packages and a sidecar listing them out of name order.
struct PackageFolder {
    // The first member, so it is set up before the constructor body writes: "pkgs/zeta.pak" there
    // and dir.path("pkgs") in build() have to name the same folder.
    WorkingDir dir;
    // Kept as a field because tests compute the expected size, hash and chunk hashes from it.
    // Tests that replace alpha.pak write 80000 bytes of 'n', so its size and its hash both change.
    QByteArray big = QByteArray(70000, 'b');
    PackageFolder() {
        // These ten bytes are what the rows of serve_data count on: offset 5 is the 'b', so
        // "bytes=5-" gives "bytes", and a HEAD must report a Content-Length of 10. Change the text
        // and those rows, with the hash in serve_says_what_may_be_cached, have to follow.
        write_file("pkgs/zeta.pak", "zeta bytes");
        write_file("pkgs/alpha.pak", big);
        // Not ASCII and with a space, so that each address made from this name shows whether it
        // was percent-encoded.
        write_file("pkgs/中文 名.pak", "c");
        // Has no sidecar entry, yet the folder builds without error: it is a .pak without an entry
        // that is refused, not another kind of file.
        write_file("pkgs/notes.txt", "not a package");
        // The build keeps this order, and the tests index by it: mods[0] is zeta, mods[1] alpha
        // and mods[2] the Chinese name. Reordering the entries would break those lookups.
        sidecar(R"([{"file":"zeta.pak","id":"z","name":"最后","version":"3.0"},
                   {"file":"alpha.pak","id":"a","name":"Alpha","version":"1.0"},
                   {"file":"中文 名.pak","id":"c","name":"C","version":"2"}])");
    }
    void sidecar(const QByteArray& text) { write_file("pkgs/tarrow-mods.json", text); }
    BuildResult build() {
        return build_catalogue({dir.path("pkgs"), "http://h:1/down/", "1.3", {}});
    }
};

} // namespace

// Qt Test runs each private slot as a test in the order declared. A slot ending in _data fills a
// table for the slot of the same name, which then runs once per row and reads its cells with
// QFETCH. The class has no fields, so nothing passes from one test to the next by way of it.
class TestPublish : public QObject {
    Q_OBJECT
private slots:
    void help_stands_alone_data();
    void help_stands_alone();
    void publish_says_what_to_upload();
    void sign_with_the_public_key_by_mistake();
    void publish_warns_of_an_older_launcher();
    void base_addresses_data();
    void base_addresses();
    void brand_keeps_an_existing_file();
    void sign_a_catalogue_edited_by_hand();
    void serve_without_rights_for_a_low_port();
    void serve_names_addresses_to_give();
    void build_document();
    void build_errors_data();
    void build_errors();
    void build_with_mirrors();
    void build_with_launcher_package_data();
    void build_with_launcher_package();
    void publish_is_all_or_nothing_data();
    void publish_is_all_or_nothing();
    void publish_without_key_drops_the_stale_signature();
    void publish_warns_of_new_bytes_under_an_old_version();
    void serve_data();
    void serve();
    void serve_says_what_may_be_cached_data();
    void serve_says_what_may_be_cached();
    void serve_refuses_busy_port();
    void serve_outlasts_slow_request_heads();
    void serve_logs_a_cut_transfer();
    void serve_waits_for_a_player_who_falls_behind();
};

namespace {
// Gives 64 lower-case hex digits. The "?v=" of an address takes the first 16 of them, which is why
// callers cut the result with left(16).
QString sha256_hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}
} // namespace

// An owner who reads only the help: each command's usage names the command, in both
// languages, with its defaults and what is required; no line of Qt's own.
namespace {
// The publisher's exit code and what it printed, both streams.
std::pair<int, QString> publish(const QStringList& arguments, int wait_ms = 30000) {
    // The child starts in this process's working directory, so relative arguments such as "k.key"
    // or "srv" mean the files the test has just written there.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(TARROW_PUBLISH), arguments);
    // False comes back for a program that could not be started as well as for one still running,
    // so -1 alone does not prove that a server is up. A caller expecting a server has to check the
    // text too.
    if (!process.waitForFinished(wait_ms)) { // a server: what it said until now
        process.kill();
        // Waits again after the kill so that the process has ended before its remaining output is
        // read and the QProcess is destroyed.
        process.waitForFinished();
        return {-1, QString::fromUtf8(process.readAll())};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
}
} // namespace

void TestPublish::help_stands_alone_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("usage"); // the first line
    QTest::addColumn<QString>("says");  // somewhere in it
    QTest::newRow("the commands") << QStringList{"--help"}
                                  << "用法 (usage): tarrow-publish 命令 [选项]"
                                  << "tarrow-publish 命令 --help";
    // Qt's command line parser brings a --help-all of its own, so this row and the one for serve
    // ask that it give the publisher's usage and not Qt's text.
    QTest::newRow("--help-all") << QStringList{"--help-all"}
                                << "用法 (usage): tarrow-publish 命令 [选项]"
                                << "serve";
    QTest::newRow("build") << QStringList{"build", "--help"}
                           << "用法 (usage): tarrow-publish build [选项 options] FOLDER"
                           << "必填：MOD 包的下载地址前缀";
    QTest::newRow("serve") << QStringList{"serve", "--help"}
                           << "用法 (usage): tarrow-publish serve [选项 options] FOLDER"
                           << "默认 127.0.0.1 (default 127.0.0.1)";
    QTest::newRow("serve --help-all") << QStringList{"serve", "--help-all"}
                                      << "用法 (usage): tarrow-publish serve [选项 options] FOLDER"
                                      << "默认 8328";
    QTest::newRow("keygen") << QStringList{"keygen", "-h"}
                            << "用法 (usage): tarrow-publish keygen [选项 options] KEYFILE"
                            << "显示此帮助 (show this help)";
    QTest::newRow("sign") << QStringList{"sign", "--help"}
                          << "用法 (usage): tarrow-publish sign [选项 options] FILE"
                          << "必填：私钥文件";
    QTest::newRow("brand") << QStringList{"brand", "--help"}
                           << "用法 (usage): tarrow-publish brand [选项 options] INPUT"
                           << "参数 (arguments):";
    QTest::newRow("check") << QStringList{"check", "--help"}
                           << "用法 (usage): tarrow-publish check [选项 options] URL"
                           << "选项 (options):";
}

void TestPublish::help_stands_alone() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, usage);
    QFETCH(QString, says);
    const auto [code, printed] = publish(arguments);
    QCOMPARE(code, 0);
    // A Windows program writing text ends its lines with CR LF. Left in, the CR would stay at the
    // end of the first line and the exact comparison below would fail there.
    const QString text = QString(printed).remove(u'\r');
    QCOMPARE(text.section(u'\n', 0, 0), usage);
    QVERIFY2(text.contains(says), qPrintable(text));
    // Words from the help that Qt generates by itself. The search minds case, so the publisher's
    // own "(usage):" does not count as "Usage:".
    QVERIFY2(!text.contains("Displays") && !text.contains("Usage:"), qPrintable(text));
}

// A port below 1024 without the rights for it is said to be that, not "in use".
void TestPublish::serve_without_rights_for_a_low_port() {
#ifdef Q_OS_WIN
    QSKIP("Windows gives every user the low ports");
#else
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    // setpriv can take on another user's ids only when started by root, and a test run by an
    // ordinary user cannot stand in for it, so the test is skipped then.
    if (geteuid() != 0 || setpriv.isEmpty())
        QSKIP("needs root, to run the server as nobody");
    QTemporaryDir folder; // made 0700: opened for nobody
    // "Others" get read and execute: execute to enter the folder, read to list it. Without them
    // the server, running as another user, could stop at the folder and not reach the question of
    // the port.
    QFile(folder.path())
        .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                        QFile::ExeOther);
    QProcess serve;
    serve.setProcessChannelMode(QProcess::MergedChannels);
    serve.setWorkingDirectory(folder.path());
    serve.start(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups",
                          QStringLiteral(TARROW_PUBLISH), "serve", folder.path(), "--port", "80"});
    // Part of the check, not just a wait: a server that did get port 80 would go on serving, and
    // this would fail after ten seconds.
    QVERIFY(serve.waitForFinished(10000));
    const QString said = QString::fromUtf8(serve.readAll());
    if (said.startsWith("setpriv:")) // this build is not where nobody may run it
        QSKIP(qPrintable(said));
    QCOMPARE(serve.exitCode(), 1);
    QVERIFY2(said.contains("无法监听 127.0.0.1:80：没有权限（1024 以下的端口需要管理员权限）"),
             qPrintable(said));
#endif
}

// A catalogue edited by hand is signed again, and checks with Debian's minisign.
void TestPublish::sign_a_catalogue_edited_by_hand() {
    WorkingDir dir;
    // The pair is made and written through the library, so the test still holds the public key in
    // memory and can check the signature without reading the key file back.
    const minisign::KeyPair pair = minisign::generate_key_pair();
    write_file("k.key", minisign::write_secret_key(pair.secret));
    write_file("k.key.pub", minisign::write_public_key(pair.public_key));
    write_file("catalogue.json", R"({"mods":[{"id":"a","name":"A","version":"2"}]})");
    const auto [code, said] = publish({"sign", "catalogue.json", "--key", "k.key"});
    QCOMPARE(code, 0);
    QCOMPARE(said.trimmed(), QString("已签名 (signed): catalogue.json.minisig"));
    const auto verdict = check_signature(pair.public_key, read_file("catalogue.json"),
                                         read_file("catalogue.json.minisig"), "catalogue.json", 0,
                                         QDateTime::currentSecsSinceEpoch());
    QCOMPARE(verdict.error, QString());
    // Debian's minisign is a program of the host: under Wine there is none.
    if (const QString minisign = QStandardPaths::findExecutable("minisign"); !minisign.isEmpty()) {
        // A second opinion from a separate program: the key file and the signature must be
        // readable by minisign itself and not only by the code that wrote them.
        QProcess check;
        check.start(minisign, {"-V", "-p", "k.key.pub", "-m", "catalogue.json"});
        QVERIFY(check.waitForFinished(10000));
        QCOMPARE(check.exitCode(), 0);
    }
    // Cut off after the opening bracket, so it is not JSON. The command has to notice before it
    // writes anything: exit code 1, and no broken.json.minisig left in the folder.
    write_file("broken.json", "{\"mods\": [");
    const auto [refused, why] = publish({"sign", "broken.json", "--key", "k.key"});
    QCOMPARE(refused, 1);
    QVERIFY2(why.contains("不是 JSON 目录，未签名"), qPrintable(why));
    QVERIFY(!QFileInfo::exists("broken.json.minisig"));
}

// An owner's earlier branded zip is not overwritten by a slip of --out.
void TestPublish::brand_keeps_an_existing_file() {
    WorkingDir dir;
    write_file("branded.zip", "an earlier launcher");
    const QStringList brand = {"brand",
                               QStringLiteral(TARROW_PROGRAM),
                               "--catalogue-url",
                               "http://example.test/catalogue.json",
                               "--builtin-mod-url",
                               "http://example.test/down/a.pak",
                               "--out",
                               "branded.zip"};
    // Both runs share these arguments and differ only in --force, so the refusal can come from
    // nothing but the file that is already there.
    const auto [refused, said] = publish(brand);
    QCOMPARE(refused, 1);
    QVERIFY2(said.contains("branded.zip 已存在，要覆盖请加 --force"), qPrintable(said));
    QCOMPARE(read_file("branded.zip"), QByteArray("an earlier launcher"));
    const auto [code, written] = publish(brand + QStringList{"--force"});
    QVERIFY2(code == 0, qPrintable(written));
    // Shows that the old content is gone; it does not look into the new zip.
    QVERIFY(read_file("branded.zip") != QByteArray("an earlier launcher"));
}

// Bound to every address, serve lists the machine's own: "0.0.0.0" reaches nobody.
void TestPublish::serve_names_addresses_to_give() {
    WorkingDir dir;
    QDir().mkpath("srv");
    // Port 0 lets the system choose a free port, which is why the pattern below takes any digits.
    // The two seconds are the time the server has to print its addresses before it is killed.
    const auto [code, said] = publish({"serve", "srv", "--bind", "0.0.0.0", "--port", "0"}, 2000);
    QCOMPARE(code, -1); // still serving
    QVERIFY2(!said.contains("0.0.0.0") &&
                 said.contains(QRegularExpression("http://127\\.0\\.0\\.1:[0-9]+/down/")),
             qPrintable(said));
    QVERIFY2(said.contains("防火墙"), qPrintable(said));
}

void TestPublish::build_document() {
    PackageFolder folder;
    const BuildResult result = folder.build();
    QCOMPARE(result.error, QString());
    // Some JSON readers refuse a document that begins with a byte order mark, so the build must
    // not write one.
    QVERIFY(!QByteArray::fromStdString(result.document).startsWith("\xEF\xBB\xBF"));
    // The second build finds the index files of the first in the folder and must still give the
    // same bytes.
    QCOMPARE(folder.build().document, result.document); // deterministic

    // No test file has this name, so the catalogue is judged as for a player with nothing
    // recorded.
    ModRecords records("none.json");
    const CatalogueOutcome outcome =
        evaluate_catalogue(QByteArray::fromStdString(result.document), records,
                           nlohmann::ordered_json::array(), "1.2.0");
    QCOMPARE(outcome.error, QString());
    // The folder was built with launcher version 1.3 and is read here as launcher 1.2.0, so 1.3 is
    // offered as newer.
    QCOMPARE(outcome.newer_launcher, std::optional<QString>("1.3"));
    const auto& entries = outcome.table.entries();
    QCOMPARE(int(entries.size()), 3);
    QCOMPARE(*entries[0].id, QString("z"));
    QCOMPARE(entries[0].name, QString("最后"));
    // Each address names its package's bytes.
    const QString alpha_v = "?v=" + sha256_hex(folder.big).left(16);
    QCOMPARE(*entries[1].url, "http://h:1/down/alpha.pak" + alpha_v);
    QVERIFY(entries[2].url->startsWith("http://h:1/down/%E4%B8%AD%E6%96%87%20%E5%90%8D.pak?v="));

    const auto document = nlohmann::ordered_json::parse(result.document);
    const auto& alpha = document["mods"][1];
    QCOMPARE(alpha["size"].get<qint64>(), qint64(folder.big.size()));
    QCOMPARE(QByteArray::fromStdString(alpha["sha256"].get<std::string>()),
             QCryptographicHash::hash(folder.big, QCryptographicHash::Sha256).toHex());

    // The chunk index beside the package, named by the entry, describes its bytes.
    QCOMPARE(QString::fromStdString(alpha["chunks"].get<std::string>()),
             "http://h:1/down/alpha.pak.chunks" + alpha_v);
    // Both index addresses carry the hash of the package, not of the index file, so a new package
    // gives new addresses to all three files together.
    QCOMPARE(QString::fromStdString(alpha["fine_chunks"]["url"].get<std::string>()),
             "http://h:1/down/alpha.pak.fine" + alpha_v);
    QFile index_file(folder.dir.path("pkgs/alpha.pak.chunks"));
    QVERIFY(index_file.open(QIODevice::ReadOnly));
    const auto chunks = chunks::read_index(index_file.readAll(), folder.big.size());
    QVERIFY(chunks);
    // Chunks carry a length but no position, so the offset is the sum of the lengths before. Each
    // chunk's bytes are cut out of the package at that offset and hashed again. The sum has to end
    // at 70000: a missing last chunk leaves it short, and one that runs past the end, which mid()
    // would quietly shorten, makes it too large.
    qint64 offset = 0;
    for (const chunks::Chunk& chunk : *chunks) {
        const QByteArray bytes = folder.big.mid(offset, chunk.length);
        QCOMPARE(chunk.hash, chunks::truncated_hash(
                                 QCryptographicHash::hash(bytes, QCryptographicHash::Sha256)));
        offset += chunk.length;
    }
    QCOMPARE(offset, qint64(folder.big.size()));
    QCOMPARE(document["mods"][2]["chunks"].get<std::string>(),
             "http://h:1/down/%E4%B8%AD%E6%96%87%20%E5%90%8D.pak.chunks?v=" +
                 document["mods"][2]["sha256"].get<std::string>().substr(0, 16));
}

// Several rows list fewer packages than the folder holds, so they have missing entries besides the
// fault they are named for. The expected text is the part about the named fault, and the error has
// to contain it whatever else is wrong.
void TestPublish::build_errors_data() {
    QTest::addColumn<QByteArray>("sidecar"); // "-": no sidecar file
    QTest::addColumn<QString>("error_part");
    QTest::newRow("package without entry")
        << QByteArray(R"([{"file":"zeta.pak","id":"z","name":"Z","version":"1"},
                          {"file":"alpha.pak","id":"a","name":"A","version":"1"}])")
        << "中文 名.pak";
    QTest::newRow("entry without package")
        << QByteArray(R"([{"file":"gone.pak","id":"g","name":"G","version":"1"}])") << "gone.pak";
    QTest::newRow("malformed") << QByteArray("[{") << "not valid JSON";
    QTest::newRow("not an array") << QByteArray("{}") << "array";
    QTest::newRow("missing version")
        << QByteArray(R"([{"file":"zeta.pak","id":"z","name":"Z"}])") << "\"version\"";
    // Two different files under one id: both packages exist, so it is the repeated "z" that must
    // be reported.
    QTest::newRow("duplicate id") << QByteArray(
                                         R"([{"file":"zeta.pak","id":"z","name":"Z","version":"1"},
                          {"file":"alpha.pak","id":"z","name":"A","version":"1"}])")
                                  << "twice";
    QTest::newRow("path in file name")
        << QByteArray(R"([{"file":"../zeta.pak","id":"z","name":"Z","version":"1"}])")
        << "../zeta.pak";
    // Every launcher refuses these names: a catalogue that names one helps nobody.
    QTest::newRow("device name") << QByteArray(
                                        R"([{"file":"CON.pak","id":"z","name":"Z","version":"1"}])")
                                 << "\"CON.pak\" 是 Windows 保留的设备名";
    QTest::newRow("device name, lower case")
        << QByteArray(R"([{"file":"aux.pak","id":"z","name":"Z","version":"1"}])")
        << "\"aux.pak\" 是 Windows 保留的设备名";
    QTest::newRow("forbidden character")
        << QByteArray(R"([{"file":"a?b.pak","id":"z","name":"Z","version":"1"}])")
        << "\"a?b.pak\" 含有 Windows 文件名不允许的字符";
    QTest::newRow("not a .pak") << QByteArray(
                                       R"([{"file":"a.zip","id":"z","name":"Z","version":"1"}])")
                                << "\"a.zip\" 不是 .pak 文件名";
    // Saved by Notepad as "ANSI": GBK on a Chinese Windows.
    QTest::newRow("GBK, not UTF-8")
        << QByteArray("[{\"file\":\"zeta.pak\",\"id\":\"z\",\"name\":\"\xc4\xa3\xd7\xe9\","
                      "\"version\":\"1\"}]")
        << "tarrow-mods.json 不是 UTF-8 文本：请用记事本“另存为”，编码选 UTF-8 后保存";
    QTest::newRow("no sidecar") << QByteArray("-") << "tarrow-mods.json";
}

void TestPublish::build_errors() {
    QFETCH(QByteArray, sidecar);
    QFETCH(QString, error_part);
    PackageFolder folder;
    // "-" is a mark for this test and never reaches the build as sidecar text; the file written by
    // the PackageFolder constructor is removed instead.
    if (sidecar == "-")
        QFile::remove("pkgs/tarrow-mods.json");
    else
        folder.sidecar(sidecar);
    const BuildResult result = folder.build();
    QVERIFY2(result.error.contains(error_part), qPrintable(result.error));
    // A failed build hands out no document, not even a partial one, so a caller cannot write it by
    // mistake.
    QVERIFY(result.document.empty());
}

// Each mirror base names every package under it, in the order given; the file name
// and so the removal keep following `url`.
void TestPublish::build_with_mirrors() {
    PackageFolder folder;
    BuildOptions options{folder.dir.path("pkgs"), "http://h:1/down/", {}, {}};
    // One base ends in a slash and the other does not; the addresses expected below have exactly
    // one slash either way.
    options.mirrors = {"https://cdn.example.com/pkgs/", "http://second:8080/down"};
    const BuildResult result = build_catalogue(options);
    QCOMPARE(result.error, QString());
    const auto mods = nlohmann::ordered_json::parse(result.document)["mods"];
    const std::string zeta_v = "?v=" + mods[0]["sha256"].get<std::string>().substr(0, 16);
    QCOMPARE(mods[0]["url"].get<std::string>(), "http://h:1/down/zeta.pak" + zeta_v);
    const auto zeta_mirrors =
        nlohmann::ordered_json::array({"https://cdn.example.com/pkgs/zeta.pak" + zeta_v,
                                       "http://second:8080/down/zeta.pak" + zeta_v});
    // Comparing arrays compares their order too, so swapping the two mirrors would fail here. The
    // launcher's reading further down must keep the same order.
    QVERIFY2(mods[0]["mirrors"] == zeta_mirrors, mods[0].dump().c_str());
    QCOMPARE(mods[2]["mirrors"][1].get<std::string>(),
             "http://second:8080/down/%E4%B8%AD%E6%96%87%20%E5%90%8D.pak?v=" +
                 mods[2]["sha256"].get<std::string>().substr(0, 16));

    ModRecords records("none.json");
    const CatalogueOutcome outcome =
        evaluate_catalogue(QByteArray::fromStdString(result.document), records,
                           nlohmann::ordered_json::array(), "1.2.0");
    const StatusEntry& zeta = outcome.table.entries()[0];
    QCOMPARE(zeta.mirrors,
             (std::vector<QString>{QString::fromStdString(zeta_mirrors[0].get<std::string>()),
                                   QString::fromStdString(zeta_mirrors[1].get<std::string>())}));
    // Without --mirror the document is as before.
    QVERIFY(folder.build().document.find("mirrors") == std::string::npos);

    // Mirrors are held to http(s) like the base address, and the error repeats the option with the
    // address as typed, so an owner with several mirrors sees which one is meant.
    options.mirrors = {"ftp://cdn.example.com/pkgs"};
    QVERIFY(build_catalogue(options).error.contains("--mirror ftp://cdn.example.com/pkgs"));
}

void TestPublish::build_with_launcher_package_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error"); // empty: built
    QTest::newRow("a release") << "release"
                               << "";
    QTest::newRow("the same version given") << "same version"
                                            << "";
    QTest::newRow("another version given") << "other version"
                                           << "与 zip 中程序的版本 1.2.0 不符";
    QTest::newRow("a program before the version slot") << "no version slot"
                                                       << "没有版本槽位";
    QTest::newRow("not in the folder") << "elsewhere"
                                       << "文件夹中没有启动器 zip";
    QTest::newRow("a broken MZ/PE header") << "broken header"
                                           << "tarrow.exe 不是 Windows 程序（MZ/PE 头损坏）";
    // The empty cell does not mean "built" in this row. The test handles this kind before it looks
    // at the expected error, and asks only that there be some error.
    QTest::newRow("not a zip") << "not a zip"
                               << "";
}

// The version comes from the program in the zip, so that it cannot disagree with it;
// the zip is named as the packages are, with its checks and mirrors.
void TestPublish::build_with_launcher_package() {
    QFETCH(QString, kind);
    QFETCH(QString, error);
    PackageFolder folder;
    // The slots of this build's launcher behind the smallest MZ and PE headers.
    QByteArray exe(0x44, '\0');
    // The smallest file that passes for a Windows program: a 64-byte MZ header whose field at 0x3c
    // holds the offset of the PE header, here 0x40, and then the four bytes "PE\0\0". That makes
    // 0x44 bytes in all, the rest being zero.
    exe.replace(0, 2, "MZ");
    exe[0x3c] = 0x40;
    // The length has to be given, since the text contains zero bytes: read as a C string it would
    // end after "PE", and replacing four bytes with two would shorten the header.
    exe.replace(0x40, 4, QByteArray("PE\0\0", 4));
    if (kind == "broken header")
        exe[0x41] = 'X';
    // Taken from the launcher this build made, so the version found in the zip is the real one.
    // The rows expect 1.2.0; raising the launcher's version means changing them, the zip's file
    // name and the expected document.
    exe += slot_bytes(read_file(QStringLiteral(TARROW_PROGRAM)));
    // The name is replaced by one of the same length, with its closing zero included in the
    // search, so nothing behind it moves and only the lookup of the version fails.
    if (kind == "no version slot")
        exe.replace(QByteArray("version\0", 8), QByteArray("vers_on\0", 8));
    // Starts with the signature of a zip entry and then breaks off, so a check of the first bytes
    // alone would take it for a zip.
    const QByteArray zip =
        kind == "not a zip" ? QByteArray("PK\x03\x04 cut") : zip_of({{"tarrow.exe", exe}});
    write_file("pkgs/tarrow-1.2.0-win64.zip", zip);
    BuildOptions options{folder.dir.path("pkgs"), "http://h:1/down/", {}, {}};
    options.mirrors = {"https://cdn.example.com/pkgs"};
    // The zip written above lies in the folder under its 1.2.0 name in every row. "elsewhere" asks
    // for another name one level up, which does not exist and would not be in the folder if it
    // did.
    options.launcher_package =
        kind == "elsewhere" ? "../tarrow-2.0.0-win64.zip" : "tarrow-1.2.0-win64.zip";
    // In the other rows the version stays unset and has to come from the program in the zip. Given
    // as 1.2.0 it agrees and the build goes on; given as 1.3.0 it contradicts the program and is
    // refused.
    if (kind == "same version" || kind == "other version")
        options.launcher_version = kind == "same version" ? "1.2.0" : "1.3.0";
    const BuildResult result = build_catalogue(options);
    if (kind == "not a zip") {
        QVERIFY2(!result.error.isEmpty(), result.document.c_str());
        return;
    }
    if (!error.isEmpty()) {
        QVERIFY2(result.error.contains(error), qPrintable(result.error));
        return;
    }
    QCOMPARE(result.error, QString());
    const auto document = nlohmann::ordered_json::parse(result.document);
    QCOMPARE(document["launcher_version"].get<std::string>(), std::string("1.2.0"));
    const std::string sha256 =
        QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex().toStdString();
    const std::string v = "?v=" + sha256.substr(0, 16);
    // ordered_json keeps keys in the order written and compares them in that order, so this fixes
    // the sequence url, size, sha256, mirrors as well as the values. The braces around the single
    // mirror make it an array of one.
    const nlohmann::ordered_json expected = {
        {"url", "http://h:1/down/tarrow-1.2.0-win64.zip" + v},
        {"size", zip.size()},
        {"sha256", sha256},
        {"mirrors", {"https://cdn.example.com/pkgs/tarrow-1.2.0-win64.zip" + v}}};
    QVERIFY2(document["launcher_package"] == expected, document.dump().c_str());
    // What a launcher of 1.0 reads from it.
    ModRecords records("none.json");
    const CatalogueOutcome outcome =
        evaluate_catalogue(QByteArray::fromStdString(result.document), records,
                           nlohmann::ordered_json::array(), "1.0.0");
    QVERIFY(outcome.launcher_package);
    QCOMPARE(outcome.launcher_package->version, QString("1.2.0"));
    QCOMPARE(outcome.launcher_package->size, zip.size());
    QCOMPARE(outcome.launcher_package->mirrors,
             std::vector<QString>{QString::fromStdString(
                 "https://cdn.example.com/pkgs/tarrow-1.2.0-win64.zip" + v)});
}

// A mistyped command leaves the live server as it was: every published file byte for
// byte, nothing staged left behind.
void TestPublish::publish_is_all_or_nothing_data() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("the public key given as the key") << "public key";
    QTest::newRow("a key that is not there") << "missing key";
    QTest::newRow("a package missing from the folder") << "missing package";
    QTest::newRow("an output folder that is not there") << "no output folder";
}

void TestPublish::publish_is_all_or_nothing() {
    QFETCH(QString, fault);
    PackageFolder folder;
    QCOMPARE(generate_key_files("k.key"), QString());
    QVERIFY(QDir().mkdir("pub"));
    const BuildOptions options{folder.dir.path("pkgs"), "http://h:1/down", {}, {}};
    // A complete, signed publication to begin with, so that each fault has live files it could
    // damage: catalogue, signature and indexes.
    const Publication first =
        publish_catalogue(prepare_catalogue(options), "pub/catalogue.json", "k.key", false);
    QCOMPARE(first.error, QString());
    QVERIFY(QFileInfo::exists("pub/catalogue.json.minisig"));
    QVERIFY(QFileInfo::exists("pkgs/zeta.pak.chunks"));
    write_file("pkgs/alpha.pak", QByteArray(80000, 'n')); // a new upload: new index, new hash
    // Taken after alpha.pak is replaced. From here on a publish that got as far as writing would
    // change the catalogue, the signature and alpha's indexes, so any early write shows as a
    // difference.
    const auto before = files_below(folder.dir.path());

    QString key = "k.key", out = "pub/catalogue.json";
    if (fault == "public key")
        key = "k.key.pub";
    else if (fault == "missing key")
        key = "k.ky";
    else if (fault == "no output folder")
        out = "nowhere/catalogue.json";
    // This fault lies in the sidecar, which the test itself rewrites. That is why the folder is
    // read once more below: `expected` includes the new sidecar, and for this row it differs from
    // `before`.
    if (fault == "missing package") {
        folder.sidecar(R"([{"file":"zeta.pak","id":"z","name":"最后","version":"3.0"},
                           {"file":"alpha.pak","id":"a","name":"Alpha","version":"1.0"},
                           {"file":"gone.pak","id":"g","name":"G","version":"1"},
                           {"file":"中文 名.pak","id":"c","name":"C","version":"2"}])");
    }
    const auto expected = files_below(folder.dir.path());
    // The result of prepare_catalogue is passed on without a look at its error. For the missing
    // package the failure already happened there, and publish_catalogue has to report it in the
    // same words as its own.
    const Publication failed = publish_catalogue(prepare_catalogue(options), out, key, false);
    QVERIFY2(failed.error.contains("未修改任何已发布的文件 (no published file was changed)"),
             qPrintable(failed.error));
    QVERIFY(failed.error.contains(u'(')); // the English beside the Chinese
    QVERIFY(files_below(folder.dir.path()) == expected);
    if (fault != "missing package")
        QVERIFY(expected == before);
}

// Unsigned over a signed catalogue, the old signature would make every launcher with
// a key refuse it: it goes, and the owner is told; --keep-signature keeps it.
void TestPublish::publish_without_key_drops_the_stale_signature() {
    PackageFolder folder;
    QCOMPARE(generate_key_files("k.key"), QString());
    const BuildOptions options{folder.dir.path("pkgs"), "http://h:1/down", {}, {}};
    QCOMPARE(publish_catalogue(prepare_catalogue(options), "catalogue.json", "k.key", false).error,
             QString());
    const QByteArray signature = read_file("catalogue.json.minisig");
    Publication kept =
        publish_catalogue(prepare_catalogue(options), "catalogue.json", std::nullopt, true);
    QCOMPARE(kept.error, QString());
    // Equal bytes, not merely a file that exists: the signature must be left alone and not written
    // anew.
    QCOMPARE(read_file("catalogue.json.minisig"), signature);
    const Publication dropped =
        publish_catalogue(prepare_catalogue(options), "catalogue.json", std::nullopt, false);
    QCOMPARE(dropped.error, QString());
    QVERIFY(!QFileInfo::exists("catalogue.json.minisig"));
    // Said exactly once, and only by the run that removed something.
    QCOMPARE(dropped.said.filter("已删除旧签名").size(), 1);
}

// The base address as launchers will read it: http(s) with a host, encoded.
void TestPublish::base_addresses_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("url"); // of zeta.pak, without its ?v=; empty: refused
    QTest::newRow("plain") << "http://h:1/down/"
                           << "http://h:1/down/zeta.pak";
    // The base is typed as a person would write it and must come out encoded: the space as %20,
    // each Chinese character as its three UTF-8 bytes.
    QTest::newRow("a space and Chinese, typed as they are")
        << "http://h:1/我的 MOD"
        << "http://h:1/%E6%88%91%E7%9A%84%20MOD/zeta.pak";
    QTest::newRow("ftp") << "ftp://h/down"
                         << "";
    QTest::newRow("no host") << "http:///down"
                             << "";
    QTest::newRow("a space in the host") << "http://my server/down"
                                         << "";
}

void TestPublish::base_addresses() {
    QFETCH(QString, base);
    QFETCH(QString, url);
    PackageFolder folder;
    const BuildResult result = build_catalogue({folder.dir.path("pkgs"), base, {}, {}});
    if (url.isEmpty()) {
        // The address is repeated as the owner typed it, not in an encoded form, so that it can be
        // found in the command line.
        QVERIFY2(result.error.startsWith("--base-url " + base + " 不是 http(s) 地址"),
                 qPrintable(result.error));
        return;
    }
    QCOMPARE(result.error, QString());
    const auto document = nlohmann::ordered_json::parse(result.document);
    // Cuts the address at the '?', since the rows give it without the version that depends on the
    // package's bytes.
    QCOMPARE(QString::fromStdString(document["mods"][0]["url"]).section(u'?', 0, 0), url);
}

// A launcher older than the one the replaced catalogue offered is named; a newer or
// the same says nothing.
void TestPublish::publish_warns_of_an_older_launcher() {
    PackageFolder folder;
    BuildOptions options{folder.dir.path("pkgs"), "http://h:1/down", {}, {}};
    // Each call publishes over the same catalogue.json, so every version is compared with the one
    // from the call before, and the order of the calls below matters. It returns only the warnings
    // among the lines said.
    const auto said = [&](const char* version) {
        options.launcher_version = QString::fromLatin1(version);
        const Publication done =
            publish_catalogue(prepare_catalogue(options), "catalogue.json", std::nullopt, false);
        return done.said.filter("⚠️");
    };
    // There is no catalogue to replace yet, so nothing to be older than. The next call replaces
    // 1.3.0 with itself and is silent as well.
    QCOMPARE(said("1.3.0"), QStringList());
    QCOMPARE(said("1.3.0"), QStringList());
    QCOMPARE(said("1.2.9"),
             QStringList{"⚠️ 启动器 v1.2.9 比被替换的目录中的 v1.3.0 "
                         "旧，玩家不会更新到它 "
                         "(older "
                         "than the catalogue it replaces offered: no launcher will take it)"});
    // Two parts against three: 1.4 must count as newer than what it replaces although it is the
    // shorter text.
    QCOMPARE(said("1.4"), QStringList());
}

// The public key given to --sign: said once, in both languages, with the way out.
void TestPublish::sign_with_the_public_key_by_mistake() {
    PackageFolder folder;
    write_file("k.pub", minisign::write_public_key(minisign::generate_key_pair().public_key));
    const BuildOptions options{folder.dir.path("pkgs"), "http://h:1/down", {}, {}};
    const Publication done =
        publish_catalogue(prepare_catalogue(options), "catalogue.json", "k.pub", false);
    QVERIFY2(done.error.startsWith("k.pub 是公钥：签名要用私钥") &&
                 done.error.count("not a minisign") == 0 && done.error.contains("without .pub"),
             qPrintable(done.error));
    // The wrong key is found before anything is written, so the unsigned catalogue is not left
    // behind either.
    QVERIFY(!QFileInfo::exists("catalogue.json"));
}

// What a build made and what to upload, in the order that keeps players whole.
void TestPublish::publish_says_what_to_upload() {
    PackageFolder folder;
    write_file("k.key", minisign::write_secret_key(minisign::generate_key_pair().secret));
    const BuildOptions options{folder.dir.path("pkgs"), "http://h:1/down", {}, {}};
    const BuildResult prepared = prepare_catalogue(options);
    const Publication done = publish_catalogue(prepared, "catalogue.json", "k.key", false);
    QCOMPARE(done.error, QString());
    // Counts the packages alone, without the indexes or notes.txt: 70000 + 10 + 1 = 70011 bytes,
    // which is 0.067 MiB and printed as 0.1.
    const qint64 bytes = QFileInfo("pkgs/alpha.pak").size() + QFileInfo("pkgs/zeta.pak").size() +
                         QFileInfo("pkgs/中文 名.pak").size();
    // The whole list is compared, so the order of the lines counts too. In the first text %1
    // stands twice, and a single arg() fills both places.
    QCOMPARE(done.said,
             (QStringList{QStringLiteral("目录 (catalogue): catalogue.json，3 个 MOD 包，共 %1 MiB "
                                         "(3 packages, %1 MiB)")
                              .arg(double(bytes) / (1 << 20), 0, 'f', 1),
                          QStringLiteral("已写入 %1 个索引文件 (index files written beside the "
                                         "packages)")
                              .arg(prepared.indexes.size()),
                          "已签名 (signed): catalogue.json.minisig",
                          "上传时先传 .pak、.pak.chunks、.pak.fine，最后传 catalogue.json 和 "
                          "catalogue.json.minisig (upload the packages and their indexes first, "
                          "the catalogue last)"}));
}

// A package whose bytes changed under the same version is named, and still
// published; a new version, or bytes as they were, say nothing.
void TestPublish::publish_warns_of_new_bytes_under_an_old_version() {
    PackageFolder folder;
    const BuildOptions options{folder.dir.path("pkgs"), "http://h:1/down", {}, {}};
    const Publication first =
        publish_catalogue(prepare_catalogue(options), "catalogue.json", std::nullopt, false);
    QCOMPARE(first.error, QString());
    QCOMPARE(first.said.filter("⚠️"), QStringList());
    // Three cases in one publish: alpha gets new bytes under its old version 1.0, zeta new bytes
    // under a new version 3.1, and the third package stays as it was. One warning is expected, for
    // alpha.
    write_file("pkgs/alpha.pak", QByteArray(80000, 'n'));
    write_file("pkgs/zeta.pak", "zeta bytes, new");
    folder.sidecar(R"([{"file":"zeta.pak","id":"z","name":"最后","version":"3.1"},
                       {"file":"alpha.pak","id":"a","name":"Alpha","version":"1.0"},
                       {"file":"中文 名.pak","id":"c","name":"C","version":"2"}])");
    const Publication again =
        publish_catalogue(prepare_catalogue(options), "catalogue.json", std::nullopt, false);
    QCOMPARE(again.error, QString());
    QCOMPARE(
        again.said.filter("⚠️"),
        QStringList{
            "⚠️ alpha.pak 的内容变了，但版本号仍是 1.0 (its bytes changed, its "
            "version did not: older launchers keep the old file)"});
    // A warning does not hold the package back: the catalogue already names the hash of the new
    // bytes.
    QVERIFY(read_file("catalogue.json").contains(sha256_hex(QByteArray(80000, 'n')).toLatin1()));
}

// `body` is compared for answers below 300 only, so the empty bodies in the 404 and 416 rows say
// nothing about the error text sent.
void TestPublish::serve_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("if_range"); // "current": the file's own ETag
    QTest::newRow("get") << "GET"
                         << "/down/zeta.pak"
                         << "" << 200 << QByteArray("zeta bytes") << "";
    QTest::newRow("head") << "HEAD"
                          << "/down/zeta.pak"
                          << "" << 200 << QByteArray() << "";
    QTest::newRow("range") << "GET"
                           << "/down/zeta.pak"
                           << "bytes=5-" << 206 << QByteArray("bytes") << "";
    QTest::newRow("range under the current ETag")
        << "GET"
        << "/down/zeta.pak"
        << "bytes=5-" << 206 << QByteArray("bytes") << "current";
    QTest::newRow("range under an old ETag")
        << "GET"
        << "/down/zeta.pak"
        << "bytes=5-" << 200 << QByteArray("zeta bytes") << R"("a-1")";
    // Parts of a multipart answer, joined by "|".
    QTest::newRow("several ranges")
        << "GET"
        << "/down/zeta.pak"
        << "bytes=0-3,5-6,-2" << 206 << QByteArray("zeta|by|es") << "current";
    QTest::newRow("several ranges under an old ETag")
        << "GET"
        << "/down/zeta.pak"
        << "bytes=0-3,5-" << 200 << QByteArray("zeta bytes") << R"("a-1")";
    QTest::newRow("several ranges, one past the end")
        << "GET"
        << "/down/zeta.pak"
        << "bytes=0-3,100-" << 416 << QByteArray() << "";
    // As real servers answer them: no request makes an answer larger than the file.
    QTest::newRow("overlapping ranges merged")
        << "GET"
        << "/down/zeta.pak"
        << "bytes=0-3,2-5" << 206 << QByteArray("zeta b") << "";
    // 0-1 and 2-3 touch and become 0-3, "zeta"; 7-9 stays apart as "tes". The answer comes in the
    // order of the file, not in that of the request, which named 7-9 first.
    QTest::newRow("adjacent ranges merged")
        << "GET"
        << "/down/zeta.pak"
        << "bytes=7-9,0-1,2-3" << 206 << QByteArray("zeta|tes") << "";
    QTest::newRow("the same range 400 times: the file once")
        << "GET"
        << "/down/zeta.pak" << QStringList(400, "0-").join(',').prepend("bytes=") << 200
        << QByteArray("zeta bytes") << "";
    // Merged, these 201 copies would be the single byte at offset 1. The whole file under 200
    // shows that the number of ranges alone is enough for the header to be ignored.
    QTest::newRow("more ranges than the bound: the file once")
        << "GET"
        << "/down/zeta.pak" << QStringList(201, "1-1").join(',').prepend("bytes=") << 200
        << QByteArray("zeta bytes") << "";
    QTest::newRow("range past the end") << "GET"
                                        << "/down/zeta.pak"
                                        << "bytes=100-" << 416 << QByteArray() << "";
    QTest::newRow("encoded name") << "GET"
                                  << "/down/%E4%B8%AD%E6%96%87%20%E5%90%8D.pak"
                                  << "" << 200 << QByteArray("c") << "";
    QTest::newRow("missing file") << "GET"
                                  << "/down/nope.pak"
                                  << "" << 404 << QByteArray() << "";
    QTest::newRow("outside /down/") << "GET"
                                    << "/zeta.pak"
                                    << "" << 404 << QByteArray() << "";
    // The test writes a secret.txt beside the package folder, so the file these rows reach for
    // does exist, and 404 means that the path was refused, not that nothing was there.
    QTest::newRow("dot-dot") << "GET"
                             << "/down/../secret.txt"
                             << "" << 404 << QByteArray() << "";
    QTest::newRow("encoded dot-dot") << "GET"
                                     << "/down/..%2Fsecret.txt"
                                     << "" << 404 << QByteArray() << "";
    // %5C is a backslash, which separates folders on Windows, so it has to be refused like the
    // slash of the row before.
    QTest::newRow("encoded backslash") << "GET"
                                       << "/down/..%5Csecret.txt"
                                       << "" << 404 << QByteArray() << "";
    QTest::newRow("absolute path") << "GET"
                                   << "/down/%2Fetc%2Fpasswd"
                                   << "" << 404 << QByteArray() << "";
#ifndef Q_OS_WIN // there QFile::link makes a shortcut, an ordinary file
    // The name is an ordinary .pak inside the folder; only the target of the link lies outside, so
    // looking at the requested name is not enough to refuse it.
    QTest::newRow("link out") << "GET"
                              << "/down/link.pak"
                              << "" << 404 << QByteArray() << "";
    // A file the launcher would refuse to place; on Windows the name opens a device.
    QTest::newRow("device name") << "GET"
                                 << "/down/aux.pak"
                                 << "" << 404 << QByteArray() << "";
#endif
}

void TestPublish::serve() {
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, range);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, if_range);
    PackageFolder folder;
    write_file("secret.txt", "secret");
    QFile::link(folder.dir.path("secret.txt"), "pkgs/link.pak");
#ifndef Q_OS_WIN
    // Written so that the file exists: the 404 expected for aux.pak then comes from its name.
    write_file("pkgs/aux.pak", "a device's name");
#endif
    std::vector<std::string> log;
    std::mutex log_mutex;
    // Called on the server's threads, hence the mutex. The log and its mutex are declared before
    // the server so that they are still there for a line written while it shuts down.
    PackageServer server(folder.dir.path("pkgs"), [&](const std::string& line) {
        std::lock_guard lock(log_mutex);
        log.push_back(line);
    });
    QCOMPARE(server.bind("127.0.0.1", 0), QString());
    Running running(server);
    httplib::Client client("127.0.0.1", server.port());
    httplib::Headers headers;
    if (!range.isEmpty())
        headers.emplace("Range", range.toStdString());
    // The current ETag is known only to the server, so it is fetched first with a HEAD. That
    // request writes a log line of its own, which is waited for and cleared, because the end of
    // the test expects exactly one line.
    if (if_range == "current") {
        const auto head = client.Head(path.toStdString().c_str());
        QVERIFY(head && head->get_header_value("ETag").starts_with('"'));
        headers.emplace("If-Range", head->get_header_value("ETag"));
        // The server logs a request after answering it: wait for the line.
        QTRY_VERIFY([&] {
            std::lock_guard lock(log_mutex);
            return log.size() == 1;
        }());
        std::lock_guard lock(log_mutex);
        log.clear();
    } else if (!if_range.isEmpty()) {
        headers.emplace("If-Range", if_range.toStdString());
    }
    const auto result = method == "HEAD" ? client.Head(path.toStdString().c_str(), headers)
                                         : client.Get(path.toStdString().c_str(), headers);
    // After this the serving thread has been joined, so the log is read below without the mutex.
    running.stop();
    QVERIFY(result);
    QCOMPARE(result->status, status);
    QByteArray got = QByteArray::fromStdString(result->body);
    if (const auto boundary = byteranges::boundary(
            QByteArray::fromStdString(result->get_header_value("Content-Type")));
        boundary && result->status == 206) {
        QByteArray parts;
        // Takes a multipart body apart into its parts, joined by '|' as in the rows, so ranges
        // 0-3, 5-6 and the last two bytes read "zeta|by|es". The separator is added at the start
        // of a part and not per block of data, since one part may arrive in several blocks. Each
        // part has to give 10 as the size of the whole file.
        byteranges::Reader reader(
            *boundary,
            [&](qint64, qint64, qint64 total) {
                if (!parts.isEmpty())
                    parts += '|';
                return total == 10;
            },
            [&](qint64, const char* data, qint64 size) {
                parts.append(data, qsizetype(size));
                return true;
            });
        QVERIFY(reader.feed(got.constData(), got.size()) && reader.closed());
        got = parts;
    }
    if (status < 300)
        QCOMPARE(got, body);
    // A HEAD sends no body but must still announce the size that a GET would bring.
    if (method == "HEAD")
        QCOMPARE(result->get_header_value("Content-Length"), std::string("10"));
    QCOMPARE(int(log.size()), 1);
    QVERIFY(log[0].find(std::to_string(status)) != std::string::npos);
    // The owner reads names as written, not percent-encoded.
    QVERIFY2(QString::fromStdString(log[0]).startsWith(
                 method + ' ' + QUrl::fromPercentEncoding(path.toUtf8()) + ' '),
             log[0].c_str());
    // The bytes that went out: none for a HEAD.
    if (status == 200 || (status == 206 && !got.contains('|')))
        QVERIFY2(log[0].ends_with(" " + std::to_string(method == "HEAD" ? 0 : body.size())),
                 log[0].c_str());
}

void TestPublish::serve_refuses_busy_port() {
    PackageFolder folder;
    PackageServer first(folder.dir.path("pkgs"), [](const std::string&) {});
    // Binding alone takes the port, so the first server never has to run for the second to be
    // refused.
    QCOMPARE(first.bind("127.0.0.1", 0), QString());
    PackageServer second(folder.dir.path("pkgs"), [](const std::string&) {});
    const QString busy = second.bind("127.0.0.1", first.port());
    QVERIFY2(busy.contains("端口已被其他程序占用") && busy.contains("in use by another program"),
             qPrintable(busy));
    // bind() looks at the folder as well as the port, so a mistyped folder is reported before
    // anything is served.
    PackageServer missing(folder.dir.path("nothing"), [](const std::string&) {});
    QVERIFY(missing.bind("127.0.0.1", 0).contains("no such folder"));
}

// A player who stops half-way: the log says how much went out of how much.
void TestPublish::serve_logs_a_cut_transfer() {
    PackageFolder folder;
    // 4 << 20 is the 4194304 looked for in the log line. At the limit of 1 MiB/s below, the file
    // needs about four seconds, so it cannot be finished by the time the player leaves after 256
    // KiB.
    write_file("pkgs/big.pak", random_bytes(4 << 20, 5));
    std::vector<std::string> log;
    std::mutex log_mutex;
    PackageServer server(
        folder.dir.path("pkgs"),
        [&](const std::string& line) {
            std::lock_guard lock(log_mutex);
            log.push_back(line);
        },
        1 << 20); // 1 MiB/s: still under way when the player stops
    QCOMPARE(server.bind("127.0.0.1", 0), QString());
    Running running(server);
    httplib::Client client("127.0.0.1", server.port());
    size_t received = 0;
    client.Get("/down/big.pak", [&](const char*, size_t n) {
        received += n;
        // Returning false makes httplib give up the request, and its error is of no interest here:
        // what counts is what the server writes about it.
        return received < 256 * 1024; // then the connection goes
    });
    // The server notices the broken connection some time after the client has gone, so the test
    // waits for the line instead of stopping at once.
    QTRY_VERIFY([&] {
        std::lock_guard lock(log_mutex);
        return !log.empty();
    }());
    running.stop();
    QVERIFY2(log[0].find("(中断 / cut: ") != std::string::npos &&
                 log[0].find(" of 4194304 bytes)") != std::string::npos,
             log[0].c_str());
}

// A player whose line takes nothing for seconds (its turn on a full uplink) gets the
// whole package on the same connection, not a cut one.
void TestPublish::serve_waits_for_a_player_who_falls_behind() {
    PackageFolder folder;
    // Far more than the socket buffers at both ends are expected to hold, so the server is still
    // writing when the reader pauses and has to wait for it.
    const QByteArray package = random_bytes(16 << 20, 7);
    write_file("pkgs/big.pak", package);
    PackageServer server(folder.dir.path("pkgs"), [](const std::string&) {});
    QCOMPARE(server.bind("127.0.0.1", 0), QString());
    const Running running(server);
    httplib::Client client("127.0.0.1", server.port());
    // A small window, so that the server's writes wait while this one does not read.
    client.set_socket_options([](socket_t socket) {
        // 16 KiB. The option is set before the connection is made, so the small window holds from
        // the first byte.
        int size = 16 << 10;
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), sizeof size);
    });
    client.set_read_timeout(30);
    std::string body;
    const auto result = client.Get("/down/big.pak", [&](const char* data, size_t n) {
        // The body is empty only for the first block, so the pause happens once. Eight seconds is
        // longer than a server would wait that gave up a blocked write after, say, five; such a
        // server would cut the transfer here.
        if (body.empty())
            std::this_thread::sleep_for(std::chrono::seconds(8));
        body.append(data, n);
        return true;
    });
    QVERIFY2(result, httplib::to_string(result.error()).c_str());
    QCOMPARE(result->status, 200);
    // The lengths are compared first, so a cut transfer shows how far it got; the check after it
    // covers the bytes themselves.
    QCOMPARE(qsizetype(body.size()), package.size());
    QVERIFY(QByteArray::fromStdString(body) == package);
}

// 600 connections that send their request heads a byte a second, more than serve
// has threads: new players are served all the same, and each slow head is cut off
// at its deadline.
void TestPublish::serve_outlasts_slow_request_heads() {
#ifdef Q_OS_WIN
    QSKIP("POSIX sockets; the same code is served under Wine by the other rows");
#else
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Both ends of the 600 connections live in this process, which makes 1200 descriptors, and
    // 1400 leaves room for the rest. An ordinary process may raise its soft limit up to the hard
    // one, so this takes the hard limit but no more than 4096. The new limit stays in force for
    // the rest of the run.
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 1400)
        QSKIP("too few file descriptors for 600 connections at both ends");
    PackageFolder folder;
    const QByteArray package = random_bytes(1 << 20, 3);
    write_file("pkgs/big.pak", package);
    PackageServer server(folder.dir.path("pkgs"), [](const std::string&) {});
    QCOMPARE(server.bind("127.0.0.1", 0), QString());
    const Running running(server);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> slow;
    // Closes the sockets on every way out, including a failed check. Being declared after
    // `running`, it acts first, so the connections are gone before the server is stopped.
    const auto close_all = qScopeGuard([&] {
        for (int socket : slow)
            ::close(socket);
    });
    for (int i = 0; i < 600; ++i) {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(socket >= 0);
        // Stored before connect() is tried, so a socket whose connection fails is closed too.
        slow.push_back(socket);
        QVERIFY(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    }
    // The blank line that would end the head is missing. trickle() starts over after these 46
    // bytes, and the text then continues the X-Slow header, so even a long run never completes a
    // request.
    const std::string head = "GET /down/zeta.pak HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    const auto trickle = [&](size_t at) {
        // By the end the server has closed these connections. MSG_NOSIGNAL keeps a send on a
        // closed one from ending the process with SIGPIPE, MSG_DONTWAIT keeps one socket from
        // holding up the others, and the result is ignored because failures are expected.
        for (int socket : slow)
            ::send(socket, head.data() + at % head.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    QElapsedTimer clock;
    // Started once all the connections are made, so each has been open for at least as long as the
    // clock shows.
    clock.start();
    // Shared by both loops, so the second goes on with the byte after the last one sent: after
    // three rounds "GET" has gone out.
    size_t sent = 0;
    for (; sent < 3; ++sent, QTest::qWait(1000))
        trickle(sent);

    // New players, while every slow connection still has its head to finish.
    for (int player = 0; player < 3; ++player) {
        httplib::Client client("127.0.0.1", server.port());
        // Three seconds for connecting and for reading: if the slow connections held every thread,
        // the player would run into these limits and the request would fail.
        client.set_connection_timeout(3);
        client.set_read_timeout(3);
        const auto result = client.Get("/down/big.pak");
        QVERIFY2(result, httplib::to_string(result.error()).c_str());
        QCOMPARE(result->status, 200);
        QVERIFY(QByteArray::fromStdString(result->body) == package);
    }

    // Past the deadline of a head as a whole, each slow one has been closed.
    const qint64 deadline_ms = std::chrono::milliseconds(GatedServer::HEAD_DEADLINE).count() + 1500;
    // Goes on sending while it waits, so no connection falls silent. What closes them must then be
    // the limit on the head as a whole and not one on the pause between bytes.
    for (; clock.elapsed() < deadline_ms; ++sent, QTest::qWait(1000))
        trickle(sent);
    int closed = 0;
    for (int socket : slow) {
        char byte;
        pollfd fd{socket, POLLIN, 0};
        // poll() waits up to two seconds for something to happen on the socket. recv() then gives
        // 0 for an orderly close and -1 for a reset, and both count as closed. A socket that stays
        // quiet, or one with bytes to read, does not count.
        if (::poll(&fd, 1, 2000) == 1 && ::recv(socket, &byte, 1, MSG_DONTWAIT) <= 0)
            ++closed;
    }
    QCOMPARE(closed, 600);
#endif
}

void TestPublish::serve_says_what_may_be_cached_data() {
    QTest::addColumn<QString>("path"); // "{v}": the first 16 hex digits of zeta.pak's SHA-256
    QTest::addColumn<QString>("cache_control");
    // no-cache lets a cache keep a copy but makes it ask the server before each use. 31536000
    // seconds are 365 days, and immutable says that not even a reload needs to ask.
    const QString never = "no-cache", for_good = "public, max-age=31536000, immutable",
                  a_minute = "public, max-age=60";
    QTest::newRow("catalogue") << "/down/catalogue.json" << never;
    QTest::newRow("signature") << "/down/catalogue.json.minisig" << never;
    QTest::newRow("package under its version") << "/down/zeta.pak?v={v}" << for_good;
    QTest::newRow("its indexes under the package's") << "/down/zeta.pak.chunks?v={v}" << for_good;
    QTest::newRow("the fine index") << "/down/zeta.pak.fine?v={v}" << for_good;
    // A well-formed version that is not the hash of the file. The server must compare it with the
    // bytes and not trust that there is a "?v=", or a cache would keep these bytes for a year
    // under the wrong address.
    QTest::newRow("under another version") << "/down/zeta.pak?v=0123456789abcdef" << a_minute;
    QTest::newRow("the bare address") << "/down/zeta.pak" << a_minute;
}

// A cache on the way (a CDN that honours the origin) keeps a catalogue never, and
// an address that names its bytes for good.
void TestPublish::serve_says_what_may_be_cached() {
    QFETCH(QString, path);
    QFETCH(QString, cache_control);
    PackageFolder folder;
    // Called for the files it leaves behind: it writes zeta.pak.chunks and zeta.pak.fine, without
    // which the two index rows would get a 404.
    QCOMPARE(folder.build().error, QString());
    write_file("pkgs/catalogue.json", "{}");
    write_file("pkgs/catalogue.json.minisig", "signature");
    path.replace("{v}", sha256_hex("zeta bytes").left(16));
    PackageServer server(folder.dir.path("pkgs"), [](const std::string&) {});
    QCOMPARE(server.bind("127.0.0.1", 0), QString());
    Running running(server);
    httplib::Client client("127.0.0.1", server.port());
    // Asked by HEAD and by GET, since a cache may learn the rule from either; both answers must
    // carry the same header.
    const auto head = client.Head(path.toStdString().c_str());
    const auto get = client.Get(path.toStdString().c_str());
    running.stop();
    QVERIFY(head && get);
    QCOMPARE(get->status, 200);
    QCOMPARE(QString::fromStdString(head->get_header_value("Cache-Control")), cache_control);
    QCOMPARE(QString::fromStdString(get->get_header_value("Cache-Control")), cache_control);
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc file is included
// after it because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestPublish)
#include "test_publish.moc"
