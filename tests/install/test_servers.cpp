// Several servers on one game: two launchers (two working folders, two catalogues)
// on one library, each switching the mods folder to its own set at a sync and at
// the game's start, through the real window against real local servers.
#include "common/diagnostics.h"
#include "install/mod_store.h"
#include "install/placement.h"
#include "library/game_process.h"
#include "support/catalogue_builder.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QTimer>
#include <filesystem>

namespace {

using Files = std::map<QString, QByteArray>;

// One server and its launcher's working folder.
struct Launcher {
    QTemporaryDir dir;
    TestServer server;
    Files packages; // by file name
    std::unique_ptr<Window> w;

    void publish(const Files& files) {
        packages = files;
        std::vector<CatalogueMod> mods;
        for (const auto& [file, bytes] : files) {
            const std::string path = "/down/" + file.toStdString();
            server.route(path, bytes.toStdString());
            mods.push_back(
                CatalogueMod{QFileInfo(file).baseName(), "模组" + file, "1", server.url(path)}
                    .checked(bytes));
        }
        server.route("/catalogue.json", catalogue_json(mods));
    }
    int fetches() const {
        int hits = 0;
        for (const auto& [file, bytes] : packages)
            hits += server.hits("/down/" + file.toStdString());
        return hits;
    }
};

struct TwoServers {
    QTemporaryDir root;
    QString lib = make_library(QDir(root.path()).filePath("lib"));
    QString mods = game_library::mods_path(lib);
    QString previous = QDir::currentPath();
    Launcher a, b;
    bool links = true;
    const QByteArray players = "the player's own file";

    TwoServers() {
        write_file(QDir(mods).filePath("mine.pak"), players);
        const QByteArray shared = random_bytes(300'000, 1);
        a.publish({{"s.pak", shared},
                   {"a.pak", random_bytes(200'000, 2)},
                   {"x.pak", random_bytes(100'000, 3)}});
        b.publish({{"s.pak", shared},
                   {"b.pak", random_bytes(150'000, 4)},
                   {"x.pak", random_bytes(120'000, 5)}}); // the same name, other contents
    }
    ~TwoServers() {
        a.w.reset();
        b.w.reset();
        QDir::setCurrent(previous);
    }
    // The launcher's window, in its own working folder; the other one closes.
    Window& open(Launcher& launcher) {
        a.w.reset();
        b.w.reset();
        QDir::setCurrent(launcher.dir.path());
        TarrowConfig config = Window::test_config();
        config.install.hard_links = links;
        launcher.w = std::make_unique<Window>(launcher.server, config);
        launcher.w->tarrow.steam_path.set(lib);
        launcher.w->wait_checks(1);
        return *launcher.w;
    }
    bool sync(Launcher& launcher) {
        Window& w = open(launcher);
        w.tarrow.sync_all_mods();
        return w.wait_idle(30000);
    }
    // What the game would load: the server's set and the player's file.
    Files expected(const Launcher& launcher) const {
        Files files = launcher.packages;
        files.emplace("mine.pak", players);
        return files;
    }
    Files folder() const { return files_below(mods); }
    // "~Mods" moved to a small drive of its own, with a link in its place; false
    // where tmpfs mounts are not allowed.
    std::unique_ptr<SmallDrive> drive;
    bool mods_on_a_drive() {
        drive = std::make_unique<SmallDrive>(QDir(root.path()).filePath("drive-d"), 8 << 20);
        if (!drive->mounted)
            return false;
        const QString target = QDir(drive->path).filePath("SCUM-Mods");
        for (const auto& [name, bytes] : folder())
            write_file(QDir(target).filePath(name), bytes);
        return QDir(mods).removeRecursively() && QFile::link(target, mods);
    }
};

} // namespace

class TestServers : public QObject {
    Q_OBJECT
private slots:
    void each_launcher_its_own_set_data();
    void each_launcher_its_own_set();
    void from_a_launcher_without_a_store();
    void the_other_launcher_holds_the_store();
    void no_switch_while_the_game_runs();
    void start_after_a_damaged_index();
    void store_clean_up_after_a_launcher_is_gone_data();
    void store_clean_up_after_a_launcher_is_gone();
    void mods_folder_on_another_drive();
    void a_refused_switch_fails();
    void download_takes_what_the_switch_linked();
    void deleted_mods_folder_comes_back_from_the_store();
    void a_removed_mod_stays_removed();
    void removal_while_another_launcher_holds_the_store();
    void an_object_edited_in_place_is_not_handed_on();
    void a_package_found_whole_is_switched_too_data();
    void a_package_found_whole_is_switched_too();
    void parked_packages_wait_their_turn_data();
    void parked_packages_wait_their_turn();
    void rows_follow_a_sync_that_only_switches();
};

void TestServers::each_launcher_its_own_set_data() {
    QTest::addColumn<bool>("links");
    QTest::newRow("hard links") << true;
    QTest::newRow("a drive without links") << false;
}

// Each sync and each start shows exactly its server's set and the player's file;
// the package both servers publish is fetched once.
void TestServers::each_launcher_its_own_set() {
    QFETCH(bool, links);
    TwoServers t;
    t.links = links;
    QVERIFY(t.sync(t.a));
    QCOMPARE(t.folder(), t.expected(t.a));
    QCOMPARE(t.a.fetches(), 3);

    QVERIFY(t.sync(t.b));
    QCOMPARE(t.folder(), t.expected(t.b));
    QCOMPARE(t.b.server.hits("/down/s.pak"), 0); // from the store
    QCOMPARE(t.b.fetches(), 2);
    QVERIFY(t.b.w->saw_status("🔀 已切换到本服务器的 MOD（1 个）"));
    QCOMPARE(t.b.w->dialogs.log.at(0).text, QString("同步完成：已安装/更新 2 个MOD。"));

    // "🎮 启动游戏" in A's launcher: A's set, nothing asked, nothing fetched.
    for (Launcher* launcher : {&t.a, &t.b, &t.a}) {
        Window& w = t.open(*launcher);
        QFile::remove("launch_args.txt");
        w.tarrow.launch_game();
        QCOMPARE(t.folder(), t.expected(*launcher));
        QCOMPARE(w.tarrow.status_var.get(),
                 QString("🔀 已切换到本服务器的 MOD（3 个）  ·  🎮 游戏启动中..."));
        QVERIFY(w.dialogs.log.empty());
        QTRY_VERIFY(QFileInfo::exists("launch_args.txt"));
    }
    QCOMPARE(t.a.fetches(), 3);
    QCOMPARE(t.b.fetches(), 2);

    // A sync in A's launcher now: all in line, nothing read or fetched.
    QVERIFY(t.sync(t.a));
    QCOMPARE(t.a.w->dialogs.log.at(0).text,
             QString("🟢 所有 MOD 已是最新且文件完好。"));
    QCOMPARE(t.a.fetches(), 3);
    // And B's sync after it switches back without a fetch.
    QVERIFY(t.sync(t.b));
    QCOMPARE(t.folder(), t.expected(t.b));
    QCOMPARE(t.b.w->tarrow.status_var.get(),
             QString("🔀 已切换到本服务器的 MOD（3 个）  ·  🟢 "
                     "所有 MOD 已是最新且文件完好。"));
    QCOMPARE(t.b.fetches(), 2);
}

// A mods folder as a launcher without a store left it: the first sync takes its
// packages into the store, fetching nothing, and the folder and its records stay
// as that launcher expects them.
void TestServers::from_a_launcher_without_a_store() {
    TwoServers t;
    QVERIFY(t.sync(t.a));
    t.a.w.reset();
    QVERIFY(QDir(game_library::store_path(t.lib)).removeRecursively());
    const QString placed_file = QDir(t.a.dir.path()).filePath(Tarrow::PLACED_FILE);
    const QByteArray placed = read_file(placed_file);
    std::map<QString, std::optional<FileStamp>> stamps;
    for (const auto& [file, bytes] : t.a.packages)
        stamps[file] = file_stamp(QDir(t.mods).filePath(file));

    QVERIFY(t.sync(t.a));
    QCOMPARE(t.a.fetches(), 3);
    QCOMPARE(t.folder(), t.expected(t.a));
    for (const auto& [file, stamp] : stamps)
        QCOMPARE(file_stamp(QDir(t.mods).filePath(file)), stamp);
    QCOMPARE(read_file(placed_file), placed);

    // Now in the store: B's sync takes them out, A's start brings them back.
    QVERIFY(t.sync(t.b));
    QCOMPARE(t.folder(), t.expected(t.b));
    t.open(t.a).tarrow.launch_game();
    QCOMPARE(t.folder(), t.expected(t.a));
    QCOMPARE(t.a.fetches(), 3);
}

// Another launcher holds the store: a sync waits for it and then goes on; the
// game's start does not wait, and says why.
void TestServers::the_other_launcher_holds_the_store() {
    TwoServers t;
    QVERIFY(t.sync(t.a));
    Window& w = t.open(t.b);
    auto other = std::make_unique<ModStore>(t.mods, game_library::store_path(t.lib),
                                            ModStore::server_of("http://other/", {}, {}));
    QVERIFY(other->open());

    w.tarrow.launch_game();
    QCOMPARE(w.dialogs.log.at(0).text,
             QString("另一个启动器正在使用 MOD 目录，请等它完成后再启动游戏。"));
    QCOMPARE(t.folder(), t.expected(t.a));
    w.dialogs.log.clear();

    w.tarrow.sync_all_mods();
    QTRY_VERIFY(w.saw_status("⏳ 另一个启动器正在使用 MOD 目录，等待其完成..."));
    QCOMPARE(t.folder(), t.expected(t.a)); // nothing done meanwhile
    other.reset();
    QVERIFY(w.wait_idle(30000));
    QCOMPARE(t.folder(), t.expected(t.b));
    QCOMPARE(t.b.fetches(), 2);
}

// The game holds its packages open: another server's set stays while it runs.
void TestServers::no_switch_while_the_game_runs() {
    TwoServers t;
    QVERIFY(t.sync(t.a));
    QVERIFY(t.sync(t.b));
    RunningGame game(t.lib);
    QVERIFY(game.running());
    QVERIFY(t.sync(t.a));
    const QString text =
        "⏸ 游戏正在运行，无法切换到本服务器的 MOD。请先退出游戏。";
    QCOMPARE(t.a.w->dialogs.log.at(0).text, text);
    QVERIFY(t.a.w->saw_status(text));
    QCOMPARE(t.folder(), t.expected(t.b));
    QCOMPARE(t.a.fetches(), 3);
    t.a.w->tarrow.launch_game(); // starts the game as it is
    QCOMPARE(t.folder(), t.expected(t.b));
    game.exit();
    // Wine's list of processes lets go of a killed one a moment later.
    QTRY_VERIFY(!game_library::game_running(game_library::game_exe_path(t.lib)));
    t.a.w->tarrow.launch_game();
    QCOMPARE(t.folder(), t.expected(t.a));
}

// The store's index is damaged: the start reads nothing on the window's thread and
// asks for a sync, which finds A's packages in the store by their hashes.
void TestServers::start_after_a_damaged_index() {
    TwoServers t;
    QVERIFY(t.sync(t.a));
    QVERIFY(t.sync(t.b));
    t.b.w.reset();
    write_file(QDir(game_library::store_path(t.lib)).filePath(ModStore::INDEX_FILE), "damaged");
    Window& w = t.open(t.a);
    w.dialogs.answers = {true};
    QFile::remove("launch_args.txt");
    w.tarrow.launch_game();
    QVERIFY(!QFileInfo::exists(QDir(t.mods).filePath("a.pak")));
    QCOMPARE(w.dialogs.log.at(0).title, QString("启动游戏"));
    QCOMPARE(w.dialogs.log.at(0).text, QString("有 2 个 MOD 需要更新，是否先同步再启动游戏？"));
    QVERIFY(w.wait_idle(30000));
    // Nothing known of B's link: it stays, as a file of the player's would.
    Files expected = t.expected(t.a);
    expected.emplace("b.pak", t.b.packages.at("b.pak"));
    QCOMPARE(t.folder(), expected);
    QCOMPARE(t.a.server.hits("/down/a.pak"), 1);
    QCOMPARE(t.a.server.hits("/down/s.pak"), 1);
    QTRY_VERIFY(QFileInfo::exists("launch_args.txt"));
}

// B's launcher folder is deleted: after A's next sync its packages are offered,
// with the store's size, and go when the player says yes; the shared one stays.
void TestServers::store_clean_up_after_a_launcher_is_gone_data() {
    QTest::addColumn<int>("idle_days"); // since B's launcher last used the store
    QTest::addColumn<bool>("offered");
    // B's folder moved (or deleted) just now: it may be back in use any time.
    QTest::newRow("moved") << 0 << false;
    QTest::newRow("gone a week") << 8 << true;
}

void TestServers::store_clean_up_after_a_launcher_is_gone() {
    QFETCH(int, idle_days);
    QFETCH(bool, offered);
    TwoServers t;
    QVERIFY(t.sync(t.b));
    QVERIFY(t.sync(t.a));
    t.a.w.reset();
    QFile::remove(QDir(t.b.dir.path()).filePath(Tarrow::PLACED_FILE));
    const QString index = QDir(game_library::store_path(t.lib)).filePath(ModStore::INDEX_FILE);
    auto data = nlohmann::json::parse(read_file(index).toStdString());
    for (auto& [id, server] : data.at("servers").items())
        if (QString::fromStdString(server.value("launcher", "")).startsWith(t.b.dir.path()))
            server["used"] = server.value("used", qint64(0)) - qint64(idle_days) * 24 * 3600;
    write_file(index, QByteArray::fromStdString(data.dump()));
    Window& w = t.open(t.a);
    w.dialogs.answers = {true};
    w.tarrow.sync_all_mods();
    QVERIFY(w.wait_idle(30000));
    const auto question = std::find_if(w.dialogs.log.begin(), w.dialogs.log.end(),
                                       [](const Dialog& d) { return d.kind == "question"; });
    QCOMPARE(question != w.dialogs.log.end(), offered);
    const auto stored = [&] {
        qint64 bytes = 0;
        for (const auto& [name, content] : files_below(game_library::store_path(t.lib)))
            if (name.startsWith("objects/"))
                bytes += content.size();
        return bytes;
    };
    QCOMPARE(t.folder(), t.expected(t.a));
    if (!offered) { // B's objects all kept
        QCOMPARE(stored(), qint64(300'000 + 200'000 + 100'000 + 150'000 + 120'000));
        return;
    }
    QCOMPARE(question->title, QString("清理旧文件"));
    QCOMPARE(question->text,
             QString("MOD 仓库中有 2 个 30 天内没有服务器使用、或其启动器已不在的MOD文件"
                     "（共 264 KiB，仓库共 850 KiB），是否一并删除？"));
    QCOMPARE(question->details, QString("b.pak\nx.pak"));
    QCOMPARE(w.tarrow.status_var.get(), QString("🗑️ 已删除 2 个旧MOD文件"));
    QCOMPARE(stored(), qint64(300'000 + 200'000 + 100'000));
}

// "~Mods" linked to another drive, as players with a small system drive have it:
// the store goes beside the link's target, so that the switch can link and move.
void TestServers::mods_folder_on_another_drive() {
#ifdef Q_OS_WIN
    QSKIP("tmpfs mounts are Linux's");
#else
    TwoServers t;
    if (!t.mods_on_a_drive())
        QSKIP("needs tmpfs mounts (root)");
    QCOMPARE(game_library::store_path(t.lib), QDir(t.drive->path).filePath("TarrowStore"));

    QVERIFY(t.sync(t.a));
    QCOMPARE(t.folder(), t.expected(t.a));
    QVERIFY(t.sync(t.b));
    QCOMPARE(t.folder(), t.expected(t.b));
    QCOMPARE(t.b.w->dialogs.log.at(0).text, QString("同步完成：已安装/更新 2 个MOD。"));
    QCOMPARE(t.b.server.hits("/down/s.pak"), 0); // from the store, on the same drive
    QVERIFY(QFileInfo::exists(QDir(t.drive->path).filePath("TarrowStore/store.json")));
    QVERIFY(t.sync(t.a));
    QCOMPARE(t.folder(), t.expected(t.a));
    QCOMPARE(t.a.fetches(), 3); // switched back, nothing fetched again
#endif
}

// A switch that cannot take another server's package out (a locked drive, an
// antivirus) fails the sync and the start with the reason, and nothing is fetched.
void TestServers::a_refused_switch_fails() {
#ifdef Q_OS_WIN
    QSKIP("tmpfs mounts are Linux's");
#else
    TwoServers t;
    if (!t.mods_on_a_drive())
        QSKIP("needs tmpfs mounts (root)");
    QVERIFY(t.sync(t.a));
    // The mods folder alone refuses changes; the store beside it does not.
    const QString target = QFileInfo(t.mods).canonicalFilePath();
    QCOMPARE(QProcess::execute("mount", {"--bind", target, target}), 0);
    QCOMPARE(QProcess::execute("mount", {"-o", "remount,ro,bind", target}), 0);

    QVERIFY(t.sync(t.b));
    Window& w = *t.b.w;
    QCOMPARE(w.dialogs.log.size(), size_t(1));
    QCOMPARE(w.dialogs.log[0].title, QString("错误"));
    QCOMPARE(w.dialogs.log[0].text, QString("无法切换到本服务器的 MOD，未同步任何MOD。"));
    QVERIFY2(w.dialogs.log[0].details.contains("a.pak: "), qPrintable(w.dialogs.log[0].details));
    QVERIFY(w.saw_status("❌ 无法切换到本服务器的 MOD"));
    for (const QString& status : w.statuses)
        QVERIFY2(!status.startsWith("🟢"), qPrintable(status));
    QCOMPARE(t.b.fetches(), 0);
    QVERIFY(read_file(DIAGNOSTIC_LOG).contains("切换 MOD 失败: a.pak: "));
    QCOMPARE(t.folder(), t.expected(t.a));

    // The start does not start the game on the other server's set either.
    w.dialogs.log.clear();
    QFile::remove("launch_args.txt");
    w.tarrow.launch_game();
    QCOMPARE(w.dialogs.log.size(), size_t(1));
    QCOMPARE(w.dialogs.log[0].text, QString("无法切换到本服务器的 MOD，游戏未启动。"));
    QTest::qWait(300); // time for a stand-in that was wrongly started to write
    QVERIFY(!QFileInfo::exists("launch_args.txt"));

    QCOMPARE(QProcess::execute("umount", {target}), 0);
    QVERIFY(t.sync(t.b));
    QCOMPARE(t.folder(), t.expected(t.b));
#endif
}

// "📥 下载/更新选中MOD" takes the package the switch has just linked in from the
// store: recorded, and nothing fetched or asked of the drive.
void TestServers::download_takes_what_the_switch_linked() {
    TwoServers t;
    QVERIFY(t.sync(t.a));
    Window& w = t.open(t.b);
    QVERIFY(w.select("s"));
    w.tarrow.download_btn->click();
    QVERIFY(w.wait_idle());
    QCOMPARE(t.b.server.hits("/down/s.pak"), 0);
    QVERIFY(w.saw_status("🔀 已切换到本服务器的 MOD（1 个）"));
    QCOMPARE(w.dialogs.log.at(0).title, QString("成功"));
    QCOMPARE(recorded_version("s"), QString("1"));
    QCOMPARE(read_file(QDir(t.mods).filePath("s.pak")), t.b.packages.at("s.pak"));
    QVERIFY(!QFileInfo::exists(QDir(t.mods).filePath("a.pak")));
}

// Players clean up by deleting "~Mods": the next sync brings the set back from the
// store into a new folder, fetching nothing.
void TestServers::deleted_mods_folder_comes_back_from_the_store() {
    TwoServers t;
    QVERIFY(t.sync(t.a));
    QVERIFY(t.sync(t.b));
    QVERIFY(QDir(t.mods).removeRecursively());
    QVERIFY(t.sync(t.a));
    Files expected = t.a.packages;
    QCOMPARE(t.folder(), expected);
    QCOMPARE(t.a.fetches(), 3);
    QVERIFY(t.a.w->saw_status("🔀 已切换到本服务器的 MOD（3 个）"));
}

// A mod the player removed is out of this server's set for good: the start does not
// link it back from the store, though the other server uses the same package.
void TestServers::a_removed_mod_stays_removed() {
    TwoServers t;
    QVERIFY(t.sync(t.a));
    QVERIFY(t.sync(t.b));
    Window& w = *t.b.w;
    QVERIFY(w.select("s"));
    w.dialogs.answers = {true};
    w.tarrow.delete_mod_btn->click();
    QVERIFY(w.wait_idle());
    QCOMPARE(w.dialogs.log.back().text, QString("MOD [模组s.pak] 文件和记录已删除"));
    QVERIFY(!QFileInfo::exists(QDir(t.mods).filePath("s.pak")));

    // The start's question is declined: the game starts with the set as the list shows it.
    for (Launcher* launcher : {&t.a, &t.b}) {
        Window& started = t.open(*launcher);
        QFile::remove("launch_args.txt");
        started.dialogs.answers = {false};
        started.tarrow.launch_game();
        QTRY_VERIFY(QFileInfo::exists("launch_args.txt"));
        QCOMPARE(QFileInfo::exists(QDir(t.mods).filePath("s.pak")), launcher == &t.a);
    }
    const auto rows = t.b.w->rows();
    const auto s_row = std::find_if(rows.begin(), rows.end(),
                                    [](const QStringList& row) { return row[0] == "模组s.pak"; });
    QVERIFY(s_row != rows.end());
    QCOMPARE(s_row->at(2), QString("未安装"));
}

// A removal while another launcher holds the store says so at once and takes nothing.
void TestServers::removal_while_another_launcher_holds_the_store() {
    TwoServers t;
    QVERIFY(t.sync(t.b));
    Window& w = *t.b.w;
    auto other = std::make_unique<ModStore>(t.mods, game_library::store_path(t.lib),
                                            ModStore::server_of("http://other/", {}, {}));
    QVERIFY(other->open());
    QVERIFY(w.select("s"));
    w.dialogs.answers = {true};
    w.tarrow.delete_mod_btn->click();
    QVERIFY(w.wait_idle());
    QCOMPARE(w.dialogs.log.back(),
             (Dialog{"warning", "警告", "另一个启动器正在使用 MOD 目录，请等它完成后再删除。"}));
    QCOMPARE(read_file(QDir(t.mods).filePath("s.pak")), t.b.packages.at("s.pak"));
    QCOMPARE(recorded_version("s"), QString("1"));
}

// A program writes into a package through its link and puts its time back: the
// object another server would take under its own name is read first, and fetched
// when it no longer holds its hash.
void TestServers::an_object_edited_in_place_is_not_handed_on() {
    TwoServers t;
    const QByteArray shared = t.a.packages.at("s.pak");
    t.b.publish({{"t.pak", shared}});
    QVERIFY(t.sync(t.a));
    const QString path = QDir(t.mods).filePath("s.pak");
    const auto modified = std::filesystem::last_write_time(native_path(path));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(1000));
        QCOMPARE(file.write("edited in place"), qint64(15));
    }
    std::filesystem::last_write_time(native_path(path), modified); // to the tick
    QCOMPARE(
        file_stamp(path)->modified,
        file_stamp(
            QDir(game_library::store_path(t.lib))
                .filePath("objects/" +
                          QCryptographicHash::hash(shared, QCryptographicHash::Sha256).toHex()))
            ->modified);
    QVERIFY(t.sync(t.b));
    QCOMPARE(read_file(QDir(t.mods).filePath("t.pak")), shared);
    QCOMPARE(t.b.server.hits("/down/t.pak"), 1);
    QCOMPARE(t.b.w->dialogs.log.at(0).text, QString("同步完成：已安装/更新 1 个MOD。"));
}

void TestServers::a_package_found_whole_is_switched_too_data() {
    each_launcher_its_own_set_data();
}

// A's package already in the mods folder byte for byte (copied by hand): A's sync
// takes it without a fetch, and B's set then takes its place as it does for any
// package A fetched.
void TestServers::a_package_found_whole_is_switched_too() {
    QFETCH(bool, links);
    TwoServers t;
    t.links = links;
    write_file(QDir(t.mods).filePath("a.pak"), t.a.packages.at("a.pak"));
    QVERIFY(t.sync(t.a));
    QCOMPARE(t.a.server.hits("/down/a.pak"), 0);
    QCOMPARE(t.folder(), t.expected(t.a));

    QVERIFY(t.sync(t.b));
    QCOMPARE(t.folder(), t.expected(t.b));
    QVERIFY(t.sync(t.a));
    QCOMPARE(t.folder(), t.expected(t.a));
    QCOMPARE(t.a.server.hits("/down/a.pak"), 0);
}

void TestServers::parked_packages_wait_their_turn_data() {
    each_launcher_its_own_set_data();
}

// A's packages parked in the store while B's set is in the mods folder: A's rows
// say so rather than ask for a repair, and follow the start's switch back.
void TestServers::parked_packages_wait_their_turn() {
    QFETCH(bool, links);
    TwoServers t;
    t.links = links;
    QVERIFY(t.sync(t.a));
    QVERIFY(t.sync(t.b));
    const auto statuses = [](const Window& w) {
        std::map<QString, QString> by_name;
        for (const QStringList& row : w.rows())
            by_name[row.at(0)] = row.at(3);
        return by_name;
    };
    using Statuses = std::map<QString, QString>;
    // As the player's launcher starts: on the library it keeps.
    game_library::save_settings(QDir(t.a.dir.path()).filePath(Tarrow::SETTINGS_FILE), t.lib);
    Window& w = t.open(t.a);
    QCOMPARE(statuses(w), (Statuses{{"模组a.pak", "未启用（其他服务器）"},
                                    {"模组s.pak", "最新"},
                                    {"模组x.pak", "未启用（其他服务器）"}}));
    w.tarrow.launch_game();
    QCOMPARE(t.folder(), t.expected(t.a));
    QVERIFY(w.dialogs.log.empty()); // nothing to sync first
    QTRY_VERIFY(QFileInfo::exists("launch_args.txt"));
    QCOMPARE(statuses(w),
             (Statuses{{"模组a.pak", "最新"}, {"模组s.pak", "最新"}, {"模组x.pak", "最新"}}));

    // A package changed in the mods folder still asks for its repair.
    QFile::remove("launch_args.txt");
    write_file(QDir(t.mods).filePath("a.pak"), "changed");
    QVERIFY(t.sync(t.b));
    Window& again = t.open(t.a);
    QCOMPARE(statuses(again)["模组x.pak"], QString("未启用（其他服务器）"));
    QCOMPARE(statuses(again)["模组a.pak"], QString("需修复"));
}

// A sync that only switches A's set back in moves no bytes: the rows follow it.
void TestServers::rows_follow_a_sync_that_only_switches() {
    TwoServers t;
    QVERIFY(t.sync(t.a));
    QVERIFY(t.sync(t.b));
    game_library::save_settings(QDir(t.a.dir.path()).filePath(Tarrow::SETTINGS_FILE), t.lib);
    Window& w = t.open(t.a);
    QCOMPARE(w.rows().at(0).at(3), QString("未启用（其他服务器）"));
    w.tarrow.sync_all_mods();
    QVERIFY(w.wait_idle());
    QCOMPARE(t.folder(), t.expected(t.a));
    QCOMPARE(w.dialogs.log.back().text, QString("🟢 所有 MOD 已是最新且文件完好。"));
    for (const QStringList& row : w.rows())
        QCOMPARE(row.at(3), QString("最新"));
}

TARROW_TEST_MAIN(TestServers)
#include "test_servers.moc"
