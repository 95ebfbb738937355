// What Tarrow placed: the sync's quick check, stale packages, a removal that takes
// only its own file, and a cancel during the check of installed packages; through
// the real window against a real local server.
#include "catalogue/mod_records.h"
#include "library/game_library.h"
#include "support/catalogue_builder.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QCryptographicHash>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace {

std::filesystem::path fs_path(const QString& path) {
    return std::filesystem::path(reinterpret_cast<const char16_t*>(path.utf16()),
                                 reinterpret_cast<const char16_t*>(path.utf16() + path.size()));
}

// One window for the whole case, as a player keeps it open between syncs.
struct Placed {
    WorkingDir dir;
    TestServer server;
    QString lib = make_library(dir.path("lib"));
    QDir mods{game_library::mods_path(lib)};
    QDir store{game_library::store_path(lib)};
    std::unique_ptr<Window> w;
    std::vector<QString> bar_texts;

    struct Mod {
        QString id, file;
        QByteArray bytes;
        bool hashes = true;
        QString version = "2";
    };
    // The catalogue of these mods, their packages served.
    void publish(const std::vector<Mod>& list) {
        server.route("/catalogue.json", catalogue(list).toStdString());
        for (const Mod& mod : list)
            server.route("/down/" + mod.file.toStdString(), mod.bytes.toStdString());
    }
    QByteArray catalogue(const std::vector<Mod>& list) const {
        std::vector<CatalogueMod> mods;
        for (const Mod& mod : list) {
            mods.push_back({mod.id, "模组" + mod.id, mod.version,
                            server.url("/down/" + mod.file.toStdString())});
            if (mod.hashes)
                mods.back().checked(mod.bytes);
        }
        return QByteArray::fromStdString(catalogue_json(mods));
    }
    bool open() {
        w = std::make_unique<Window>(server);
        w->tarrow.steam_path.set(lib);
        if (!w->wait_checks(1))
            return false;
        watch_progress_bar(w->tarrow, bar_texts);
        return true;
    }
    // A check first, so that the sync works from the catalogue as it now stands.
    bool sync(bool full = false) {
        const int checks = w->checks_done;
        w->tarrow.check_cloud_config_async();
        if (!w->wait_checks(checks + 1))
            return false;
        bar_texts.clear();
        w->dialogs.log.clear();
        if (full)
            w->tarrow.full_check_mods();
        else
            w->tarrow.sync_all_mods();
        return w->wait_idle(60000);
    }
    // Whether the sync read installed packages to check them: the bar counts them
    // without the caption that a transfer has.
    bool checked_any() const {
        return std::any_of(bar_texts.begin(), bar_texts.end(),
                           [](const QString& text) { return !text.contains("已完成"); });
    }
    QString path(const QString& file) const { return mods.filePath(file); }
};

} // namespace

class TestPlaced : public QObject {
    Q_OBJECT
private slots:
    void quick_check_data();
    void quick_check();
    void stale_packages_data();
    void stale_packages();
    void stale_packages_kept_data();
    void stale_packages_kept();
    void rename_by_letter_case();
    void sync_reads_the_catalogue_first();
    void sync_stops_when_the_catalogue_cannot_be_read();
    void republished_under_the_same_version();
    void package_republished_after_the_catalogue_was_read_data();
    void package_republished_after_the_catalogue_was_read();
    void records_name_only_packages_in_place();
    void changed_package_needs_repair_data();
    void changed_package_needs_repair();
    void rows_in_line_as_each_is_placed();
    void nothing_cleaned_after_a_failed_check();
    void removal_of_a_shared_file_name();
    void removal_of_a_file_placed_for_another_mod();
    void cancel_during_the_check();
};

void TestPlaced::quick_check_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("read");    // by the second sync
    QTest::addColumn<bool>("fetched"); // again by the second sync
    QTest::addColumn<bool>("full_fetches");
    QTest::newRow("unchanged") << "" << false << false << false;
    QTest::newRow("same size, new modification time") << "touched" << true << false << false;
    QTest::newRow("truncated") << "truncated" << false << true << false;
    QTest::newRow("one byte changed, old time put back") << "altered" << false << false << true;
    QTest::newRow("record missing") << "no record" << true << false << false;
    QTest::newRow("record damaged") << "damaged record" << true << false << false;
    QTest::newRow("record of another program") << "foreign record" << true << false << false;
    QTest::newRow("catalogue's hash changed") << "republished" << true << true << false;
}

// The first sync installs; the change; the second sync reads (or not) and fetches
// (or not); a third sync reads nothing; then the full check reads everything.
void TestPlaced::quick_check() {
    QFETCH(QString, change);
    QFETCH(bool, read);
    QFETCH(bool, fetched);
    QFETCH(bool, full_fetches);
    Placed p;
    const QByteArray bytes = random_bytes(200 * 1024, 1);
    p.publish({{"a", "a.pak", bytes}, {"b", "b.pak", random_bytes(100 * 1024, 2)}});
    QVERIFY(p.open());
    QVERIFY(p.sync());
    QCOMPARE(read_file(p.path("a.pak")), bytes);
    QVERIFY(QFileInfo::exists(Tarrow::PLACED_FILE));

    const QString a = p.path("a.pak");
    const auto time = std::filesystem::last_write_time(fs_path(a));
    if (change == "touched") {
        std::filesystem::last_write_time(fs_path(a), time - std::chrono::seconds(90));
    } else if (change == "truncated") {
        write_file(a, bytes.left(1000));
    } else if (change == "altered") {
        QByteArray altered = bytes;
        altered[5000] = char(altered[5000] ^ 1);
        write_file(a, altered);
        std::filesystem::last_write_time(fs_path(a), time);
    } else if (change == "no record") {
        QFile::remove(Tarrow::PLACED_FILE);
    } else if (change == "damaged record") {
        write_file(Tarrow::PLACED_FILE, read_file(Tarrow::PLACED_FILE).left(40));
    } else if (change == "foreign record") {
        write_file(Tarrow::PLACED_FILE, R"({"packages":[]})");
    } else if (change == "republished") {
        QByteArray republished = bytes;
        republished[7] = 'x';
        p.publish({{"a", "a.pak", republished}, {"b", "b.pak", random_bytes(100 * 1024, 2)}});
    }
    if (change.endsWith("record"))
        p.w->tarrow.placed_packages.load(); // as at the next start

    const int hits = p.server.hits("/down/a.pak");
    QVERIFY(p.sync());
    QCOMPARE(p.checked_any(), read);
    QCOMPARE(p.server.hits("/down/a.pak") > hits, fetched);
    QCOMPARE(p.w->dialogs.log.size(), size_t(1));
    if (!fetched)
        QCOMPARE(p.w->dialogs.log[0].text,
                 QString("🟢 所有 MOD 已是最新且文件完好。"));

    // Whatever the second sync found is known now: the third reads nothing.
    QVERIFY(p.sync());
    QVERIFY(!p.checked_any());

    // The full check reads every package and mends what the quick check trusted.
    const int before_full = p.server.hits("/down/a.pak");
    QVERIFY(p.sync(true));
    QVERIFY(p.checked_any());
    QCOMPARE(p.server.hits("/down/a.pak") > before_full, full_fetches);
    if (change != "republished")
        QCOMPARE(read_file(a), bytes);
}

void TestPlaced::stale_packages_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("answer");
    QTest::newRow("renamed, deleted on yes") << "renamed" << true;
    QTest::newRow("renamed, kept on no") << "renamed" << false;
    QTest::newRow("dropped, deleted on yes") << "dropped" << true;
}

void TestPlaced::stale_packages() {
    QFETCH(QString, change);
    QFETCH(bool, answer);
    Placed p;
    const QByteArray v20 = random_bytes(50000, 3), v21 = random_bytes(50000, 4);
    const Placed::Mod weapons{"weapons", "weapons.pak", random_bytes(30000, 5)};
    p.publish({{"vehicles", "vehicles-2.0.pak", v20}, weapons});
    write_file(p.path("own.pak"), "the player's own mod"); // never Tarrow's to touch
    QVERIFY(p.open());
    QVERIFY(p.sync());
    QCOMPARE(p.w->dialogs.log.size(), size_t(1)); // nothing stale: no question

    const QString stale = change == "renamed" ? "vehicles-2.0.pak" : "weapons.pak";
    if (change == "renamed")
        p.publish({{"vehicles", "vehicles-2.1.pak", v21}, weapons});
    else
        p.publish({{"vehicles", "vehicles-2.0.pak", v20}});
    p.w->dialogs.answers = {answer};
    QVERIFY(p.sync());
    const auto& log = p.w->dialogs.log;
    QCOMPARE(log.size(), size_t(2));
    QCOMPARE(log[1].kind, QString("question"));
    QCOMPARE(log[1].title, QString("清理旧文件"));
    QVERIFY2(log[1].text.contains("1 个") && log[1].text.contains("KiB"), qPrintable(log[1].text));
    QCOMPARE(log[1].details, stale);
    QCOMPARE(QFileInfo::exists(p.path(stale)), !answer);
    QCOMPARE(read_file(p.path("own.pak")), QByteArray("the player's own mod"));
    if (change == "renamed")
        QCOMPARE(read_file(p.path("vehicles-2.1.pak")), v21);
    else // the mod left the catalogue: its record goes with its file
        QCOMPARE(recorded_version("weapons"), answer ? QString("未安装") : QString("2"));

    // Not asked again under the same catalogue, whatever the answer was.
    QVERIFY(p.sync());
    QCOMPARE(p.w->dialogs.log.size(), size_t(1));
    QCOMPARE(QFileInfo::exists(p.path(stale)), !answer);
}

// Packages Tarrow once placed that are no longer its own, or whose replacement is
// not in place: the catalogue no longer names them, yet no question comes and
// they stay as they are.
void TestPlaced::stale_packages_kept_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("replaced by hand") << "by hand";
    QTest::newRow("same size, other bytes, new time") << "same size";
    QTest::newRow("another library of the player's") << "other library";
    QTest::newRow("catalogue without mods") << "no mods";
    QTest::newRow("replacement not found") << "replacement 404";
}

void TestPlaced::stale_packages_kept() {
    QFETCH(QString, change);
    Placed p;
    const QByteArray v20 = random_bytes(50000, 3), v21 = random_bytes(50000, 4);
    const Placed::Mod weapons{"weapons", "weapons.pak", random_bytes(30000, 5)};
    p.publish({{"vehicles", "vehicles-2.0.pak", v20}, weapons});
    QVERIFY(p.open());
    QVERIFY(p.sync());

    QString old_path = p.path("vehicles-2.0.pak");
    QByteArray kept = v20;
    if (change == "by hand") {
        kept = "the player's own vehicles";
    } else if (change == "same size") {
        kept = random_bytes(v20.size(), 9);
    } else if (change == "other library") {
        // The same name in another library, which this launcher never placed there.
        const QString other = make_library(p.dir.path("lib2"));
        old_path = QDir(game_library::mods_path(other)).filePath("vehicles-2.0.pak");
        kept = "the player's own vehicles in another library";
        p.w->tarrow.steam_path.set(other);
    }
    if (kept != v20) {
        write_file(old_path, kept);
        // A time of its own, which a file system of coarse times may not give at once.
        std::filesystem::last_write_time(fs_path(old_path),
                                         std::filesystem::file_time_type::clock::now() -
                                             std::chrono::seconds(90));
    }
    if (change == "no mods") {
        p.server.route("/catalogue.json", R"({"message":"maintenance"})");
    } else {
        p.publish({{"vehicles", "vehicles-2.1.pak", v21}, weapons});
        if (change == "replacement 404") {
            TestServer::Reply missing;
            missing.status = 404;
            p.server.route("/down/vehicles-2.1.pak", missing);
        }
    }
    p.w->dialogs.answers = {true, true};
    QVERIFY(p.sync());

    for (const Dialog& dialog : p.w->dialogs.log)
        QVERIFY2(dialog.kind != "question", qPrintable(dialog.text));
    QCOMPARE(read_file(old_path), kept);
    QCOMPARE(read_file(p.path("weapons.pak")), weapons.bytes);
    if (kept != v20) // no longer Tarrow's: its record went, not the file
        QVERIFY(!p.w->tarrow.placed_packages.find(QFileInfo(old_path).path(), "vehicles-2.0.pak"));
}

// The owner renames a package by letter case only: on a disk that tells case apart,
// the old spelling goes with the placement, and nothing is asked.
void TestPlaced::rename_by_letter_case() {
    Placed p;
    const QByteArray v1 = random_bytes(40000, 10), v2 = random_bytes(40000, 11);
    p.publish({{"weapons", "Weapons.pak", v1}});
    QVERIFY(p.open());
    QVERIFY(p.sync());
    p.publish({{"weapons", "weapons.pak", v2}});
    p.w->dialogs.answers = {true};
    QVERIFY(p.sync());
    const QStringList files = p.mods.entryList(QDir::Files);
#ifdef Q_OS_WIN
    // One file under either spelling: Wine keeps the old one on its case-sensitive disk.
    QCOMPARE(files.size(), 1);
    QCOMPARE(files[0].toCaseFolded(), QString("weapons.pak"));
#else
    QCOMPARE(files, QStringList{"weapons.pak"});
#endif
    QCOMPARE(read_file(p.path("weapons.pak")), v2);
    QCOMPARE(p.w->dialogs.log.size(), size_t(1));
    QCOMPARE(p.w->dialogs.log[0].title, QString("成功"));
}

// A launcher left open: the owner republishes, and the next sync works from the
// catalogue as it is now, at the cost of one request for it.
void TestPlaced::sync_reads_the_catalogue_first() {
    Placed p;
    p.publish({{"a", "a.pak", random_bytes(30000, 12)}});
    QVERIFY(p.open());
    QVERIFY(p.sync());
    const QByteArray v3 = random_bytes(30000, 13);
    p.publish({{"a", "a.pak", v3, true, "3"}});
    const int asked = p.server.hits("/catalogue.json");
    p.w->dialogs.log.clear();
    p.w->tarrow.sync_all_mods(); // no check since the owner published
    QVERIFY(p.w->wait_idle());
    QCOMPARE(p.w->dialogs.log.at(0).text, QString("同步完成：已安装/更新 1 个MOD。"));
    QCOMPARE(read_file(p.path("a.pak")), v3);
    QCOMPARE(recorded_version("a"), QString("3"));
    // The sync's own request, and the check that follows every job.
    QCOMPARE(p.server.hits("/catalogue.json"), asked + 2);
}

void TestPlaced::sync_stops_when_the_catalogue_cannot_be_read() {
    Placed p;
    p.publish({{"a", "a.pak", random_bytes(30000, 14)}});
    QVERIFY(p.open());
    TestServer::Reply broken;
    broken.status = 500;
    p.server.route("/catalogue.json", broken);
    p.w->tarrow.sync_all_mods();
    QVERIFY(p.w->wait_idle());
    QCOMPARE(p.w->dialogs.log.size(), size_t(1));
    QCOMPARE(p.w->dialogs.log[0].text, QString("无法读取服务器目录，未同步任何MOD。"));
    QCOMPARE(p.server.hits("/down/a.pak"), 0);
    QVERIFY(p.w->saw_status("❌ 无法连接到服务器，MOD信息获取失败。"));
    QVERIFY(!p.w->tarrow.is_busy.get());
}

void TestPlaced::package_republished_after_the_catalogue_was_read_data() {
    QTest::addColumn<bool>("catalogue_follows"); // when it is read again
    QTest::newRow("the catalogue follows") << true;
    // A CDN that has not taken the republished catalogue yet.
    QTest::newRow("the catalogue stays old") << false;
}

// The owner uploads a new package before the catalogue that names it: the bytes
// that come match the catalogue read a moment later, and are installed. While the
// catalogue still names the old bytes, the player is told why, and nothing is placed.
void TestPlaced::package_republished_after_the_catalogue_was_read() {
    QFETCH(bool, catalogue_follows);
    Placed p;
    const Placed::Mod old{"a", "a.pak", random_bytes(30000, 15)};
    const Placed::Mod next{"a", "a.pak", random_bytes(30000, 16), true, "3"};
    p.publish({old});
    TestServer::Reply catalogue;
    catalogue.body = p.catalogue({old}).toStdString();
    if (catalogue_follows) {
        catalogue.faults = 2; // the window's check and the sync's read see the old one
        catalogue.then = std::make_shared<TestServer::Reply>();
        catalogue.then->body = p.catalogue({next}).toStdString();
    }
    p.server.route("/catalogue.json", catalogue);
    p.server.route("/down/a.pak", next.bytes.toStdString());
    QVERIFY(p.open());
    p.w->tarrow.sync_all_mods();
    QVERIFY(p.w->wait_idle());
    if (catalogue_follows) {
        QCOMPARE(p.w->dialogs.log.at(0).text, QString("同步完成：已安装/更新 1 个MOD。"));
        QCOMPARE(read_file(p.path("a.pak")), next.bytes);
        QCOMPARE(recorded_version("a"), QString("3"));
        return;
    }
    QCOMPARE(p.w->dialogs.log.at(0).text, QString("同步完成：成功 0 个，失败 1 个。"));
    QVERIFY2(p.w->dialogs.log.at(0).details.contains(
                 "服务器上的 a.pak 与目录不符（CDN 可能尚未刷新），请稍后重试"),
             qPrintable(p.w->dialogs.log.at(0).details));
    QVERIFY(!QFileInfo::exists(p.path("a.pak")));
    // The window's check, the sync's read, the one read again, the check after it.
    QCOMPARE(p.server.hits("/catalogue.json"), 4);
}

// The owner copies new bytes over a package and builds again without touching its
// version: the row offers the update, the start asks for a sync, and the sync brings
// the new bytes. The installed version stays the record's.
void TestPlaced::republished_under_the_same_version() {
    Placed p;
    const Placed::Mod first{"a", "a.pak", random_bytes(40000, 21)};
    p.publish({first});
    QVERIFY(p.open());
    QVERIFY(p.sync());
    QCOMPARE(read_file(p.path("a.pak")), first.bytes);
    const Placed::Mod again{"a", "a.pak", random_bytes(40000, 22)}; // version "2" still
    p.publish({again});
    p.w = nullptr;
    game_library::save_settings(Tarrow::SETTINGS_FILE, p.lib); // as the player's starts
    QVERIFY(p.open());
    QCOMPARE(p.w->rows(), (std::vector<QStringList>{{"模组a", "2", "2", "更新可用"}}));
    p.w->dialogs.answers = {false};
    p.w->tarrow.launch_game();
    QCOMPARE(p.w->dialogs.log.at(0).text, QString("有 1 个 MOD 需要更新，是否先同步再启动游戏？"));
    QVERIFY(p.sync());
    QCOMPARE(p.w->dialogs.log.at(0).text, QString("同步完成：已安装/更新 1 个MOD。"));
    QCOMPARE(read_file(p.path("a.pak")), again.bytes);
    QCOMPARE(p.w->rows(), (std::vector<QStringList>{{"模组a", "2", "2", "最新"}}));
}

// While a sync of many packages runs, what its records name is on disk. A kill at
// any moment leaves the disk as seen then: the next sync records the packages that
// are in place without fetching them, and fetches the rest.
void TestPlaced::records_name_only_packages_in_place() {
    Placed p;
    std::vector<Placed::Mod> list;
    for (int i = 0; i < 200; ++i)
        list.push_back({QStringLiteral("m%1").arg(i), QStringLiteral("m%1.pak").arg(i),
                        random_bytes(4096, quint32(100 + i))});
    p.publish(list);
    for (const Placed::Mod& mod : list) { // slowly enough to be seen half-way
        TestServer::Reply paced;
        paced.body = mod.bytes.toStdString();
        paced.pace_ms = 15;
        p.server.route("/down/" + mod.file.toStdString(), paced);
    }
    QVERIFY(p.open());
    // The disk as a kill would leave it: the records first, then the folders.
    struct Seen {
        QByteArray records, placed, store_index;
        QStringList files, objects;
    };
    std::optional<Seen> half_way;
    QStringList wrong;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        Seen seen{read_file(Tarrow::MOD_VERSION_FILE), read_file(Tarrow::PLACED_FILE),
                  read_file(p.store.filePath(ModStore::INDEX_FILE)), p.mods.entryList(QDir::Files),
                  QDir(p.store.filePath("objects")).entryList(QDir::Files)};
        const auto records = nlohmann::json::parse(seen.records.toStdString(), nullptr, false);
        if (!records.is_object())
            return;
        for (const auto& [id, record] : records.items())
            if (!seen.files.contains(QString::fromStdString(id) + ".pak"))
                wrong << QString::fromStdString(id);
        if (!half_way && records.size() > 20 && records.size() < 150)
            half_way = seen;
    });
    look.start(5);
    p.w->tarrow.sync_all_mods();
    QVERIFY(p.w->wait_idle(60000));
    look.stop();
    QCOMPARE(wrong, QStringList());
    QCOMPARE(p.w->dialogs.log.at(0).text, QString("同步完成：已安装/更新 200 个MOD。"));
    QVERIFY(half_way);

    // The next start on the disk as it was half-way.
    p.w.reset();
    write_file(Tarrow::MOD_VERSION_FILE, half_way->records);
    write_file(Tarrow::PLACED_FILE, half_way->placed);
    for (const QString& file : p.mods.entryList(QDir::Files))
        if (!half_way->files.contains(file))
            QFile::remove(p.path(file));
    write_file(p.store.filePath(ModStore::INDEX_FILE), half_way->store_index);
    const QDir objects(p.store.filePath("objects"));
    for (const QString& file : objects.entryList(QDir::Files))
        if (!half_way->objects.contains(file))
            QFile::remove(objects.filePath(file));
    QVERIFY(p.open());
    p.w->tarrow.sync_all_mods();
    QVERIFY(p.w->wait_idle(60000));
    // A package being placed stood under its staged name: it is not in place.
    const int missing = int(std::count_if(list.begin(), list.end(), [&](const Placed::Mod& mod) {
        return !half_way->files.contains(mod.file);
    }));
    QCOMPARE(p.w->dialogs.log.at(0).text,
             QStringLiteral("同步完成：已安装/更新 %1 个MOD。").arg(missing));
    for (const Placed::Mod& mod : list) {
        QCOMPARE(recorded_version(mod.id), QString("2"));
        const bool was_there = half_way->files.contains(mod.file);
        QCOMPARE(p.server.hits("/down/" + mod.file.toStdString()), was_there ? 1 : 2);
    }
}

// After every check, a package that Tarrow placed and that is gone or changed is
// not called up to date; the sync mends it. One Tarrow knows nothing of keeps the
// records' word.
void TestPlaced::changed_package_needs_repair_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("status");
    QTest::newRow("deleted by hand") << "deleted"
                                     << "需修复";
    QTest::newRow("truncated") << "truncated"
                               << "需修复";
    QTest::newRow("modification time changed") << "touched"
                                               << "需修复";
    QTest::newRow("deleted, never placed by Tarrow") << "deleted, no record"
                                                     << "最新";
}

void TestPlaced::changed_package_needs_repair() {
    QFETCH(QString, change);
    QFETCH(QString, status);
    Placed p;
    const QByteArray a = random_bytes(40000, 17);
    p.publish({{"a", "a.pak", a}, {"b", "b.pak", random_bytes(20000, 18)}});
    QVERIFY(p.open());
    QVERIFY(p.sync());
    const QString path = p.path("a.pak");
    if (change.startsWith("deleted"))
        QFile::remove(path);
    else if (change == "truncated")
        write_file(path, a.left(100));
    else
        std::filesystem::last_write_time(fs_path(path),
                                         std::filesystem::last_write_time(fs_path(path)) -
                                             std::chrono::seconds(60));
    if (change.endsWith("no record")) {
        QFile::remove(Tarrow::PLACED_FILE);
        p.w->tarrow.placed_packages.load();
    }
    const int checks = p.w->checks_done;
    p.w->tarrow.check_cloud_config_async();
    QVERIFY(p.w->wait_checks(checks + 1));
    QCOMPARE(p.w->rows()[0][3], status);
    QCOMPARE(p.w->rows()[1][3], QString("最新"));
    QCOMPARE(p.w->tarrow.status_var.get(), status == "最新"
                                               ? QString("🟢 所有 MOD 已是最新版本。")
                                               : QString("🔔 发现一个或多个 MOD 需要更新/安装。"));
    if (status == "最新")
        return;
    QVERIFY(p.sync());
    QCOMPARE(read_file(path), a);
    const int after = p.w->checks_done;
    p.w->tarrow.check_cloud_config_async();
    QVERIFY(p.w->wait_checks(after + 1));
    QCOMPARE(p.w->rows()[0][3], QString("最新"));
}

// During a sync each row says "最新" as its package is placed, not only at the end.
void TestPlaced::rows_in_line_as_each_is_placed() {
    Placed p;
    const Placed::Mod fast{"a", "a.pak", random_bytes(20000, 19)};
    const Placed::Mod slow{"b", "b.pak", random_bytes(200000, 20)};
    p.publish({fast, slow});
    TestServer::Reply paced;
    paced.body = slow.bytes.toStdString();
    paced.chunk_bytes = 20000;
    paced.pace_ms = 100; // about a second
    p.server.route("/down/b.pak", paced);
    QVERIFY(p.open());
    const QString before = p.w->rows()[1][3];
    QVERIFY(before != "最新");
    p.w->tarrow.sync_all_mods();
    QTRY_COMPARE(p.w->rows()[0][3], QString("最新"));
    QVERIFY(p.w->tarrow.is_busy.get()); // the other package still comes
    QCOMPARE(p.w->rows()[0][2], QString("2"));
    QCOMPARE(p.w->rows()[1][3], before);
    QVERIFY(p.w->wait_idle());
}

// A failed check touches nothing, though the last table no longer names a package.
void TestPlaced::nothing_cleaned_after_a_failed_check() {
    Placed p;
    const Placed::Mod a{"a", "a.pak", random_bytes(30000, 6)},
        b{"b", "b.pak", random_bytes(30000, 7)};
    p.publish({a, b});
    QVERIFY(p.open());
    QVERIFY(p.sync());
    p.publish({a});
    QVERIFY(p.sync()); // asked: answered no by default
    QCOMPARE(p.w->dialogs.log.back().kind, QString("question"));
    p.w->tarrow.placed_packages.decline({}); // as if never asked
    TestServer::Reply broken;
    broken.status = 500;
    p.server.route("/catalogue.json", broken);
    const int checks = p.w->checks_done;
    p.w->tarrow.check_cloud_config_async();
    QVERIFY(p.w->wait_checks(checks + 1));
    p.w->dialogs.log.clear();
    p.w->dialogs.answers = {true};
    p.w->tarrow.sync_all_mods();
    QVERIFY(p.w->wait_idle());
    QCOMPARE(p.w->dialogs.log.size(), size_t(1)); // the summary alone
    QVERIFY(QFileInfo::exists(p.path("b.pak")));
}

// Two entries whose addresses end in one file name, the first installed: the second's
// delete button removes nothing.
void TestPlaced::removal_of_a_shared_file_name() {
    WorkingDir dir;
    TestServer server;
    const QString lib = make_library(dir.path("lib"));
    const QString shared = QDir(game_library::mods_path(lib)).filePath("shared.pak");
    write_file(shared, "first");
    write_file("mod_version.json", R"({"one":{"version":"1","name":"第一"}})");
    server.route("/catalogue.json",
                 QStringLiteral(R"({"mods":[{"id":"one","name":"第一","version":"1","url":"%1"},)"
                                R"({"id":"two","name":"第二","version":"1","url":"%2"}]})")
                     .arg(server.url("/one/shared.pak"), server.url("/two/shared.pak"))
                     .toStdString());
    Window w(server);
    QVERIFY(w.open_on(lib, "two"));
    w.dialogs.answers = {true};
    w.tarrow.delete_selected_mod();
    QCOMPARE(w.dialogs.log,
             (std::vector<Dialog>{{"error", "错误", "删除失败: 与 [第一] 的文件名相同"}}));
    QCOMPARE(read_file(shared), QByteArray("first"));
    QCOMPARE(recorded_version("one"), QString("1"));
    QCOMPARE(w.rows()[0][3], QString("最新"));
}

// A file that Tarrow placed for another mod is not removed with this one's record.
void TestPlaced::removal_of_a_file_placed_for_another_mod() {
    Placed p;
    const QByteArray bytes = random_bytes(30000, 8);
    p.publish({{"old", "pack.pak", bytes}});
    QVERIFY(p.open());
    QVERIFY(p.sync());
    // The catalogue now gives the same file name to a mod of another id.
    p.publish({{"new", "pack.pak", bytes, false}});
    write_file("mod_version.json", R"({"old":{"version":"2","name":"模组old"},)"
                                   R"("new":{"version":"2","name":"模组new"}})");
    p.w->tarrow.load_mod_version();
    const int checks = p.w->checks_done;
    p.w->tarrow.check_cloud_config_async();
    QVERIFY(p.w->wait_checks(checks + 1));
    QVERIFY(p.w->select("new"));
    p.w->dialogs.log.clear();
    p.w->tarrow.delete_selected_mod();
    QVERIFY(p.w->wait_idle());
    QCOMPARE(p.w->dialogs.log.at(0).text,
             QString("MOD [模组new] 的文件由其他MOD安装，未删除文件，但已删除本地记录。"));
    QCOMPARE(read_file(p.path("pack.pak")), bytes);
    QCOMPARE(recorded_version("new"), QString("未安装"));
}

// "⏹ 取消" stops the check of installed packages at once; failures that came
// before it are counted apart, with their reasons.
void TestPlaced::cancel_during_the_check() {
    Placed p;
    constexpr qint64 size = 128 << 20;
    QByteArray zeros(1 << 20, '\0');
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 i = 0; i < size; i += zeros.size())
        hash.addData(zeros);
    const QByteArray digest = hash.result().toHex();
    QStringList entries;
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("big%1").arg(i);
        QFile file(p.path(name + ".pak"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(size)); // zeros, written sparse
        entries
            << QStringLiteral(
                   R"({"id":"%1","name":"%1","version":"2","url":"%2","size":%3,"sha256":"%4"})")
                   .arg(name, p.server.url("/down/" + name.toStdString() + ".pak"))
                   .arg(size)
                   .arg(QString::fromLatin1(digest));
    }
    entries << R"({"id":"nourl","name":"nourl","version":"2"})";
    write_file("mod_version.json",
               R"({"big0":{"version":"2","name":"big0"},"big1":{"version":"2","name":"big1"},)"
               R"("big2":{"version":"2","name":"big2"},"big3":{"version":"2","name":"big3"}})");
    p.server.route("/catalogue.json",
                   QStringLiteral(R"({"mods":[%1]})").arg(entries.join(',')).toStdString());
    QVERIFY(p.open());
    p.w->tarrow.sync_all_mods();
    QTRY_VERIFY_WITH_TIMEOUT(!p.w->tarrow.cancel_btn->isHidden(), 10000);
    p.w->tarrow.cancel_btn->click();
    QVERIFY(p.w->wait_idle());
    // Those checked whole before the cancel were never to be done.
    QCOMPARE(p.w->dialogs.log.size(), size_t(1));
    const Dialog& summary = p.w->dialogs.log[0];
    QCOMPARE(summary.kind, QString("warning"));
    QVERIFY2(QRegularExpression("^已取消：完成 0 个，失败 1 个，未完成 [1-4] 个。$")
                 .match(summary.text)
                 .hasMatch(),
             qPrintable(summary.text));
    QCOMPARE(summary.details, QString("nourl: 缺少下载链接"));
    QVERIFY(p.w->saw_status("⏹ 同步已取消"));
    QVERIFY(p.w->tarrow.cancel_btn->isHidden());
}

TARROW_TEST_MAIN(TestPlaced)
#include "test_placed.moc"
