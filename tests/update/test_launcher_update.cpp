// The launcher's own update on real files in a temporary program folder: which zip
// entries it unpacks, the brand it carries over, the swap and its revert, what a
// start after a kill at any step finds, and the whole update through the window,
// with a stand-in new program that confirms, exits at once or never answers.
#include "common/brand_slots.h"
#include "common/diagnostics.h"
#include "common/minisign.h"
#include "support/test_main.h"
#include "support/window_fixture.h"
#include "update/launcher_update.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <map>
#ifdef Q_OS_WIN
#include <windows.h>
#endif

using namespace launcher_update;

namespace {

// The built program as a release is: a build configured with another catalogue
// address would be a branded one, and keep its brand.
QByteArray program() {
    static const QByteArray bytes = [] {
        QByteArray exe = slot_bytes(read_file(QStringLiteral(TARROW_PROGRAM)));
        const auto found = brand::find_slots(exe);
        if (!std::holds_alternative<brand::Slots>(found) ||
            !brand::write_owner_values(exe, std::get<brand::Slots>(found),
                                       {{brand::CATALOGUE_URL, TARROW_RELEASE_CATALOGUE_URL},
                                        {brand::BUILTIN_MOD_URL, TARROW_RELEASE_BUILTIN_MOD_URL},
                                        {brand::CREDIT, TARROW_RELEASE_CREDIT},
                                        {brand::CATALOGUE_KEY, TARROW_RELEASE_CATALOGUE_KEY}})
                 .isEmpty())
            qFatal("the built program has no slots to write");
        return exe;
    }();
    return bytes;
}

const brand::OwnerValues owner{
    {brand::CATALOGUE_URL, "https://servers.example/一号/catalogue.json"},
    {brand::BUILTIN_MOD_URL, "https://servers.example/builtin.pak"},
    {brand::CREDIT, "一号服务器"},
    {brand::CATALOGUE_KEY, ""}};

brand::OwnerValues owner_values_of(const QByteArray& bytes) {
    const auto found = brand::find_slots(bytes);
    if (!std::holds_alternative<brand::Slots>(found))
        return {};
    return brand::owner_values(std::get<brand::Slots>(found));
}

using Files = std::map<QString, QByteArray>;

// A program folder as a player has it: the old program, its libraries, and the
// player's settings and records beside them, which nothing may touch.
struct Folder {
    WorkingDir dir;
    Paths paths{dir.path(JOURNAL_FILE), dir.path(), "tarrow.exe"};
    const Files old_files{{"tarrow.exe", "old program"},
                          {"Qt6Core.dll", "old core"},
                          {"platforms/qwindows.dll", "old platform"},
                          {"settings.txt", "D:/SteamLibrary"},
                          {"mod_version.json", R"({"m":{"version":"1"}})"}};
    // As unpack() leaves them: the program last.
    const QStringList staged{"Qt6Core.dll", "platforms/qwindows.dll", "new.dll", "tarrow.exe"};
    Folder() {
        for (const auto& [name, bytes] : old_files)
            write_file(dir.path(name), bytes);
        for (const QString& name : staged)
            write_file(QDir(paths.staging()).filePath(name), "new " + name.toUtf8());
    }
    Files new_files() const {
        Files files = old_files;
        for (const QString& name : staged)
            files[name] = "new " + name.toUtf8();
        return files;
    }
    // What the folder holds, without the staging folder and the journal.
    Files now() const {
        Files files = files_below(dir.path());
        std::erase_if(files, [](const auto& file) {
            return file.first.startsWith(QLatin1String(STAGING_FOLDER) + u'/') ||
                   file.first == QLatin1String(JOURNAL_FILE);
        });
        return files;
    }
};

// Stands in for a kill: the swap stops after this many renames, leaving what it did.
struct Killed {};
Rename killed_after(int renames) {
    auto count = std::make_shared<int>(0);
    return [count, renames](const QString& from, const QString& to) -> QString {
        if ((*count)++ == renames)
            throw Killed{};
        return QFile::rename(from, to) ? QString() : QStringLiteral("rename failed");
    };
}

const minisign::KeyPair& key() {
    static const minisign::KeyPair pair = minisign::generate_key_pair();
    return pair;
}

// A new program that does what the row asks, with a Tarrow program's slots after
// its own bytes for the unpacking to find.
QByteArray stand_in_program() {
    return read_file(QStringLiteral(TARROW_STAND_IN_LAUNCHER)) + program();
}

// A player's launcher folder with the old program, a server offering a newer one.
struct Offer {
    WorkingDir dir;
    TestServer server;
    QString version = "1.3.0";
    QByteArray zip;
    QString sha256;
    bool signed_catalogue = true;
    QString package_url; // empty: the server's
    QString mods = "[]";
    qint64 signed_at = 1797483026;
    const Files old_files{{"program/tarrow.exe", "old program"},
                          {"program/Qt6Core.dll", "old core"},
                          {"settings.txt", "D:/SteamLibrary"},
                          {"mod_version.json", R"({"m":{"version":"1"}})"}};
    std::unique_ptr<Window> w;

    explicit Offer(const QString& then) {
        for (const auto& [name, bytes] : old_files)
            write_file(dir.path(name), bytes);
        write_file("stand_in_launcher.txt", then.toUtf8());
        zip = zip_of({{"Qt6Core.dll", "new core"}, {"tarrow.exe", stand_in_program()}});
        sha256 = QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex();
        server.route("/down/tarrow-1.3.0-win64.zip", zip.toStdString());
    }
    // The catalogue that offers this version's zip, signed at `signed_at`.
    TarrowConfig route_catalogue() {
        const std::string document =
            QStringLiteral(R"({"launcher_version":"%1","launcher_update_url":"%2",)"
                           R"("launcher_package":{"url":"%3","size":%4,"sha256":"%5"},"mods":%6})")
                .arg(version, server.url("/page"),
                     package_url.isEmpty() ? server.url("/down/tarrow-1.3.0-win64.zip")
                                           : package_url)
                .arg(zip.size())
                .arg(sha256)
                .arg(mods)
                .toStdString();
        server.route("/catalogue.json", document);
        TarrowConfig config = Window::test_config();
        if (signed_catalogue) {
            config.catalogue_key = QString::fromLatin1(minisign::public_key_line(key().public_key));
            server.route("/catalogue.json.minisig",
                         minisign::write_signature(
                             minisign::sign(key().secret, QByteArray::fromStdString(document),
                                            "timestamp:" + QByteArray::number(signed_at) +
                                                "\tfile:catalogue.json\thashed"))
                             .toStdString());
        }
        return config;
    }
    void start(bool self_update = true, bool yes = true, int confirm_ms = 20000) {
        TarrowConfig config = route_catalogue();
        config.self_update = self_update;
        config.program_path = dir.path("program/tarrow.exe");
        config.update_confirm_ms = confirm_ms;
        w = std::make_unique<Window>(server, config);
        w->dialogs.answers.push_back(yes);
    }
    Files now() const {
        Files files = files_below(dir.path());
        std::erase_if(files, [](const auto& file) {
            return file.first == QLatin1String(JOURNAL_FILE) ||
                   file.first == QLatin1String(FAILED_FILE) ||
                   file.first == QLatin1String(DIAGNOSTIC_LOG) ||
                   file.first == "catalogue_signed_time.txt" ||
                   file.first == "stand_in_launcher.txt";
        });
        return files;
    }
};

} // namespace

class TestLauncherUpdate : public QObject {
    Q_OBJECT
private slots:
    void entry_names_data();
    void entry_names();
    void unpack_data();
    void unpack();
    void unpack_beyond_the_drive();
    void swap_and_revert();
    void failed_rename_data();
    void failed_rename();
    void kill_data();
    void kill();
    void damaged_journal_data();
    void damaged_journal();
    void read_only_folder();
    void offered_data();
    void offered();
    void a_sync_offers_what_it_read();
    void updated_data();
    void updated();
    void killed_during_the_download();
    void cancelled_during_the_download();
};

void TestLauncherUpdate::entry_names_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("the program") << QByteArray("tarrow.exe") << true;
    QTest::newRow("in a folder") << QByteArray("platforms/qwindows.dll") << true;
    QTest::newRow("a folder's own entry") << QByteArray("translations/") << true;
    QTest::newRow("climbs out") << QByteArray("../tarrow.exe") << false;
    QTest::newRow("climbs out midway") << QByteArray("a/../../b.dll") << false;
    QTest::newRow("absolute") << QByteArray("/etc/passwd") << false;
    QTest::newRow("a drive") << QByteArray("C:/Windows/x.dll") << false;
    QTest::newRow("a backslash") << QByteArray("..\\x.dll") << false;
    QTest::newRow("another stream") << QByteArray("tarrow.exe:evil") << false;
    QTest::newRow("a device") << QByteArray("plugins/aux.dll") << false;
    QTest::newRow("an empty part") << QByteArray("a//b.dll") << false;
    QTest::newRow("nothing") << QByteArray("") << false;
}

void TestLauncherUpdate::entry_names() {
    QFETCH(QByteArray, name);
    QFETCH(bool, allowed);
    QCOMPARE(entry_refusal(name).isEmpty(), allowed);
}

void TestLauncherUpdate::unpack_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error"); // empty: unpacked
    QTest::newRow("a release takes the running program's brand") << "release"
                                                                 << "";
    QTest::newRow("a branded program keeps its own") << "branded"
                                                     << "";
    QTest::newRow("an entry that climbs out") << "climbs"
                                              << "zip 中的路径不安全";
    QTest::newRow("an absolute entry") << "absolute"
                                       << "zip 中的路径不安全";
    QTest::newRow("no program") << "no program"
                                << "zip 中没有 tarrow.exe";
    QTest::newRow("the program in a folder") << "program in a folder"
                                             << "不在根目录";
    QTest::newRow("a program without slots") << "not tarrow"
                                             << "不是 Tarrow 启动器程序";
}

void TestLauncherUpdate::unpack() {
    QFETCH(QString, kind);
    QFETCH(QString, error);
    WorkingDir dir;
    QByteArray exe = kind == "not tarrow" ? QByteArray("MZ just a program") : program();
    const brand::OwnerValues own{{brand::CATALOGUE_URL, "https://new.example/c.json"},
                                 {brand::BUILTIN_MOD_URL, "https://new.example/b.pak"},
                                 {brand::CREDIT, "新服务器"},
                                 {brand::CATALOGUE_KEY, ""}};
    if (kind == "branded") {
        const auto found = brand::find_slots(exe);
        QVERIFY(brand::write_owner_values(exe, std::get<brand::Slots>(found), own).isEmpty());
    }
    std::vector<std::pair<QString, QByteArray>> entries{{"Qt6Core.dll", random_bytes(40000, 1)},
                                                        {"platforms/qwindows.dll", "platform"},
                                                        {"q/evil.dll", "evil"},
                                                        {"Settings.TXT", "a release's own"}};
    if (kind == "program in a folder")
        entries.push_back({"bin/tarrow.exe", exe});
    else if (kind != "no program")
        entries.push_back({"tarrow.exe", exe});
    QByteArray zip = zip_of(entries);
    // Same length, so that the zip stays whole: only the name changes.
    if (kind == "climbs")
        zip.replace("q/evil.dll", "../evil.dl");
    else if (kind == "absolute")
        zip.replace("q/evil.dll", "/qevil.dll");
    // The player renamed the program: the new one takes that name.
    const Paths paths{
        dir.path(JOURNAL_FILE), dir.path("program"), "一号启动器.exe", {"settings.txt"}};
    const Unpacked unpacked = launcher_update::unpack(zip, paths, owner);
    if (!error.isEmpty()) {
        QVERIFY2(unpacked.error.contains(error), qPrintable(unpacked.error));
        QVERIFY(files_below(paths.staging()).empty());
        return;
    }
    QVERIFY2(unpacked.error.isEmpty(), qPrintable(unpacked.error));
    QCOMPARE(unpacked.files, QStringList({"Qt6Core.dll", "platforms/qwindows.dll", "q/evil.dll",
                                          "一号启动器.exe"}));
    const Files staged = files_below(paths.staging());
    QCOMPARE(staged.at("Qt6Core.dll"), entries[0].second);
    QCOMPARE(staged.at("platforms/qwindows.dll"), QByteArray("platform"));
    QVERIFY(!staged.count("tarrow.exe"));
    QVERIFY(!staged.count("Settings.TXT")); // the player's, whatever a zip holds
    const QByteArray placed = staged.at("一号启动器.exe");
    QCOMPARE(placed.size(), exe.size()); // the slots rewritten in place, nothing moved
    QCOMPARE(owner_values_of(placed), kind == "release" ? owner : own);
    QVERIFY(QFileInfo(QDir(paths.staging()).filePath("一号启动器.exe")).isExecutable());
}

// A zip that unpacks to more than its drive holds is refused before anything is written.
void TestLauncherUpdate::unpack_beyond_the_drive() {
#ifdef Q_OS_WIN
    QSKIP("tmpfs mounts are Linux's");
#else
    WorkingDir dir;
    SmallDrive drive(dir.path("program"), 1 << 20);
    if (!drive.mounted)
        QSKIP("needs tmpfs mounts (root)");
    // Compressed to a few KB, each entry well within its own cap.
    const QByteArray zip = zip_of({{"tarrow.exe", program()},
                                   {"a.dll", QByteArray(600 << 10, 'a')},
                                   {"b.dll", QByteArray(600 << 10, 'b')}});
    QVERIFY(zip.size() < (200 << 10));
    const Paths paths{dir.path(JOURNAL_FILE), drive.path, "tarrow.exe"};
    const Unpacked unpacked = launcher_update::unpack(zip, paths, owner);
    QVERIFY2(unpacked.error.startsWith("磁盘空间不足：解压需要 "), qPrintable(unpacked.error));
    QVERIFY(files_below(drive.path).empty());
#endif
}

void TestLauncherUpdate::swap_and_revert() {
    Folder f;
    QCOMPARE(swap_in(f.paths, f.staged, "1.3.0"), QString());
    Files expected = f.new_files();
    expected["tarrow.exe.old"] = "old program";
    expected["Qt6Core.dll.old"] = "old core";
    expected["platforms/qwindows.dll.old"] = "old platform";
    QCOMPARE(f.now(), expected);
    QCOMPARE(read_journal(f.paths.journal)->step, Step::Swapped);
    // The new program did not confirm: everything is as before, the new file gone.
    QCOMPARE(revert(f.paths), QString());
    QCOMPARE(f.now(), f.old_files);
    QVERIFY(!QFileInfo::exists(f.paths.staging()));
}

void TestLauncherUpdate::failed_rename_data() {
    QTest::addColumn<int>("failing"); // which rename fails
    // Two renames for each file that was there, one for the new file.
    const char* steps[] = {
        "the first library aside", "the first library in", "the second library aside",
        "the second library in",   "the new file in",      "the program aside",
        "the program in"};
    for (int i = 0; i < 7; ++i)
        QTest::newRow(steps[i]) << i;
}

void TestLauncherUpdate::failed_rename() {
    QFETCH(int, failing);
    Folder f;
    int count = 0;
    // An antivirus or another program holding the file.
    const Rename held = [&](const QString& from, const QString& to) -> QString {
        if (count++ == failing)
            return QStringLiteral("另一个程序正在使用此文件");
        return QFile::rename(from, to) ? QString() : QStringLiteral("rename failed");
    };
    const QString error = swap_in(f.paths, f.staged, "1.3.0", held);
    QVERIFY2(error.contains("另一个程序正在使用此文件"), qPrintable(error));
    QCOMPARE(f.now(), f.old_files);
    QVERIFY(!QFileInfo::exists(f.paths.staging()));
}

void TestLauncherUpdate::kill_data() {
    QTest::addColumn<int>(
        "renames"); // done before the kill, of 7; -1: after the journal's last step
    QTest::addColumn<bool>("new_program"); // the program then in place is the new one
    QTest::newRow("before any rename") << 0 << false;
    QTest::newRow("a library aside") << 1 << false;
    QTest::newRow("a library in") << 2 << false;
    QTest::newRow("the new file in") << 5 << false;
    // Only the old program, started by hand, can run then: it puts itself back.
    QTest::newRow("the program aside") << 6 << false;
    QTest::newRow("the program in, the journal not yet told") << 7 << true;
    QTest::newRow("swapped, not yet confirmed") << -1 << true;
}

void TestLauncherUpdate::kill() {
    QFETCH(int, renames);
    QFETCH(bool, new_program);
    Folder f;
    if (renames >= 0 && renames < 7) {
        try {
            swap_in(f.paths, f.staged, "1.3.0", killed_after(renames));
            QFAIL("not killed");
        } catch (const Killed&) {
        }
    } else {
        QCOMPARE(swap_in(f.paths, f.staged, "1.3.0"), QString());
        if (renames == 7) // every rename done, the journal not yet told
            write_file(f.paths.journal,
                       read_file(f.paths.journal).replace("\"swapped\"", "\"swapping\""));
    }
    QCOMPARE(read_journal(f.paths.journal)->step, renames < 0 ? Step::Swapped : Step::Swapping);
    const QString said = recover(f.paths, new_program ? "1.3.0" : "1.2.0");
    if (!new_program) {
        QCOMPARE(said, failure_text("更新被中断 (the update was interrupted)"));
        QCOMPARE(f.now(), f.old_files);
        return;
    }
    QCOMPARE(said, QString());
    // The new program confirms once it works; its next start clears the old files.
    QVERIFY(confirm(f.paths, "1.3.0"));
    QVERIFY(!confirm(f.paths, "1.3.0"));
    QCOMPARE(recover(f.paths, "1.3.0"), QString());
    QCOMPARE(f.now(), f.new_files());
    QVERIFY(!QFileInfo::exists(f.paths.staging()));
}

void TestLauncherUpdate::damaged_journal_data() {
    QTest::addColumn<QByteArray>("journal");
    QTest::newRow("not JSON") << QByteArray("{\"step\":\"swa");
    QTest::newRow("a name that climbs out")
        << QByteArray(R"({"step":"swapping","version":"1.3.0","files":["../x"],"replaced":[]})");
    QTest::newRow("not an object") << QByteArray("[1,2]");
}

// Nothing that the journal does not vouch for is deleted or moved.
void TestLauncherUpdate::damaged_journal() {
    QFETCH(QByteArray, journal);
    Folder f;
    write_file(f.dir.path("x"), "a file of the player's");
    write_file(f.paths.journal, journal);
    QCOMPARE(recover(f.paths, "1.2.0"), QString());
    Files expected = f.old_files;
    expected["x"] = "a file of the player's";
    QCOMPARE(f.now(), expected);
    QVERIFY(!QFileInfo::exists(f.paths.journal));
}

void TestLauncherUpdate::read_only_folder() {
#ifdef Q_OS_WIN
    QSKIP("a read-only mount is made on Linux");
#else
    WorkingDir dir;
    QCOMPARE(folder_refusal(dir.path()), QString());
    QDir().mkpath(dir.path("ro"));
    QProcess mount;
    mount.start("mount", {"-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", dir.path("ro")});
    if (!mount.waitForFinished(10000) || mount.exitCode() != 0)
        QSKIP("no rights to mount a file system here");
    const QString refusal = folder_refusal(dir.path("ro"));
    QProcess::execute("umount", {dir.path("ro")});
    QVERIFY2(refusal.startsWith("程序文件夹无法写入: " + dir.path("ro")), qPrintable(refusal));
#endif
}

void TestLauncherUpdate::offered_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("question"); // how the asked question begins; empty: none
    QTest::newRow("signed, newer") << "signed"
                                   << "🚨 启动器有新版本！\n\n当前版本: v1.2.0\n"
                                      "最新版本: v1.3.0\n大小: ";
    // Without a key, or where the program cannot replace itself: the web page.
    QTest::newRow("unsigned") << "unsigned"
                              << "🚨 启动器有新版本！\n\n当前版本: v1.2.0\n"
                                 "最新版本: v1.3.0\n\n是否立即前往下载？";
    QTest::newRow("no self-update here") << "off"
                                         << "🚨 启动器有新版本！\n\n当前版本: v1.2.0\n"
                                            "最新版本: v1.3.0\n\n是否立即前往下载？";
    QTest::newRow("not newer") << "same"
                               << "";
    QTest::newRow("older") << "older"
                           << "";
}

// What is asked, and that nothing is fetched or changed on a no.
void TestLauncherUpdate::offered() {
    QFETCH(QString, kind);
    QFETCH(QString, question);
    Offer o("confirms");
    o.signed_catalogue = kind != "unsigned";
    o.version = kind == "same" ? "1.2.0" : kind == "older" ? "1.0.9" : "1.3.0";
    if (kind == "file")
        o.package_url = "file:///C:/Windows/System32/tarrow.zip";
    o.start(kind != "off", false);
    QVERIFY(o.w->wait_checks(1));
    if (question.isEmpty()) {
        QVERIFY(o.w->dialogs.log.empty());
    } else {
        QCOMPARE(int(o.w->dialogs.log.size()), 1);
        QCOMPARE(o.w->dialogs.log[0].title, QString("程序更新"));
        QVERIFY2(o.w->dialogs.log[0].text.startsWith(question),
                 qPrintable(o.w->dialogs.log[0].text));
    }
    // The next check, as after a sync, asks no more.
    o.w->tarrow.check_cloud_config_async();
    QVERIFY(o.w->wait_checks(2));
    QCOMPARE(int(o.w->dialogs.log.size()), question.isEmpty() ? 0 : 1 + (kind != "signed"));
    QVERIFY(o.w->wait_idle());
    QCOMPARE(o.server.hits("/down/tarrow-1.3.0-win64.zip"), 0);
    QCOMPARE(o.now(), o.old_files);
}

// A window left open offers a newer launcher that its sync has just read, once, even
// when the sync had nothing to move and so no check of its own followed.
void TestLauncherUpdate::a_sync_offers_what_it_read() {
    Offer o("confirms");
    const QString lib = make_library(o.dir.path("lib"));
    write_file(o.dir.path("settings.txt"), lib.toUtf8());
    write_file(QDir(game_library::mods_path(lib)).filePath("m.pak"), "in place");
    o.mods = QStringLiteral(R"([{"id":"m","name":"M","version":"1","url":"%1","size":8,)"
                            R"("sha256":"%2"}])")
                 .arg(o.server.url("/down/m.pak"),
                      QCryptographicHash::hash("in place", QCryptographicHash::Sha256).toHex());
    o.version = "1.2.0"; // this launcher's own: nothing to offer yet
    o.start(true, false);
    QVERIFY(o.w->wait_checks(1));
    QVERIFY(o.w->dialogs.log.empty());
    o.version = "1.3.0";
    o.signed_at += 60;
    o.route_catalogue();
    o.w->tarrow.sync_all_mods();
    QVERIFY(o.w->wait_idle());
    QCOMPARE(o.server.hits("/down/m.pak"), 0);
    QCOMPARE(o.w->dialogs.log.size(), size_t(2));
    QCOMPARE(o.w->dialogs.log[0].text, QString("🟢 所有 MOD 已是最新且文件完好。"));
    QCOMPARE(o.w->dialogs.log[1].title, QString("程序更新"));
    QVERIFY(o.w->dialogs.log[1].text.contains("最新版本: v1.3.0"));
    // Declined: the next sync does not ask again.
    o.w->tarrow.sync_all_mods();
    QVERIFY(o.w->wait_idle());
    QCOMPARE(o.w->dialogs.log.size(), size_t(3));
}

void TestLauncherUpdate::updated_data() {
    QTest::addColumn<QString>("then");   // what the new program does, or what is wrong
    QTest::addColumn<QString>("reason"); // how the failure reads; empty: updated
    QTest::newRow("confirms") << "confirms"
                              << "";
    QTest::newRow("exits at once") << "exits"
                                   << "新程序启动后退出";
    QTest::newRow("never answers") << "never answers"
                                   << "新程序 1 秒内未确认启动";
    QTest::newRow("a wrong SHA-256") << "wrong hash"
                                     << "下载失败: ";
    QTest::newRow("an entry that climbs out") << "climbs"
                                              << "zip 中的路径不安全";
}

void TestLauncherUpdate::updated() {
    QFETCH(QString, then);
    QFETCH(QString, reason);
    Offer o(then);
    if (then == "wrong hash")
        o.sha256 = QString(64, u'0');
    if (then == "climbs") {
        o.zip.replace("Qt6Core.dll", "../Core.dll");
        o.sha256 = QCryptographicHash::hash(o.zip, QCryptographicHash::Sha256).toHex();
        o.server.route("/down/tarrow-1.3.0-win64.zip", o.zip.toStdString());
    }
#ifdef Q_OS_WIN
    HANDLE held = INVALID_HANDLE_VALUE;
    if (then == "held") {
        held = CreateFileW(reinterpret_cast<const wchar_t*>(
                               QDir::toNativeSeparators(o.dir.path("program/Qt6Core.dll")).utf16()),
                           GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(held != INVALID_HANDLE_VALUE);
        reason = QDir::toNativeSeparators(o.dir.path("program/Qt6Core.dll")) + ": ";
    }
    const auto let_go = qScopeGuard([&] {
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(held);
    });
#endif
    o.start(true, true, then == "never answers" ? 1000 : 20000);
    QSignalSpy replaced(&o.w->tarrow, &Tarrow::replaced_by_update);
    if (reason.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(replaced.size(), 1, 20000);
        QVERIFY(o.w->saw_status("✅ 新版启动器 v1.3.0 已启动"));
        Files expected = o.old_files;
        expected.erase("program/tarrow.exe");
        expected["program/Qt6Core.dll"] = "new core";
        expected["program/Qt6Core.dll.old"] = "old core";
        expected["program/tarrow.exe.old"] = "old program";
        Files now = o.now();
        const QByteArray placed = now["program/tarrow.exe"];
        now.erase("program/tarrow.exe");
        QCOMPARE(now, expected); // the settings and records as they were
        QCOMPARE(placed.size(), stand_in_program().size());
        // The release took this launcher's brand: its catalogue, its key.
        QCOMPARE(owner_values_of(placed)[brand::CATALOGUE_URL],
                 o.server.url("/catalogue.json").toUtf8());
        QCOMPARE(owner_values_of(placed)[brand::CATALOGUE_KEY],
                 minisign::public_key_line(key().public_key));
        QCOMPARE(read_journal(o.dir.path(JOURNAL_FILE))->step, Step::Confirmed);
        return;
    }
    QVERIFY(o.w->wait_idle(20000));
    QCOMPARE(replaced.size(), 0);
    QVERIFY(!o.w->dialogs.log.empty());
    // What happened and what to do in Chinese; the reason beside it, and in the log.
    const Dialog& told = o.w->dialogs.log.back();
    QCOMPARE(told.text, failure_advice("1.3.0"));
    QVERIFY2(told.details.startsWith(reason), qPrintable(told.details));
    QVERIFY(o.w->saw_status("❌ 程序更新失败，已恢复原版本。"));
    QVERIFY(
        read_file(DIAGNOSTIC_LOG).contains(("    " + told.details.section(u'\n', 0, 0)).toUtf8()));
    // The old program whole, nothing left of the update.
    QCOMPARE(o.now(), o.old_files);
    QVERIFY(!QFileInfo::exists(o.dir.path("program/.tarrow-update")));
    // The next start does not ask about the same bytes again; other bytes are asked.
    o.w.reset();
    o.start();
    QVERIFY(o.w->wait_checks(1));
    QVERIFY(o.w->dialogs.log.empty());
    o.w.reset();
    o.sha256 = QString(64, u'1');
    o.start(true, false);
    QVERIFY(o.w->wait_checks(1));
    QCOMPARE(o.w->dialogs.log.size(), size_t(1));
    QCOMPARE(o.w->dialogs.log[0].kind, QString("question"));
}

// A launcher killed while it downloaded, or unpacked, starts as before and leaves
// nothing of it.
void TestLauncherUpdate::killed_during_the_download() {
    Offer o("confirms");
    write_file(DOWNLOAD_FILE, o.zip.left(1000));
    write_file(o.dir.path("program/.tarrow-update/Qt6Core.dll"), "half");
    o.start(true, false);
    QVERIFY(o.w->wait_checks(1));
    QVERIFY(!QFileInfo::exists(DOWNLOAD_FILE));
    QVERIFY(!QFileInfo::exists(o.dir.path("program/.tarrow-update")));
    QCOMPARE(o.now(), o.old_files);
    QCOMPARE(o.w->dialogs.log.size(), size_t(1)); // the question, answered no
}

// The zip comes with progress on the bar, and "⏹ 取消" stops it with nothing changed.
void TestLauncherUpdate::cancelled_during_the_download() {
    Offer o("confirms");
    o.zip += random_bytes(1 << 20, 5); // after the end record's comment would be: not read
    o.sha256 = QCryptographicHash::hash(o.zip, QCryptographicHash::Sha256).toHex();
    TestServer::Reply paced;
    paced.body = o.zip.toStdString();
    paced.pace_ms = 100;
    paced.chunk_bytes = 32 * 1024;
    o.server.route("/down/tarrow-1.3.0-win64.zip", paced);
    o.start();
    QTRY_VERIFY_WITH_TIMEOUT(!o.w->tarrow.progress_bar->isHidden(), 10000);
    QVERIFY(o.w->saw_status("⬇️ 正在下载新版启动器 v1.3.0..."));
    QVERIFY(!o.w->tarrow.cancel_btn->isHidden());
    o.w->tarrow.cancel_btn->click();
    QVERIFY(o.w->wait_idle());
    QVERIFY(o.w->saw_status("⏹ 已取消程序更新"));
    QCOMPARE(o.w->dialogs.log.size(), size_t(1)); // the question alone
    QVERIFY(!QFileInfo::exists(DOWNLOAD_FILE));
    QCOMPARE(o.now(), o.old_files);
}

TARROW_TEST_MAIN(TestLauncherUpdate)
#include "test_launcher_update.moc"
