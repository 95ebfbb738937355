#include "catalogue_builder.h"
#include "library/game_library.h"
#include "package_server.h"
#include "support/nginx.h"
#include "support/raw_server.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

// An owner's folder built with --swarm and served by `serve`, its log kept; a
// player's launcher pointed at its catalogue.
struct Swarmed {
    WorkingDir dir;
    QString pub = dir.path("pub");
    QString lib = make_library(dir.path("lib"));
    QByteArray pak = random_bytes(3'000'000, 11);
    std::mutex mutex;
    std::vector<std::string> log;
    PackageServer server{pub, [this](const std::string& line) {
                             const std::lock_guard lock(mutex);
                             log.push_back(line);
                         }};
    std::thread serving;
    std::unique_ptr<Window> w;
    std::vector<QString> bar_texts;

    Swarmed() {
        write_file(QDir(pub).filePath("m1.pak"), pak);
        write_file(QDir(pub).filePath(SIDECAR_FILE),
                   R"([{"file":"m1.pak","id":"m1","name":"模组一","version":"1"}])");
    }
    ~Swarmed() {
        w.reset();
        if (serving.joinable()) {
            server.stop();
            serving.join();
        }
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1/down").arg(server.port()); }
    // Serves the folder, built with its torrent; `edit` may change the catalogue.
    bool publish(const std::function<void(nlohmann::json&)>& edit = {}) {
        if (!server.bind("127.0.0.1", 0).isEmpty())
            return false;
        serving = std::thread([this] { server.run(); });
        BuildOptions options{pub, base(), {}, {}};
        options.swarm = true;
        const BuildResult built = build_catalogue(options);
        if (!built.error.isEmpty())
            return false;
        nlohmann::json document = nlohmann::json::parse(built.document);
        if (edit)
            edit(document);
        write_file(QDir(pub).filePath("catalogue.json"),
                   QByteArray::fromStdString(document.dump()));
        return true;
    }
    bool download(int first_bytes_ms = 5000) {
        TarrowConfig config = Window::test_config();
        config.version_check_url = base() + "/catalogue.json";
        config.install.swarm_timing.first_bytes_ms = first_bytes_ms;
        w = std::make_unique<Window>(config);
        watch_progress_bar(w->tarrow, bar_texts);
        if (!w->open_on(lib, "m1"))
            return false;
        w->tarrow.download_btn->click();
        return w->wait_idle(60000);
    }
    QByteArray installed() const {
        return read_file(QDir(game_library::mods_path(lib)).filePath("m1.pak"));
    }
    std::vector<std::string> lines() {
        const std::lock_guard lock(mutex);
        return log;
    }
    // Requests for the package itself: "200" a whole one, "206" the web seed's ranges.
    int package_answers(const char* status) {
        int count = 0;
        for (const std::string& line : lines())
            count += line.starts_with("GET /down/m1.pak?v=") &&
                     line.find(std::string(" ") + status + " ") != std::string::npos;
        return count;
    }
    bool announced() {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [](const std::string& line) {
            return line.starts_with("GET /down/announce (");
        });
    }
};

QProcess* aria2_seeder(const QString& torrent, const QString& folder) {
    auto* process = new QProcess;
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start("aria2c",
                   {"--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                    "--enable-peer-exchange=false",
                    QStringLiteral("--listen-port=%1").arg(free_port()), "--seed-ratio=0.0",
                    "--check-integrity=true", "--console-log-level=warn", "--summary-interval=0",
                    "-d", folder, torrent});
    return process;
}

} // namespace

class TestSwarmDownload : public QObject {
    Q_OBJECT
private slots:
    void init();
    void from_the_web_seed();
    void from_another_player();
    void not_the_signed_torrent_data();
    void not_the_signed_torrent();
    void a_swarm_that_never_starts();
};

void TestSwarmDownload::init() {
#ifdef Q_OS_WIN
    QSKIP("the launcher fetches through the swarm on Linux only, for now");
#endif
}

// No other player yet: the owner's host seeds, in ranges, and the package is exact.
void TestSwarmDownload::from_the_web_seed() {
    Swarmed s;
    QVERIFY(s.publish());
    QVERIFY(s.download());
    QVERIFY(s.installed() == s.pak);
    QVERIFY(s.w->dialogs.log.size() == 1 && s.w->dialogs.log[0].kind == "information");
    QVERIFY(std::none_of(s.bar_texts.begin(), s.bar_texts.end(),
                         [](const QString& text) { return text.contains(u"来自玩家"); }));
    QVERIFY(s.announced());
    QVERIFY(s.package_answers("206") > 0);
    QCOMPARE(s.package_answers("200"), 0);
}

// The owner's host no longer has the package; another player does. The launcher
// finds them through the tracker and takes the package from them, and says so.
void TestSwarmDownload::from_another_player() {
#ifdef Q_OS_WIN
    QSKIP("aria2c is a Linux program here");
#endif
    if (QStandardPaths::findExecutable("aria2c").isEmpty())
        QSKIP("aria2c is not installed (Debian package aria2)");
    Swarmed s;
    QVERIFY(s.publish());
    const QString torrent = s.dir.path("m1.pak.torrent");
    QVERIFY(QFile::copy(QDir(s.pub).filePath("m1.pak.torrent"), torrent));
    write_file(s.dir.path("seeder/m1.pak"), s.pak);
    QVERIFY(QFile::remove(QDir(s.pub).filePath("m1.pak")));
    std::unique_ptr<QProcess> seeder(aria2_seeder(torrent, s.dir.path("seeder")));
    const auto stop = qScopeGuard([&] {
        seeder->kill();
        seeder->waitForFinished(5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(s.announced(), 30000);

    QVERIFY(s.download(20000));
    QVERIFY(s.installed() == s.pak);
    QVERIFY2(std::any_of(s.bar_texts.begin(), s.bar_texts.end(),
                         [](const QString& text) { return text.contains(u"来自玩家 100%"); }),
             qPrintable(QStringList(s.bar_texts.begin(), s.bar_texts.end()).join(" | ")));
    QCOMPARE(s.package_answers("206") + s.package_answers("200"), 0);
}

void TestSwarmDownload::not_the_signed_torrent_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("another info-hash") << "info_hash";
    QTest::newRow("a torrent of another file") << "torrent";
}

// A torrent that the catalogue does not vouch for is never used: the package comes
// over HTTP, whole, as before.
void TestSwarmDownload::not_the_signed_torrent() {
    QFETCH(QString, change);
    Swarmed s;
    QVERIFY(s.publish([&](nlohmann::json& document) {
        auto& swarm = document["mods"][0]["swarm"];
        if (change == "info_hash")
            swarm["info_hash"] = std::string(40, 'a');
        else // a torrent whose address answers other bytes
            swarm["torrent"] = (s.base() + "/catalogue.json").toStdString();
    }));
    QVERIFY(s.download());
    QVERIFY(s.installed() == s.pak);
    QCOMPARE(s.package_answers("200"), 1);
    QCOMPARE(s.package_answers("206"), 0);
    QVERIFY(!s.announced());
}

// A torrent that never comes costs a second, then HTTP as before.
void TestSwarmDownload::a_swarm_that_never_starts() {
    Swarmed s;
    Unanswered silent;
    QVERIFY(s.publish([&](nlohmann::json& document) {
        document["mods"][0]["swarm"]["torrent"] = silent.url("/m1.pak.torrent").toStdString();
    }));
    QVERIFY(s.download(1000));
    QVERIFY(s.installed() == s.pak);
    QCOMPARE(s.package_answers("200"), 1);
    QVERIFY(
        read_file("tarrow.log").contains("swarm: m1.pak: over HTTP instead: 1 秒内没有收到数据"));
}

TARROW_TEST_MAIN(TestSwarmDownload)
#include "test_swarm_download.moc"
