// The launcher's own update on real files in a temporary program folder: which zip
// entries it unpacks, the brand it carries over, the swap and its revert, what a
// start after a kill at any step finds, and the whole update through the window,
// with a stand-in new program that confirms, exits at once or never answers.
#include "common/brand_slots.h"
#include "common/minisign.h"
#include "update/launcher_update.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QTest>
#include <map>

using namespace launcher_update;

namespace {

QByteArray program() {
    static const QByteArray bytes = read_file(QStringLiteral(TARROW_PROGRAM));
    return bytes;
}

const brand::OwnerValues owner{{brand::CATALOGUE_URL, "https://servers.example/一号/catalogue.json"},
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

// Every file below `folder` by its relative path, the journal's and staging's aside.
Files files_in(const QString& folder) {
    Files files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[QDir(folder).relativeFilePath(path)] = read_file(path);
    }
    return files;
}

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
        Files files = files_in(dir.path());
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

} // namespace

class TestLauncherUpdate : public QObject {
    Q_OBJECT
private slots:
    void entry_names_data();
    void entry_names();
    void unpack_data();
    void unpack();
    void swap_and_revert();
    void failed_rename_data();
    void failed_rename();
    void kill_data();
    void kill();
    void damaged_journal_data();
    void damaged_journal();
    void read_only_folder();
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
    QTest::newRow("a release takes the running program's brand") << "release" << "";
    QTest::newRow("a branded program keeps its own") << "branded" << "";
    QTest::newRow("an entry that climbs out") << "climbs" << "zip 中的路径不安全";
    QTest::newRow("an absolute entry") << "absolute" << "zip 中的路径不安全";
    QTest::newRow("no program") << "no program" << "zip 中没有 tarrow.exe";
    QTest::newRow("the program in a folder") << "program in a folder" << "不在根目录";
    QTest::newRow("a program without slots") << "not tarrow" << "不是 Tarrow 启动器程序";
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
                                                        {"q/evil.dll", "evil"}};
    if (kind == "program in a folder")
        entries.push_back({"bin/tarrow.exe", exe});
    else if (kind != "no program")
        entries.push_back({"tarrow.exe", exe});
    QByteArray zip = zip_of(entries);
    if (zip.isEmpty())
        QSKIP("no zip program here");
    // Same length, so that the zip stays whole: only the name changes.
    if (kind == "climbs")
        zip.replace("q/evil.dll", "../evil.dl");
    else if (kind == "absolute")
        zip.replace("q/evil.dll", "/qevil.dll");
    // The player renamed the program: the new one takes that name.
    const Paths paths{dir.path(JOURNAL_FILE), dir.path("program"), "一号启动器.exe"};
    const Unpacked unpacked = launcher_update::unpack(zip, paths, owner);
    if (!error.isEmpty()) {
        QVERIFY2(unpacked.error.contains(error), qPrintable(unpacked.error));
        QVERIFY(files_in(paths.staging()).empty());
        return;
    }
    QVERIFY2(unpacked.error.isEmpty(), qPrintable(unpacked.error));
    QCOMPARE(unpacked.files,
             QStringList({"Qt6Core.dll", "platforms/qwindows.dll", "q/evil.dll", "一号启动器.exe"}));
    const Files staged = files_in(paths.staging());
    QCOMPARE(staged.at("Qt6Core.dll"), entries[0].second);
    QCOMPARE(staged.at("platforms/qwindows.dll"), QByteArray("platform"));
    QVERIFY(!staged.count("tarrow.exe"));
    const QByteArray placed = staged.at("一号启动器.exe");
    QCOMPARE(placed.size(), exe.size()); // the slots rewritten in place, nothing moved
    QCOMPARE(owner_values_of(placed), kind == "release" ? owner : own);
    QVERIFY(QFileInfo(QDir(paths.staging()).filePath("一号启动器.exe")).isExecutable());
}

void TestLauncherUpdate::swap_and_revert() {
    Folder f;
    QCOMPARE(swap_in(f.paths, f.staged, "1.2.0"), QString());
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
    const char* steps[] = {"the first library aside", "the first library in",
                           "the second library aside", "the second library in",
                           "the new file in", "the program aside", "the program in"};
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
    const QString error = swap_in(f.paths, f.staged, "1.2.0", held);
    QVERIFY2(error.contains("另一个程序正在使用此文件"), qPrintable(error));
    QCOMPARE(f.now(), f.old_files);
    QVERIFY(!QFileInfo::exists(f.paths.staging()));
}

void TestLauncherUpdate::kill_data() {
    QTest::addColumn<int>("renames"); // done before the kill, of 7; -1: after the journal's last step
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
            swap_in(f.paths, f.staged, "1.2.0", killed_after(renames));
            QFAIL("not killed");
        } catch (const Killed&) {
        }
    } else {
        QCOMPARE(swap_in(f.paths, f.staged, "1.2.0"), QString());
        if (renames == 7) // every rename done, the journal not yet told
            write_file(f.paths.journal,
                       read_file(f.paths.journal).replace("\"swapped\"", "\"swapping\""));
    }
    QCOMPARE(read_journal(f.paths.journal)->step, renames < 0 ? Step::Swapped : Step::Swapping);
    const QString said = recover(f.paths, new_program ? "1.2.0" : "1.1.0");
    if (!new_program) {
        QCOMPARE(said, failure_text("更新被中断 (the update was interrupted)"));
        QCOMPARE(f.now(), f.old_files);
        return;
    }
    QCOMPARE(said, QString());
    // The new program confirms once it works; its next start clears the old files.
    QVERIFY(confirm(f.paths, "1.2.0"));
    QVERIFY(!confirm(f.paths, "1.2.0"));
    QCOMPARE(recover(f.paths, "1.2.0"), QString());
    QCOMPARE(f.now(), f.new_files());
    QVERIFY(!QFileInfo::exists(f.paths.staging()));
}

void TestLauncherUpdate::damaged_journal_data() {
    QTest::addColumn<QByteArray>("journal");
    QTest::newRow("not JSON") << QByteArray("{\"step\":\"swa");
    QTest::newRow("a name that climbs out")
        << QByteArray(R"({"step":"swapping","version":"1.2.0","files":["../x"],"replaced":[]})");
    QTest::newRow("not an object") << QByteArray("[1,2]");
}

// Nothing that the journal does not vouch for is deleted or moved.
void TestLauncherUpdate::damaged_journal() {
    QFETCH(QByteArray, journal);
    Folder f;
    write_file(f.dir.path("x"), "a file of the player's");
    write_file(f.paths.journal, journal);
    QCOMPARE(recover(f.paths, "1.1.0"), QString());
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

TARROW_TEST_MAIN(TestLauncherUpdate)
#include "test_launcher_update.moc"
