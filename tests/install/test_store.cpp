// The store that several servers' launchers share on one game: switching the mods
// folder between their sets, on drives with and without hard links, with the
// player's files, a damaged index, the clean-up and the lock.
#include "install/mod_store.h"
#include "install/placement.h"
#include "support/window_fixture.h"

#include "support/test_main.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <filesystem>
#include <thread>

namespace {

QByteArray sha_of(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A game with a mods folder and a store, and the servers' launchers on it.
struct Game {
    QTemporaryDir dir;
    QString mods = QDir(dir.path()).filePath("mods");
    QString store = QDir(dir.path()).filePath("store");
    bool links = true;

    // Each launcher's own file is there, as a launcher's folder would be.
    Game() {
        QDir().mkpath(mods);
        for (const char* name : {"a", "b"})
            write_file(server(name).launcher, "{}");
    }
    QString path(const QString& name) const { return QDir(mods).filePath(name); }
    ModStore::Server server(const QString& name) const {
        return ModStore::server_of("http://" + name + "/catalogue.json", {},
                                   QDir(dir.path()).filePath(name + ".json"));
    }
    std::unique_ptr<ModStore> open(const QString& name) const {
        auto store_of = std::make_unique<ModStore>(mods, store, server(name));
        store_of->refuse_links(!links);
        if (!store_of->open())
            return nullptr;
        return store_of;
    }
    // A package as a sync places it: in the mods folder, then into the store.
    ModStore::Package place(const QString& name, const QByteArray& bytes, bool hashed = true) {
        write_file(path(name), bytes);
        return {name, hashed ? sha_of(bytes) : QByteArray(), *file_stamp(path(name))};
    }
    // The mods folder: each file's bytes.
    std::map<QString, QByteArray> folder() const { return files_below(mods); }
    qint64 stored_bytes() const {
        qint64 bytes = 0;
        for (const auto& [name, content] : files_below(store))
            if (name.startsWith("objects/"))
                bytes += content.size();
        return bytes;
    }
};

// A small FAT drive mounted on `path` through a loop device, gone with the object.
struct FatDrive {
    QString path, image;
    bool mounted = false;
    explicit FatDrive(const QString& at) : path(at), image(at + ".img") {
#ifdef Q_OS_LINUX
        QDir().mkpath(path);
        QFile file(image);
        mounted = file.open(QIODevice::WriteOnly) && file.resize(16 << 20);
        file.close();
        mounted = mounted && QProcess::execute("mkfs.vfat", {"-n", "GAME", image}) == 0 &&
                  QProcess::execute("mount", {"-o", "loop", image, path}) == 0;
#endif
    }
    ~FatDrive() {
        if (mounted)
            QProcess::execute("umount", {"-l", path});
    }
};

std::vector<ModStore::Wanted> wanted(const std::vector<ModStore::Package>& packages) {
    std::vector<ModStore::Wanted> list;
    for (const ModStore::Package& package : packages)
        list.push_back({package.file_name, package.sha256});
    return list;
}

} // namespace

class TestStore : public QObject {
    Q_OBJECT
private slots:
    void switching_between_servers_data();
    void switching_between_servers();
    void player_files_untouched();
    void placed_before_the_store();
    void damaged_index_data();
    void damaged_index();
    void replaced_version_goes();
    void unused_objects_data();
    void unused_objects();
    void released_files();
    void one_launcher_at_a_time();
};

void TestStore::switching_between_servers_data() {
    QTest::addColumn<bool>("links");
    QTest::addColumn<bool>("fat"); // the game on a FAT drive, which refuses links itself
    QTest::newRow("hard links") << true << false;
    QTest::newRow("a drive without links") << false << false;
    QTest::newRow("a vfat loop mount") << false << true;
}

// Two servers sharing a package, each with one of its own, one file name with
// other contents on each, and a file of the player's.
void TestStore::switching_between_servers() {
    QFETCH(bool, links);
    QFETCH(bool, fat);
    Game game;
    game.links = links;
    std::optional<FatDrive> drive;
    if (fat) {
        drive.emplace(QDir(game.dir.path()).filePath("fat"));
        if (!drive->mounted)
            QSKIP("needs mkfs.vfat and loop mounts (root, a kernel with vfat)");
        game.mods = QDir(drive->path).filePath("mods");
        game.store = QDir(drive->path).filePath("store");
        game.links = true; // the drive itself refuses them
        QDir().mkpath(game.mods);
    }
    const QByteArray shared = random_bytes(3000, 1), own_a = random_bytes(2000, 2),
                     own_b = random_bytes(2500, 3), same_a = random_bytes(1000, 4),
                     same_b = random_bytes(1100, 5), players = "the player's own";
    write_file(game.path("mine.pak"), players);
    const std::map<QString, QByteArray> a_set{
        {"s.pak", shared}, {"a.pak", own_a}, {"x.pak", same_a}, {"mine.pak", players}};
    const std::map<QString, QByteArray> b_set{
        {"s.pak", shared}, {"b.pak", own_b}, {"x.pak", same_b}, {"mine.pak", players}};

    std::vector<ModStore::Package> a_packages;
    {
        auto a = game.open("a");
        QVERIFY(a);
        QVERIFY(!a->switch_to({}, nullptr).changed()); // nothing stored yet
        a_packages = {game.place("s.pak", shared), game.place("a.pak", own_a),
                      game.place("x.pak", same_a)};
        QCOMPARE(a->adopt(a_packages), QString());
    }
    QCOMPARE(game.folder(), a_set);
    {
        // B's catalogue names the shared package: linked from the store, not fetched.
        auto b = game.open("b");
        QVERIFY(b);
        const ModStore::Package b_own{"b.pak", sha_of(own_b), {}};
        const ModStore::Package b_same{"x.pak", sha_of(same_b), {}};
        const auto catalogue = wanted({a_packages[0], b_own, b_same});
        const ModStore::Switched switched = b->switch_to({}, &catalogue);
        QCOMPARE(switched.failures, QStringList());
        QCOMPARE(switched.taken_out, 2);             // a.pak, x.pak
        QCOMPARE(switched.linked.size(), size_t(0)); // s.pak stays as it is
        QCOMPARE(switched.active, 1);
        QCOMPARE(game.folder(),
                 (std::map<QString, QByteArray>{{"s.pak", shared}, {"mine.pak", players}}));
        QCOMPARE(b->adopt({game.place("b.pak", own_b), game.place("x.pak", same_b)}), QString());
    }
    QCOMPARE(game.folder(), b_set);
    // Back and forth, from the sets alone (the game's start): nothing fetched.
    for (int round = 0; round < 2; ++round) {
        for (const QString& server : {QString("a"), QString("b")}) {
            auto store = game.open(server);
            QVERIFY(store);
            const ModStore::Switched switched = store->switch_to({});
            QCOMPARE(switched.failures, QStringList());
            QVERIFY(switched.changed());
            QCOMPARE(switched.active, 3);
            QCOMPARE(game.folder(), server == "a" ? a_set : b_set);
            QCOMPARE(store->links(), 3);
            // Stored once: with links every object stays in the store, without
            // them the active set's objects are in the mods folder instead.
            const qint64 all =
                shared.size() + own_a.size() + own_b.size() + same_a.size() + same_b.size();
            const qint64 active = shared.size() + (server == "a" ? own_a.size() + same_a.size()
                                                                 : own_b.size() + same_b.size());
            QCOMPARE(game.stored_bytes(), links ? all : all - active);
        }
    }
    // Again as the same server: nothing to do.
    auto b = game.open("b");
    QVERIFY(!b->switch_to({}).changed());
    if (links) // one file, two names: the link in the mods folder is the store's object
        QVERIFY(std::filesystem::equivalent(
            native_path(game.path("s.pak")),
            native_path(QDir(game.store).filePath("objects/" + sha_of(shared)))));
}

// A file the player put under a package's name, or a link the player changed,
// is never touched, and the changed link is no longer Tarrow's.
void TestStore::player_files_untouched() {
    Game game;
    const QByteArray one = random_bytes(1000, 1), two = random_bytes(1000, 2);
    {
        auto a = game.open("a");
        QVERIFY(a->adopt({game.place("one.pak", one), game.place("two.pak", two)}).isEmpty());
    }
    // The player edits one.pak, keeping its size.
    QByteArray edited = one;
    edited[10] = char(edited[10] ^ 1);
    QFile::remove(game.path("one.pak")); // a new file: the store's copy stays as it was
    write_file(game.path("one.pak"), edited);
    std::filesystem::last_write_time(native_path(game.path("one.pak")),
                                     std::filesystem::file_time_type::clock::now() +
                                         std::chrono::seconds(5));
    {
        auto b = game.open("b");
        const ModStore::Switched switched = b->switch_to({});
        QCOMPARE(switched.taken_out, 1); // two.pak only
        QCOMPARE(game.folder(), (std::map<QString, QByteArray>{{"one.pak", edited}}));
    }
    // A's start: two.pak comes back; one.pak is the player's now, never replaced.
    auto a = game.open("a");
    const ModStore::Switched switched = a->switch_to({});
    QCOMPARE(switched.linked.size(), size_t(1));
    QCOMPARE(game.folder(), (std::map<QString, QByteArray>{{"one.pak", edited}, {"two.pak", two}}));
    QCOMPARE(a->links(), 1);
}

// A mods folder filled by a launcher without a store: its placed packages join
// the store as they stand, nothing in the folder changes.
void TestStore::placed_before_the_store() {
    Game game;
    const QByteArray one = random_bytes(4000, 1), two = random_bytes(3000, 2);
    const std::vector<ModStore::Package> placed{game.place("one.pak", one),
                                                game.place("two.pak", two, false)};
    const std::map<QString, QByteArray> before = game.folder();
    {
        auto a = game.open("a");
        const ModStore::Switched switched = a->switch_to(placed);
        QCOMPARE(switched.failures, QStringList());
        QCOMPARE(switched.active, 2);
        QCOMPARE(game.folder(), before);
        for (const ModStore::Package& package : placed) // as a launcher of today finds them
            QCOMPARE(file_stamp(game.path(package.file_name)), package.stamp);
    }
    {
        auto b = game.open("b");
        QCOMPARE(b->switch_to({}).taken_out, 2);
        QVERIFY(game.folder().empty());
    }
    auto a = game.open("a");
    a->switch_to({});
    QCOMPARE(game.folder(), before);
}

void TestStore::damaged_index_data() {
    QTest::addColumn<QByteArray>("index");
    QTest::addColumn<bool>("kept_aside"); // unreadable as a whole
    QTest::newRow("cut short") << QByteArray("{\"tarrow_store\": 1, \"objects\": {") << true;
    QTest::newRow("not JSON") << QByteArray("\x01\x02garbage") << true;
    QTest::newRow("another format") << QByteArray(R"({"tarrow_store": 7, "objects": {}})") << true;
    QTest::newRow("objects not an object")
        << QByteArray(R"({"tarrow_store": 1, "objects": [], "links": [], "servers": {}})") << true;
    QTest::newRow("a path outside the store")
        << QByteArray(
               R"({"tarrow_store": 1, "objects": {"../../x": {"size": 1, "modified": 1}},)"
               R"( "links": [{"file": "../x.pak", "object": "../../x", "size": 1, "modified": 1}],)"
               R"( "servers": {}})")
        << false;
}

// Nothing known: no link is taken out and nothing deleted; an object the catalogue
// names is taken again once it is read and found whole, and never where reads are
// not allowed (the window's thread).
void TestStore::damaged_index() {
    QFETCH(QByteArray, index);
    QFETCH(bool, kept_aside);
    Game game;
    const QByteArray shared = random_bytes(5000, 1), own = random_bytes(5000, 2);
    std::vector<ModStore::Package> packages;
    {
        auto a = game.open("a");
        packages = {game.place("s.pak", shared), game.place("a.pak", own)};
        a->adopt(packages);
    }
    write_file(QDir(game.store).filePath(ModStore::INDEX_FILE), index);
    const qint64 stored = game.stored_bytes();
    QFile::remove(game.path("s.pak")); // the store's copy alone
    auto b = game.open("b");
    const auto catalogue = wanted({packages[0]});
    QVERIFY(!b->switch_to({}, &catalogue, nullptr, ModStore::Reads::None).changed());
    QCOMPARE(game.folder(), (std::map<QString, QByteArray>{{"a.pak", own}}));
    const ModStore::Switched switched = b->switch_to({}, &catalogue);
    QCOMPARE(switched.taken_out, 0);
    QCOMPARE(switched.linked.size(), size_t(1));
    QCOMPARE(game.folder(), (std::map<QString, QByteArray>{{"a.pak", own}, {"s.pak", shared}}));
    QCOMPARE(game.stored_bytes(), stored);
    QCOMPARE(b->unused(QDateTime::currentSecsSinceEpoch()).objects.size(), size_t(0));
    QCOMPARE(read_file(QDir(game.store).filePath(QString(ModStore::INDEX_FILE) + ".damaged")),
             kept_aside ? index : QByteArray());
}

// An update replaces this server's package: the old version leaves the store as
// it left the folder before, unless another server still uses it.
void TestStore::replaced_version_goes() {
    Game game;
    const QByteArray v1 = random_bytes(4000, 1), v2 = random_bytes(4000, 2),
                     v3 = random_bytes(4000, 3);
    {
        auto a = game.open("a");
        a->adopt({game.place("m.pak", v1)});
    }
    {
        auto b = game.open("b");
        const auto catalogue = wanted({{"m.pak", sha_of(v1), {}}});
        b->switch_to({}, &catalogue); // B uses v1 too
    }
    auto a = game.open("a");
    a->switch_to({});
    QFile::remove(game.path("m.pak")); // as a placement replaces it
    a->adopt({game.place("m.pak", v2)});
    QCOMPARE(game.stored_bytes(), qint64(8000)); // v1 stays for B
    QFile::remove(game.path("m.pak"));
    a->adopt({game.place("m.pak", v3)});
    QCOMPARE(game.stored_bytes(), qint64(8000)); // v2 was A's alone
    QVERIFY(!QFileInfo::exists(QDir(game.store).filePath("objects/" + sha_of(v2))));
}

void TestStore::unused_objects_data() {
    QTest::addColumn<qint64>("days");        // since B last used the store
    QTest::addColumn<bool>("launcher_gone"); // B's launcher's folder
    QTest::addColumn<bool>("offered");
    QTest::newRow("used yesterday") << qint64(1) << false << false;
    QTest::newRow("unused for 31 days") << qint64(31) << false << true;
    // Gone, or only moved and not run since: the week after its last use is its own.
    QTest::newRow("its launcher gone yesterday") << qint64(1) << true << false;
    QTest::newRow("its launcher gone 8 days") << qint64(8) << true << true;
}

// Only B's own package can be offered: A's set and what both share are A's still.
void TestStore::unused_objects() {
    QFETCH(qint64, days);
    QFETCH(bool, launcher_gone);
    QFETCH(bool, offered);
    Game game;
    const QByteArray shared = random_bytes(3000, 1), a_own = random_bytes(2000, 2),
                     b_own = random_bytes(1000, 3);
    {
        auto b = game.open("b");
        b->adopt({game.place("s.pak", shared), game.place("b.pak", b_own)});
    }
    auto a = game.open("a");
    const auto catalogue = wanted({{"s.pak", sha_of(shared), {}}});
    a->switch_to({}, &catalogue);
    a->adopt({game.place("a.pak", a_own)});
    if (launcher_gone)
        QFile::remove(game.server("b").launcher);
    const qint64 now = QDateTime::currentSecsSinceEpoch() + days * 24 * 3600;
    const ModStore::Unused unused = a->unused(now);
    QCOMPARE(unused.store_bytes, qint64(6000));
    QCOMPARE(unused.names(), offered ? QStringList{"b.pak"} : QStringList());
    QCOMPARE(unused.bytes, offered ? qint64(1000) : qint64(0));
    QStringList failures;
    QCOMPARE(a->remove(unused, now, &failures), unused.names());
    QCOMPARE(failures, QStringList());
    QCOMPARE(game.stored_bytes(), offered ? qint64(5000) : qint64(6000));
    // Taken up again since it was offered: it stays.
    if (!offered) {
        ModStore::Unused stale = unused;
        stale.objects.push_back({sha_of(a_own), "a.pak", 2000, *file_stamp(game.path("a.pak"))});
        a->remove(stale, now, &failures);
        QCOMPARE(game.stored_bytes(), qint64(6000));
    }
}

// A stale package or a removed mod taken from the folder: its object goes with it
// unless another server uses it.
void TestStore::released_files() {
    Game game;
    const QByteArray shared = random_bytes(3000, 1), own = random_bytes(2000, 2);
    {
        auto b = game.open("b");
        b->adopt({game.place("s.pak", shared)});
    }
    auto a = game.open("a");
    const auto catalogue = wanted({{"s.pak", sha_of(shared), {}}});
    a->switch_to({}, &catalogue);
    a->adopt({game.place("own.pak", own)});
    QFile::remove(game.path("s.pak"));
    QFile::remove(game.path("own.pak"));
    a->release({"s.pak", "own.pak"});
    QCOMPARE(game.stored_bytes(), qint64(3000)); // B's still
    QCOMPARE(a->links(), 0);
    QVERIFY(!a->switch_to({}).changed()); // gone from A's set
}

// One launcher holds the store at a time; the other waits, or gives up when told.
void TestStore::one_launcher_at_a_time() {
    Game game;
    auto a = game.open("a");
    QVERIFY(a);
    {
        ModStore b(game.mods, game.store, game.server("b"));
        QVERIFY(!b.open());
        QVERIFY(b.held_elsewhere());
    }
    // B waits on another thread while A places a package, and then finds it.
    const QByteArray bytes = random_bytes(1000, 1);
    std::atomic<int> waits = 0;
    std::atomic<bool> opened = false;
    int linked = -1;
    std::thread other([&] {
        ModStore b(game.mods, game.store, game.server("b"));
        opened = b.open([&] { return ++waits < 1000; }, 5);
        if (opened) {
            const auto catalogue = wanted({{"m.pak", sha_of(bytes), {}}});
            b.switch_to({}, &catalogue);
            linked = b.links();
        }
    });
    QTRY_VERIFY(waits > 2);
    a->adopt({game.place("m.pak", bytes)});
    a.reset();
    other.join();
    QVERIFY(opened);
    QCOMPARE(linked, 1); // A's package, shared
}

TARROW_TEST_MAIN(TestStore)
#include "test_store.moc"
