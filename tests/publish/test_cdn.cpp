// Behind a CDN: nginx as a caching reverse proxy in front of the owner's host, as
// owners are told to set one up (a day's cache, its key the request's address, the
// player's cache headers ignored, the origin's own honoured). The owner publishes
// and republishes with the real publisher; players use the real window.
#include "catalogue_builder.h"
#include "cdn_check.h"
#include "package_server.h"
#include "signing.h"
#include "support/nginx.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include "library/game_library.h"

#include <QScopeGuard>
#include <QTest>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using Files = std::map<QString, QByteArray>;

// The owner's folder, host and cache.
struct Cdn {
    QTemporaryDir root;
    QString folder = QDir(root.path()).filePath("pub");
    QString key = QDir(root.path()).filePath("owner.key");
    int origin_port = free_port(), cache_port = free_port(), mirror_port = free_port();
    std::unique_ptr<PackageServer> serve;
    std::thread serving;
    std::unique_ptr<Nginx> origin, cache;
    std::mutex log_mutex;
    std::vector<std::string> serve_log; // "METHOD TARGET STATUS BODY-BYTES ..."
    Files published;

    // `origin`: "serve" or "nginx"; `rule`: the cache keeps no .json/.minisig;
    // `mirror`: packages come from a second cache, the first refusing them.
    // `cache_key`: the cache's, by default the request's whole address.
    bool start(const QString& kind, bool cached, bool rule, bool mirror,
               const QString& cache_key = "$scheme$proxy_host$request_uri") {
        QDir().mkpath(folder);
        if (!generate_key_files(key).isEmpty())
            return false;
        if (kind == "serve") {
            serve = std::make_unique<PackageServer>(folder, [this](const std::string& line) {
                const std::lock_guard lock(log_mutex);
                serve_log.push_back(line);
            });
            if (!serve->bind("127.0.0.1", origin_port).isEmpty())
                return false;
            serving = std::thread([this] { serve->run(); });
        } else {
            origin = std::make_unique<Nginx>(Nginx::static_server(folder, origin_port),
                                             std::vector{origin_port});
            if (!origin->listening())
                return false;
        }
        if (!cached)
            return true;
        const QString proxy = QStringLiteral("proxy_pass http://127.0.0.1:%1;").arg(origin_port);
        const QString caching =
            proxy + QStringLiteral(" proxy_cache cdn; proxy_cache_valid 200 206 1d; "
                                   "proxy_cache_key %1;")
                        .arg(cache_key);
        const auto server = [&](int port, bool refuses_packages) {
            return QStringLiteral("server { listen 127.0.0.1:%1; %2 %3 location /down/ { %4 } }\n")
                .arg(port)
                .arg(rule ? QStringLiteral("location ~ \\.(json|minisig)$ { %1 }").arg(proxy)
                          : QString())
                .arg(refuses_packages ? QStringLiteral("location ~ \\.pak$ { return 503; }")
                                      : QString())
                .arg(caching);
        };
        cache = std::make_unique<Nginx>(
            "proxy_cache_path %1/cache levels=1:2 keys_zone=cdn:4m inactive=1d "
            "use_temp_path=off;\n" +
                server(cache_port, mirror) + (mirror ? server(mirror_port, false) : QString()),
            mirror ? std::vector{cache_port, mirror_port} : std::vector{cache_port});
        return cache->listening();
    }
    ~Cdn() {
        if (serve) {
            serve->stop();
            serving.join();
        }
    }
    QString base(bool cached, int port = 0) const {
        return QStringLiteral("http://127.0.0.1:%1/down")
            .arg(port     ? port
                 : cached ? cache_port
                          : origin_port);
    }
    // Writes the packages and their entries, and publishes them signed.
    QString publish(const std::vector<std::tuple<QString, QString, QByteArray>>& mods, bool cached,
                    bool mirror) {
        QStringList entries;
        for (const auto& [file, version, bytes] : mods) {
            write_file(QDir(folder).filePath(file), bytes);
            published[file] = bytes;
            entries << QStringLiteral(R"({"file":"%1","id":"%2","name":"%2","version":"%3"})")
                           .arg(file, QFileInfo(file).baseName(), version);
        }
        write_file(QDir(folder).filePath(SIDECAR_FILE), "[" + entries.join(',').toUtf8() + "]");
        BuildOptions options{folder, base(cached), {}, {}};
        if (mirror)
            options.mirrors = {base(cached, mirror_port)};
        const BuildResult built = prepare_catalogue(options);
        if (!built.error.isEmpty())
            return built.error;
        return publish_catalogue(built, QDir(folder).filePath("catalogue.json"), key, false).error;
    }
    TarrowConfig config(bool cached) const {
        TarrowConfig config = Window::test_config();
        config.version_check_url = base(cached) + "/catalogue.json";
        config.catalogue_key = QString::fromLatin1(read_file(key + ".pub").split('\n')[1]);
        return config;
    }
    // Body bytes the cache (or the origin) sent to players for packages and indexes.
    qint64 package_bytes() {
        std::vector<std::string> lines;
        if (cache || origin) {
            lines = (cache ? cache : origin)->log();
        } else {
            const std::lock_guard lock(log_mutex);
            lines = serve_log;
        }
        qint64 bytes = 0;
        for (const std::string& line : lines) {
            char method[8], target[512];
            int status = 0;
            long long body = 0;
            if (std::sscanf(line.c_str(), "%7s %511s %d %lld", method, target, &status, &body) ==
                    4 &&
                std::strstr(target, ".pak"))
                bytes += body;
        }
        return bytes;
    }
};

// A player: a working folder of the launcher's own and a game library.
struct Player {
    QTemporaryDir dir;
    QString lib = make_library(QDir(dir.path()).filePath("lib"));
    std::unique_ptr<Window> w;
    Window& open(const TarrowConfig& config) {
        w.reset();
        QDir::setCurrent(dir.path());
        w = std::make_unique<Window>(config);
        w->tarrow.steam_path.set(lib);
        w->wait_checks(1);
        return *w;
    }
    bool sync() {
        w->tarrow.sync_all_mods();
        return w->wait_idle(60000);
    }
    Files mods() const { return files_below(game_library::mods_path(lib)); }
};

// 40 small changes spread over the package.
QByteArray changed_in_places(QByteArray bytes) {
    for (int i = 0; i < 40; ++i)
        bytes[qsizetype(i) * (bytes.size() / 40) + 17] ^= 0x5a;
    return bytes;
}

} // namespace

class TestCdn : public QObject {
    Q_OBJECT
private slots:
    void republish_reaches_every_player_data();
    void republish_reaches_every_player();
    void check_names_what_is_stale_data();
    void check_names_what_is_stale();
};

void TestCdn::republish_reaches_every_player_data() {
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("cached");
    QTest::addColumn<bool>("rule"); // the rule owners are told: no cache for .json/.minisig
    QTest::addColumn<bool>("mirror");
    QTest::newRow("serve, cached") << "serve" << true << false << false;
    QTest::newRow("static nginx, cached") << "nginx" << true << false << false;
    QTest::newRow("serve, cached, the rule") << "serve" << true << true << false;
    QTest::newRow("static nginx, cached, the rule") << "nginx" << true << true << false;
    QTest::newRow("static nginx, cached, from a mirror") << "nginx" << true << false << true;
    QTest::newRow("serve, direct") << "serve" << false << false << false;
}

// The owner republishes one package under new bytes, another with 40 small changes,
// and adds a mod: a restarted launcher lists it, its sync and a new player's place
// every package exact, and an open window's sync gets a package republished since.
void TestCdn::republish_reaches_every_player() {
    QFETCH(QString, origin);
    QFETCH(bool, cached);
    QFETCH(bool, rule);
    QFETCH(bool, mirror);
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program here");
#endif
    if (!Nginx::installed())
        QSKIP("nginx is not installed (Debian package nginx-light)");
    const QString previous = QDir::currentPath();
    const auto back = qScopeGuard([&] { QDir::setCurrent(previous); });
    Cdn cdn;
    QVERIFY(cdn.start(origin, cached, rule, mirror));
    const QByteArray pak = random_bytes(3 << 20, 7);
    QCOMPARE(cdn.publish({{"p1.pak", "1", random_bytes(200'000, 1)},
                          {"p2.pak", "1", pak},
                          {"p3.pak", "1", random_bytes(150'000, 3)}},
                         cached, mirror),
             QString());
    Player a;
    a.open(cdn.config(cached));
    QVERIFY(a.sync());
    QCOMPARE(a.w->dialogs.log.at(0).text, QString("同步完成：已安装/更新 3 个MOD。"));
    QCOMPARE(a.mods(), cdn.published);

    std::vector<std::tuple<QString, QString, QByteArray>> republished{
        {"p1.pak", "2", random_bytes(200'000, 11)},
        {"p2.pak", "2", changed_in_places(pak)},
        {"p3.pak", "1", random_bytes(150'000, 3)},
        {"p4.pak", "1", random_bytes(100'000, 4)}};
    QCOMPARE(cdn.publish(republished, cached, mirror), QString());
    const qint64 before = cdn.package_bytes();
    Window& restarted = a.open(cdn.config(cached));
    QCOMPARE(restarted.rows(), (std::vector<QStringList>{{"p1", "2", "1", "更新可用"},
                                                         {"p2", "2", "1", "更新可用"},
                                                         {"p3", "1", "1", "最新"},
                                                         {"p4", "1", "未安装", "更新可用"}}));
    QVERIFY(a.sync());
    QCOMPARE(restarted.dialogs.log.at(0).text, QString("同步完成：已安装/更新 3 个MOD。"));
    QCOMPARE(a.mods(), cdn.published);
    qInfo("the republish moved %lld bytes of packages and indexes to the player",
          cdn.package_bytes() - before);

    Player b;
    b.open(cdn.config(cached));
    QVERIFY(b.sync());
    QCOMPARE(b.w->dialogs.log.at(0).text, QString("同步完成：已安装/更新 4 个MOD。"));
    QCOMPARE(b.mods(), cdn.published);

    // A's window stays open while the owner republishes once more.
    QDir::setCurrent(a.dir.path());
    a.w->dialogs.log.clear();
    republished[2] = {"p3.pak", "2", random_bytes(150'000, 33)};
    QCOMPARE(cdn.publish(republished, cached, mirror), QString());
    QVERIFY(a.sync());
    QCOMPARE(a.w->dialogs.log.at(0).text, QString("同步完成：已安装/更新 1 个MOD。"));
    QCOMPARE(a.mods(), cdn.published);
}

void TestCdn::check_names_what_is_stale_data() {
    QTest::addColumn<QString>("key");       // the cache's
    QTest::addColumn<QStringList>("found"); // after the republish
    QTest::newRow("the whole address") << "$scheme$proxy_host$request_uri"
                                       << QStringList{"❌ CDN 缓存了旧的 catalogue.json",
                                                      "❌ CDN 缓存了旧的 catalogue.json.minisig"};
    // A CDN told to drop query strings from its key: "?v=" cannot help there.
    QTest::newRow("the path only") << "$scheme$proxy_host$uri"
                                   << QStringList{"❌ CDN 的缓存键不含查询串，启动器会拿到旧的 "
                                                  "catalogue.json",
                                                  "❌ CDN 的缓存键不含查询串，启动器会拿到旧的 "
                                                  "catalogue.json.minisig",
                                                  "❌ p1.pak: CDN 上的分块索引与目录不符"};
}

// `tarrow-publish check` through the CDN: all well after a publish, then what
// players would get wrong after a republish.
void TestCdn::check_names_what_is_stale() {
    QFETCH(QString, key);
    QFETCH(QStringList, found);
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program here");
#endif
    if (!Nginx::installed())
        QSKIP("nginx is not installed (Debian package nginx-light)");
    Cdn cdn;
    QVERIFY(cdn.start("nginx", true, false, false, key));
    const QByteArray pak = random_bytes(1 << 20, 7);
    QCOMPARE(
        cdn.publish({{"p1.pak", "1", random_bytes(200'000, 1)}, {"p2.pak", "1", pak}}, true, false),
        QString());
    const QUrl catalogue(cdn.base(true) + "/catalogue.json"),
        origin(cdn.base(false) + "/catalogue.json");
    CdnReport report = check_cdn(catalogue, origin, 10000);
    QCOMPARE(report.lines, QStringList{"✅ 目录与 2 个 MOD 包均与源站一致 (the catalogue and 2 "
                                       "packages are as the origin has them)"});
    QCOMPARE(report.problems, 0);

    QCOMPARE(cdn.publish({{"p1.pak", "2", random_bytes(200'000, 11)}, {"p2.pak", "1", pak}}, true,
                         false),
             QString());
    report = check_cdn(catalogue, origin, 10000);
    QCOMPARE(report.problems, int(found.size()));
    QCOMPARE(report.lines.size(), found.size());
    for (qsizetype i = 0; i < found.size(); ++i)
        QVERIFY2(report.lines[i].startsWith(found[i]), qPrintable(report.lines[i]));
}

TARROW_TEST_MAIN(TestCdn)
#include "test_cdn.moc"
