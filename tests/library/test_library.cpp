/*
 * Checks, with Qt Test, how the game's folder is found, chosen and saved and how the game is
 * started, partly by calling game_library directly and partly by driving a Window backed by a
 * TestServer. Slots ending in _data fill a table, and the slot of the same name runs once for each
 * row. The window tests share state through files named relative to the temporary WorkingDir, so
 * that comes first, then the files that start-up should read, then the Window. Message boxes and
 * the folder chooser are scripted through w.dialogs: answers are queued before a click, and what
 * was shown is read afterwards.
 */
#include "library/game_library.h"
#include "library/game_process.h"
#include "library/steam_libraries.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QProcess>
#include <QSettings>
#include <QTest>

// Qt Test finds its tests by slot name: a data slot must be called exactly like its test plus
// _data, or QFETCH in the test finds no column.
class TestLibrary : public QObject {
    Q_OBJECT
private slots:
    void derived_paths();
    void saved_path_data();
    void saved_path();
    void settings_written_only_when_encodable_data();
    void settings_written_only_when_encodable();
    void browse_good_folder_is_saved();
    void browse_rejected_pick_keeps_file();
    void browse_cancelled_changes_nothing();
    void key_values_data();
    void key_values();
    void found_in_steam_records_data();
    void found_in_steam_records();
    void browse_near_miss_data();
    void browse_near_miss();
    void steam_roots_of_this_machine();
    void launch_passes_one_argument_data();
    void launch_passes_one_argument();
    void launch_failures_data();
    void launch_failures();
    void launch_while_busy_does_nothing();
#ifndef Q_OS_WIN
    // Declared under the same condition as the definitions below. The generated meta-object code
    // refers to each declared slot, so one declared without a body would not link.
    void layout_found_whatever_the_case();
    void windows_game_starts_through_steam_data();
    void windows_game_starts_through_steam();
    void game_running_data();
    void game_running();
#endif
};

void TestLibrary::derived_paths() {
    // An empty library gives an empty path. Joining the layout to it would give a path starting at
    // "common", which would be looked up in the working directory.
    QCOMPARE(game_library::mods_path(""), QString());
    QCOMPARE(game_library::game_exe_path(""), QString());
    // The library as the chooser gives it: with the platform's separators.
    const QString base = QDir::toNativeSeparators("/s/steamapps");
    QCOMPARE(game_library::mods_path(base),
             QDir::toNativeSeparators("/s/steamapps/common/SCUM/SCUM/Content/Paks/~Mods"));
    // A separator at the end of the library must not be doubled: "/s/steamapps/" gives
    // "/s/steamapps/common/...", the same as without it.
    QCOMPARE(game_library::game_exe_path(base + QDir::separator()),
             QDir::toNativeSeparators("/s/steamapps/common/SCUM/SCUM/Binaries/Win64/SCUM.EXE"));
#ifdef Q_OS_WIN
    QCOMPARE(game_library::mods_path("D:\\SteamLibrary\\steamapps"),
             QString("D:\\SteamLibrary\\steamapps\\common\\SCUM\\SCUM\\Content\\Paks\\~Mods"));
    // Only the appended part gets the platform's separators. The library is kept as given, so
    // forward slashes in it stay and the result is mixed.
    QCOMPARE(game_library::game_exe_path("D:/SteamLibrary/steamapps/"),
             QString("D:/SteamLibrary/steamapps/common\\SCUM\\SCUM\\Binaries\\Win64\\SCUM.EXE"));
#endif
}

void TestLibrary::saved_path_data() {
    QTest::addColumn<QByteArray>("content"); // "-" for no file
    QTest::addColumn<QString>("shown");
    QTest::newRow("no file") << QByteArray("-") << "";
    // Blanks, tabs and line ends around the path are trimmed, so a file edited by hand still
    // works. The row for inner blanks sets the limit: blanks within the path belong to it.
    QTest::newRow("blanks and a line break")
        << QByteArray("  \t/games/steamapps\r\n") << "/games/steamapps";
#ifdef Q_OS_WIN
    // The system encoding is the ANSI code page: 936 (GBK) in these runs.
    QTest::newRow("chinese path") << QByteArray("D:\\\xD3\xCE\xCF\xB7\\steamapps")
                                  << "D:\\游戏\\steamapps";
    QTest::newRow("drive letter and backslashes")
        << QByteArray("D:\\SteamLibrary\\steamapps\r\n") << "D:\\SteamLibrary\\steamapps";
    // 0x81 starts a two-byte character in GBK and 0x20 cannot follow it. The whole content is
    // dropped then; the readable start "D:\games\" is not used on its own.
    QTest::newRow("undecodable bytes") << QByteArray("D:\\games\\\x81\x20") << "";
#else
    QTest::newRow("chinese path") << QByteArray("/游戏/steamapps") << "/游戏/steamapps";
    // The bytes 0xff and 0xfe never occur in UTF-8. One bad byte empties the whole path, so no
    // replacement characters and no shortened "/games/" are shown.
    QTest::newRow("undecodable bytes") << QByteArray("/games/\xff\xfe") << "";
#endif
    QTest::newRow("inner blanks kept")
        << QByteArray("/my games/steam apps") << "/my games/steam apps";
}

void TestLibrary::saved_path() {
    QFETCH(QByteArray, content);
    QFETCH(QString, shown);
    WorkingDir dir;
    if (content != "-")
        write_file("settings.txt", content);
    // The window reads settings.txt while it is constructed, so the file has to be in place by
    // now.
    TestServer server;
    Window w(server);
    QCOMPARE(w.tarrow.steam_path.get(), shown);
    QCOMPARE(w.tarrow.path_entry->text(), shown);
    // The path line reflects the saved path without any user action.
    QCOMPARE(w.tarrow.path_info_var.get(),
             shown.isEmpty() ? QString("请设置Steam库目录以显示路径信息")
                             : QString("MOD路径: ❌ ~Mods | 游戏路径: ❌ SCUM.EXE"));
    QVERIFY(w.wait_checks(1));
}

void TestLibrary::settings_written_only_when_encodable_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("written");
    QTest::newRow("encodable") << "C:\\Spiele\\Übung" << true;
    // Latin-1 holds the Ü of the first row but neither Chinese character of this one, so this save
    // must leave the file alone.
    QTest::newRow("not encodable") << "C:\\游戏\\steamapps" << false;
}

// Latin-1 stands in for a Windows ANSI code page: its encoder puts "?" for what
// it cannot hold and reports nothing. On Windows the system's own code page (936
// in these runs) is tried too, with Korean, which it cannot hold.
void TestLibrary::settings_written_only_when_encodable() {
    QFETCH(QString, path);
    QFETCH(bool, written);
    WorkingDir dir;
    write_file("settings.txt", "C:\\good");
    game_library::save_settings("settings.txt", path, QStringConverter::Latin1);
    QCOMPARE(read_file("settings.txt"), written ? path.toLatin1() : QByteArray("C:\\good"));
#ifdef Q_OS_WIN
    // Without the third argument the system encoding is used. The Korean path is refused, so the
    // file still holds what the Latin-1 save left, which is why the same expectation is repeated.
    game_library::save_settings("settings.txt", QStringLiteral("D:\\게임"));
    QCOMPARE(read_file("settings.txt"), written ? path.toLatin1() : QByteArray("C:\\good"));
    // The counterpart to the refusal: code page 936 holds this path, so it replaces the content,
    // two bytes for each Chinese character.
    game_library::save_settings("settings.txt", QStringLiteral("D:\\游戏"));
    QCOMPARE(read_file("settings.txt"), QByteArray("D:\\\xD3\xCE\xCF\xB7"));
#endif
}

void TestLibrary::browse_good_folder_is_saved() {
    WorkingDir dir;
    const QString lib = make_library(dir.path("my lib"));
    TestServer server;
    Window w(server);
    // The answer is queued before the click, because the chooser is asked and its result handled
    // within click().
    w.dialogs.folders.push_back(lib);
    w.tarrow.browse_btn->click();
    QCOMPARE(w.dialogs.chooser_titles,
             std::vector<QString>{"选择包含 'common' 文件夹的Steam库目录"});
    QVERIFY(w.dialogs.log.empty());
    QCOMPARE(w.tarrow.path_entry->text(), lib);
    QVERIFY(w.tarrow.launch_btn->isEnabled());
    QCOMPARE(read_file("settings.txt"), lib.toUtf8()); // no line end
}

void TestLibrary::browse_rejected_pick_keeps_file() {
    WorkingDir dir;
    const QString lib = make_library(dir.path("lib"));
    write_file("settings.txt", lib.toUtf8());
    // This folder has a "common" but no game below it, so "common" alone must not be enough to
    // accept a pick.
    QDir().mkpath(dir.path("elsewhere/common"));
    TestServer server;
    {
        // The first window has a scope of its own so that it is destroyed before the file is read.
        // Closing it must not write the emptied path either.
        Window w(server);
        QCOMPARE(w.tarrow.path_entry->text(), lib);
        w.dialogs.folders.push_back(dir.path("elsewhere"));
        w.tarrow.browse_steam_path();
        QCOMPARE(w.dialogs.log,
                 (std::vector<Dialog>{
                     {"warning", "警告",
                      "您选择的目录中未找到 SCUM 游戏目录。请确保选择了正确的Steam库根目录。"}}));
        // A rejected pick clears the path in the window but not in the file, so the two differ
        // until the next start reads the file again.
        QCOMPARE(w.tarrow.path_entry->text(), QString());
        QCOMPARE(w.tarrow.path_info_var.get(), QString("请设置Steam库目录以显示路径信息"));
    }
    QCOMPARE(read_file("settings.txt"), lib.toUtf8());
    Window next(server); // the next start still shows the good path
    QCOMPARE(next.tarrow.path_entry->text(), lib);
}

void TestLibrary::browse_cancelled_changes_nothing() {
    WorkingDir dir;
    write_file("settings.txt", "/old");
    TestServer server;
    Window w(server);
    // No folder was queued, which the scripted chooser answers as a cancel. The path stays, and no
    // warning appears although "/old" holds no game.
    w.tarrow.browse_steam_path();
    QCOMPARE(w.tarrow.steam_path.get(), QString("/old"));
    QVERIFY(w.dialogs.log.empty());
    QCOMPARE(read_file("settings.txt"), QByteArray("/old"));
}

// The pairs as one line: key=value, key{…}; "error" when the text is refused.
static QString flat(const std::vector<game_library::KeyValue>& pairs) {
    // Works down through nested blocks: a { b c d e } becomes a{b=c,d=e}. The block flag decides
    // and not the children, so an empty block reads a{} and stays distinct from an empty value,
    // a=.
    QStringList parts;
    for (const auto& pair : pairs)
        parts << (pair.block ? pair.key + "{" + flat(pair.children) + "}"
                             : pair.key + "=" + pair.value);
    return parts.join(u',');
}

void TestLibrary::key_values_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("pairs");
    // Text with nothing but whitespace is a valid list without pairs, which differs from a
    // refusal.
    QTest::newRow("empty") << QByteArray("  \r\n") << "";
    QTest::newRow("steam's own layout")
        << QByteArray("\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files "
                      "(x86)\\\\Steam\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"513710\"\t\t\"123\"\n\t\t}"
                      "\n\t}\n}\n")
        << R"(libraryfolders{0{path=C:\Program Files (x86)\Steam,apps{513710=123}}})";
    // A bare token ends at a blank or a brace, a comment runs to the end of its line, and a
    // condition in brackets is skipped without being evaluated, so the path before [$WIN32] counts
    // on every platform.
    QTest::newRow("odd spacing, bare tokens, comments and conditions")
        << QByteArray("libraryfolders{ // Steam's\n\"1\"{path \"/a b\"[$WIN32] unknown"
                      "{ x y } }}")
        << "libraryfolders{1{path=/a b,unknown{x=y}}}";
    QTest::newRow("escapes") << QByteArray(R"("k" "a\"b\\c\nd\qe")") << "k=a\"b\\c\nd\\qe";
    QTest::newRow("slashes in a bare path")
        << QByteArray("path /home/p/Steam") << "path=/home/p/Steam";
    QTest::newRow("utf-8") << QByteArray("\"path\" \"D:\\\\游戏\"") << R"(path=D:\游戏)";
    // The pair k=v is complete, yet the lone third token spoils everything. This row and those
    // after it expect damaged text to be refused whole, never read in part.
    QTest::newRow("a key without a value") << QByteArray("\"k\" \"v\" \"alone\"") << "error";
    QTest::newRow("a block left open") << QByteArray("a { b c") << "error";
    QTest::newRow("a brace too many") << QByteArray("a { b c } }") << "error";
    QTest::newRow("an open quote") << QByteArray("a \"b") << "error";
    QTest::newRow("a block without a key") << QByteArray("{ a b }") << "error";
    // No block is closed, so an error is due in any case. The depth is the point: a parser
    // recursing 100000 levels without a limit would run out of stack and crash.
    QTest::newRow("nested past reason") << QByteArray("a{").repeated(100000) << "error";
}

void TestLibrary::key_values() {
    QFETCH(QByteArray, text);
    QFETCH(QString, pairs);
    const auto parsed = game_library::parse_key_values(text);
    // An empty list and a refusal are different results: the first is set and flattens to "", the
    // second is unset and becomes "error".
    QCOMPARE(parsed ? flat(*parsed) : QString("error"), pairs);
}

// A path as a vdf writes it.
static QString vdf_path(const QString& path) {
    // The order matters: D:/a first becomes D:\a and then D:\\a. Doubling first would find no
    // backslash to double, and the parser would later read single ones as escapes, turning \n at
    // the start of a folder name into a line break.
    return QDir::toNativeSeparators(path).replace("\\", "\\\\");
}

void TestLibrary::found_in_steam_records_data() {
    QTest::addColumn<QString>("vdf");     // %1, %2, %3: the three libraries' folders
    QTest::addColumn<QString>("holders"); // which libraries hold the game: "1", "01"
    QTest::addColumn<int>("found");       // which one is taken; -1: none
    // Only the second library's list names 513710, the game's id. The first lists another id and
    // the third has no list at all.
    const QString three =
        "\"libraryfolders\"\n{\n"
        "\t\"0\" { \"path\" \"%1\" \"apps\" { \"228980\" \"1\" } }\n"
        "\t\"1\" { \"path\" \"%2\" \"label\" \"\" \"apps\" { \"513710\" \"1\" } }\n"
        "\t\"2\" { \"path\" \"%3\" }\n}\n";
    QTest::newRow("three libraries, the game in the second") << three << "1" << 1;
    // Both the first and the second library hold the game, and the second is taken because its
    // list names it. Being listed counts for more than coming first.
    QTest::newRow("a copy the first's list does not name") << three << "01" << 1;
    // The list names the second library, but the game's folder exists only in the first. The
    // folders on disk decide, so libraries whose list does not name the game are still tried.
    QTest::newRow("a list that is out of date") << three << "0" << 0;
    // Keys match in any letter case (LibraryFolders, PATH, Apps), and entries that are no library,
    // such as contentstatsid, are passed over.
    QTest::newRow("odd spacing, escapes, unknown keys")
        << QString(
               "// by hand\nLibraryFolders{contentstatsid -1 \"0\"{PATH \"%1\"\"Apps\"{}}"
               "\"1\"\t{\"path\"\"%2\" mounted \"1\" apps{513710 9}}[$WIN32]\"2\"{path \"%3\"}}")
        << "01" << 1;
    // Here the value under a number is the path itself, not a block, and there are no lists. The
    // numbers start at 1 while found counts from 0, so the library under "3" is index 2.
    QTest::newRow("the older form") << QString("\"LibraryFolders\" { \"TimeNextStatsReport\" \"1\" "
                                               "\"1\" \"%1\" \"2\" \"%2\" \"3\" \"%3\" }")
                                    << "2" << 2;
    QTest::newRow("listed where it is not") << three << "" << -1;
    QTest::newRow("no records") << QString() << "" << -1;
    // The outer brace is never closed. The second library is complete and holds the game, yet
    // nothing is taken from records that do not parse as a whole.
    QTest::newRow("damaged records")
        << QString("\"libraryfolders\" { \"0\" { \"path\" \"%1\" } \"1\" { \"path\" "
                   "\"%2\" \"apps\" { \"513710\" \"1\" } } \"2\" \"%3\"")
        << "1" << -1;
}

void TestLibrary::found_in_steam_records() {
    QFETCH(QString, vdf);
    QFETCH(QString, holders);
    QFETCH(int, found);
    WorkingDir dir;
    const QString steam = dir.path("Steam");
    QDir().mkpath(steam + "/steamapps");
    // The second path has blanks and a Chinese character, so it exercises the UTF-8 of the records
    // and the system encoding of settings.txt in one run.
    QStringList libraries = {dir.path("first"), dir.path("D 盘/Steam Library"), dir.path("third")};
    // Each digit is an index into libraries: "01" puts the game into the first and the second.
    for (const QChar holder : holders)
        make_library(libraries[holder.digitValue()] + "/steamapps");
    // A null string stands for no records file at all. The three-argument arg() fills every marker
    // in one pass, so a "%1" inside a folder name would not be replaced in turn.
    if (!vdf.isNull())
        write_file(steam + "/steamapps/libraryfolders.vdf",
                   vdf.arg(vdf_path(libraries[0]), vdf_path(libraries[1]), vdf_path(libraries[2]))
                       .toUtf8());
    TestServer server;
    TarrowConfig config = Window::test_config();
    // The search is pointed at this folder, so the result depends on the records written above and
    // not on a Steam installed on the machine.
    config.steam_roots = {steam};
    {
        Window w(server, config);
        if (found < 0) {
            QCOMPARE(w.tarrow.steam_path.get(), QString());
            QCOMPARE(w.tarrow.status_var.get(), QString("🔵 就绪 - 请设置Steam库目录"));
            // A search without a result leaves no settings file behind. An empty one would count
            // as a saved choice and stop the search at later starts, as the end of this test
            // shows.
            QVERIFY(!QFileInfo::exists("settings.txt"));
            return;
        }
        const QString library = QDir::toNativeSeparators(libraries[found] + "/steamapps");
        QCOMPARE(w.tarrow.steam_path.get(), library);
        QCOMPARE(w.tarrow.path_entry->text(), library);
        QCOMPARE(w.tarrow.status_var.get(), "🔎 已自动找到 SCUM: " + library);
        QVERIFY(w.tarrow.launch_btn->isEnabled());
        // A library that was found is saved at once, without any action by the user.
        QCOMPARE(game_library::load_settings("settings.txt"), library); // the system encoding
        QVERIFY(read_file("tarrow.log").contains(("🔎 已自动找到 SCUM: " + library).toUtf8()));
    }
    // The saved choice wins over the records from then on, even an emptied one.
    write_file("settings.txt", "");
    // The roots and records are the same as before, so the empty path can only come from the
    // emptied file.
    Window next(server, config);
    QCOMPARE(next.tarrow.steam_path.get(), QString());
    QCOMPARE(next.tarrow.status_var.get(), QString("🔵 就绪 - 请设置Steam库目录"));
}

void TestLibrary::browse_near_miss_data() {
    QTest::addColumn<QString>("picked"); // below the temporary folder
    QTest::addColumn<QString>("taken");  // empty: refused
    QTest::newRow("the library itself") << "SteamLibrary/steamapps"
                                        << "SteamLibrary/steamapps";
    // This row needs a look one level down, for steamapps below the pick. The three rows after it
    // need a walk upwards, the longest from ~Mods, six levels below the library.
    QTest::newRow("the folder above steamapps") << "SteamLibrary"
                                                << "SteamLibrary/steamapps";
    QTest::newRow("the game's folder") << "SteamLibrary/steamapps/common/SCUM"
                                       << "SteamLibrary/steamapps";
    QTest::newRow("the mods folder") << "SteamLibrary/steamapps/common/SCUM/SCUM/Content/Paks/~Mods"
                                     << "SteamLibrary/steamapps";
    QTest::newRow("the common folder") << "SteamLibrary/steamapps/common"
                                       << "SteamLibrary/steamapps";
    QTest::newRow("a folder with no game") << "elsewhere"
                                           << "";
    // The pick sits where the game's folder would be in a library. Walking up from it reaches a
    // "common" without the game, so it must be refused.
    QTest::newRow("another game's folder") << "elsewhere/common/Other"
                                           << "";
    QTest::newRow("a common folder without the game") << "elsewhere/common"
                                                      << "";
}

void TestLibrary::browse_near_miss() {
    QFETCH(QString, picked);
    QFETCH(QString, taken);
    WorkingDir dir;
    make_library(dir.path("SteamLibrary/steamapps"));
    QDir().mkpath(dir.path("elsewhere/common/Other"));
    // This Steam folder has no records, so the start finds no library, but it still gives the
    // chooser a place to open.
    QDir().mkpath(dir.path("Steam"));
    TestServer server;
    TarrowConfig config = Window::test_config();
    config.steam_roots = {dir.path("Steam")}; // Steam without the game's library
    Window w(server, config);
    QCOMPARE(w.tarrow.steam_path.get(), QString());
    w.dialogs.folders.push_back(QDir::toNativeSeparators(dir.path(picked)));
    w.tarrow.browse_btn->click();
    QCOMPARE(w.dialogs.chooser_starts, std::vector<QString>{dir.path("Steam")});
    if (taken.isEmpty()) {
        QCOMPARE(w.dialogs.log.size(), size_t(1));
        QCOMPARE(w.dialogs.log[0].kind, QString("warning"));
        QCOMPARE(w.tarrow.steam_path.get(), QString());
        // A refused pick must not create the file, or the next start would take it for a saved
        // choice.
        QVERIFY(!QFileInfo::exists("settings.txt"));
        return;
    }
    const QString library = QDir::toNativeSeparators(dir.path(taken));
    QVERIFY(w.dialogs.log.empty());
    QCOMPARE(w.tarrow.steam_path.get(), library);
    QCOMPARE(game_library::load_settings("settings.txt"), library); // the system encoding
    // Once a library is set, the chooser opens there.
    w.tarrow.browse_btn->click();
    // The queue is empty by now, so the second click opens the chooser and cancels. The library
    // stays set, and the newest entry shows where the chooser opened.
    QCOMPARE(w.dialogs.chooser_starts.back(), library);
}

void TestLibrary::steam_roots_of_this_machine() {
    WorkingDir dir;
#ifdef Q_OS_WIN
    // Steam writes its path with forward slashes.
    const QString key = "HKEY_CURRENT_USER\\Software\\Valve\\Steam";
    // The temporary QSettings writes its change when it is destroyed at the end of the statement,
    // so the next call can read it. The folder does not exist yet, and a root that is only named
    // in the registry must be left out.
    QSettings(key, QSettings::NativeFormat).setValue("SteamPath", dir.path("Steam"));
    QCOMPARE(game_library::steam_roots(), QStringList{}); // not there yet
    QDir().mkpath(dir.path("Steam"));
    const QStringList roots = game_library::steam_roots();
    // Removed before the comparison, because a failing QCOMPARE returns at once and would leave
    // the value in the user's registry.
    QSettings(key, QSettings::NativeFormat).remove("SteamPath");
    QCOMPARE(roots, QStringList{QDir::toNativeSeparators(dir.path("Steam"))});
#else
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", dir.path().toUtf8());
    const auto roots = [] { return game_library::steam_roots(); };
    QCOMPARE(roots(), QStringList{});
    // As Steam makes them: the folder, and ~/.steam/steam a link to it.
    QDir().mkpath(dir.path(".local/share/Steam"));
    QDir().mkpath(dir.path(".steam"));
    QFile::link(dir.path(".local/share/Steam"), dir.path(".steam/steam"));
    const QStringList found = roots();
    // Put back before the comparison: a failing QCOMPARE leaves the function at once, and the
    // tests after it run in the same process and would keep the temporary home.
    qputenv("HOME", home);
    // The link and its target are one folder, so it must be listed once, under the name of the
    // link.
    QCOMPARE(found, QStringList{dir.path(".steam/steam")});
#endif
}

void TestLibrary::launch_passes_one_argument_data() {
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain") << "lib";
    QTest::newRow("blanks in the path") << "Steam Library/steam apps";
}

void TestLibrary::launch_passes_one_argument() {
    QFETCH(QString, folder);
    WorkingDir dir;
    TestServer server;
    Window w(server);
    w.tarrow.steam_path.set(make_library(dir.path(folder)));
    // click() does nothing on a disabled button, so this also requires that setting the path has
    // enabled it.
    w.tarrow.launch_btn->click();
    QVERIFY(w.dialogs.log.empty());
    QCOMPARE(w.tarrow.status_var.get(), QString("🎮 游戏启动中..."));
    // The stand-in writes its arguments into the launcher's working directory.
    QTRY_COMPARE(read_file("launch_args.txt"), QByteArray("-fileopenlog\n"));
}

void TestLibrary::launch_failures_data() {
    QTest::addColumn<QString>("exe_state");
    QTest::addColumn<QString>("text_start");
    QTest::newRow("missing") << "missing"
                             << "找不到游戏可执行文件: ";
    QTest::newRow("not executable") << "not executable"
                                    << "启动游戏失败: ";
}

void TestLibrary::launch_failures() {
    QFETCH(QString, exe_state);
    QFETCH(QString, text_start);
    WorkingDir dir;
    TestServer server;
    Window w(server);
    const QString lib = make_library(dir.path("lib"), exe_state != "missing");
    const QString exe = game_library::game_exe_path(lib);
    if (exe_state == "not executable") {
#ifdef Q_OS_WIN
        // The file still exists, so the check for a missing file passes and it is the start itself
        // that fails.
        write_file(exe, "not a program"); // Windows has no execute bit: no image
#else
        QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner);
#endif
    }
    w.tarrow.steam_path.set(lib);
    // Kept to show that a failed start does not leave the text about the game starting in the
    // status line.
    const QString before = w.tarrow.status_var.get();
    w.tarrow.launch_game();
    QCOMPARE(int(w.dialogs.log.size()), 1);
    QCOMPARE(w.dialogs.log[0].kind, QString("error"));
    QCOMPARE(w.dialogs.log[0].title, QString("错误"));
    QVERIFY2(w.dialogs.log[0].text.startsWith(text_start), qPrintable(w.dialogs.log[0].text));
    if (exe_state == "missing")
        QCOMPARE(w.dialogs.log[0].text, text_start + exe);
    else // the system's own description follows
        QVERIFY(w.dialogs.log[0].text.size() > text_start.size());
    QCOMPARE(w.tarrow.status_var.get(), before);
}

void TestLibrary::launch_while_busy_does_nothing() {
    WorkingDir dir;
    TestServer server;
    Window w(server);
    QVERIFY(w.wait_checks(1));
    w.tarrow.steam_path.set(make_library(dir.path("lib")));
    // The library is complete, so the busy flag is the only thing that can hold the launch back.
    w.tarrow.is_busy.set(true);
    w.tarrow.launch_game();
    QTest::qWait(200);
    QVERIFY(!QFile::exists("launch_args.txt"));
    w.tarrow.is_busy.set(false);
}

#ifndef Q_OS_WIN
void TestLibrary::layout_found_whatever_the_case() {
    WorkingDir dir;
    QDir().mkpath(dir.path("lib/Common/scum/Scum/content/PAKS/~mods"));
    write_file(dir.path("lib/Common/scum/Scum/binaries/win64/SCUM.exe"), "MZ");
    const QString lib = dir.path("lib");
    // Where file names differ by case, the path must carry the names found on disk: "PAKS" stays
    // "PAKS", since "Paks" would name another folder.
    QCOMPARE(game_library::mods_path(lib), dir.path("lib/Common/scum/Scum/content/PAKS/~mods"));
    QVERIFY(game_library::has_game_folder(lib));
    TestServer server;
    Window w(server);
    w.tarrow.steam_path.set(lib);
    // The path line keeps the layout's own names.
    QCOMPARE(w.tarrow.path_info_var.get(), QString("MOD路径: ✅ ~Mods | 游戏路径: ✅ SCUM.EXE"));
    QVERIFY(w.tarrow.launch_btn->isEnabled());
    // Missing parts keep the layout's names, so they are created as such.
    QDir(dir.path("lib/Common/scum/Scum/content/PAKS/~mods")).removeRecursively();
    // Only the part that is gone falls back to the layout's spelling: PAKS still exists and keeps
    // its name, while ~mods becomes ~Mods.
    QCOMPARE(game_library::mods_path(lib), dir.path("lib/Common/scum/Scum/content/PAKS/~Mods"));
}

void TestLibrary::windows_game_starts_through_steam_data() {
    QTest::addColumn<bool>("steam_installed");
    QTest::newRow("steam installed") << true;
    QTest::newRow("no steam") << false;
}

void TestLibrary::windows_game_starts_through_steam() {
    QFETCH(bool, steam_installed);
    WorkingDir dir;
    const QString lib = make_library(dir.path("lib"));
    // MZ is the signature at the start of a Windows executable. Such a file is not started itself
    // here but handed to Steam.
    write_file(game_library::game_exe_path(lib), "MZ\x90\x00 a Windows program");
    const QString bin = dir.path("bin");
    QDir().mkpath(bin);
    if (steam_installed) {
        // The script writes one argument per line, so their number and order can be compared. It
        // names its shell by full path and uses only shell built-ins, so it works with the reduced
        // PATH set below.
        write_file(
            bin + "/steam",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > launch_args.txt\n");
        QFile::setPermissions(bin + "/steam", QFile::ReadOwner | QFile::ExeOwner);
    }
    const QByteArray path = qgetenv("PATH");
    // PATH holds nothing but this folder, so a Steam installed on the machine is not found, and
    // without the script there is none at all.
    qputenv("PATH", bin.toUtf8());
    TestServer server;
    Window w(server);
    w.tarrow.steam_path.set(lib);
    w.tarrow.launch_game();
    // Restored before the checks, because a failing one returns at once and would leave later
    // tests with the reduced PATH.
    qputenv("PATH", path);
    if (steam_installed) {
        QVERIFY(w.dialogs.log.empty());
        QTRY_COMPARE(read_file("launch_args.txt"),
                     QByteArray("-applaunch\n513710\n-fileopenlog\n"));
    } else {
        QCOMPARE(int(w.dialogs.log.size()), 1);
        QVERIFY(w.dialogs.log[0].text.startsWith("启动游戏失败: 找不到 Steam"));
    }
}
#endif

#ifndef Q_OS_WIN
void TestLibrary::game_running_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("running");
    QTest::newRow("the game's own image") << "image" << true;
    QTest::newRow("a program that names the file") << "tail" << false;
    QTest::newRow("under Wine: the path on Z:") << "wine-z" << true;
    QTest::newRow("under Proton: a drive of the prefix, another letter case") << "proton" << true;
    QTest::newRow("under Wine: another program") << "wine-other" << false;
}

// What runs the game's image, itself or under Wine or Proton, is the game; a program
// that only names its file is not.
void TestLibrary::game_running() {
    QFETCH(QString, how);
    QFETCH(bool, running);
    QTemporaryDir dir;
    const QString lib = make_library(QDir(dir.path()).filePath("lib"));
    const QString exe = game_library::game_exe_path(lib);
    QVERIFY(!game_library::game_running(exe));
    // Declared after dir and so destroyed first: when a check fails and returns early, the child
    // is killed before its folder is removed.
    QProcess process;
    // Wine's process line is the Windows program and its arguments.
    const auto as_wine = [&](const QString& program, const QString& prefix = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!prefix.isEmpty())
            environment.insert("WINEPREFIX", prefix);
        process.setProcessEnvironment(environment);
        // For bash -c, the argument after the script is $0, and exec -a makes it the name of the
        // new process. The process line then reads like Wine's while the image is sleep. exec
        // replaces the shell, so killing the process ends the sleep itself.
        process.start("bash", {"-c", "exec -a \"$0\" sleep 30", program});
    };
    if (how == "image") {
        process.start(exe, {"--stay"});
    } else if (how == "tail") {
        // tail -f keeps running with the game's path among its arguments, so a search for the path
        // anywhere in the process line would wrongly match.
        process.start("tail", {"-f", exe});
    } else if (how == "wine-z") {
        // Wine maps Z: to the root folder, so /tmp/x/SCUM.EXE is written Z:\tmp\x\SCUM.EXE.
        as_wine("Z:" + QString(exe).replace('/', '\\'));
    } else if (how == "proton") {
        const QString prefix = QDir(dir.path()).filePath("pfx");
        QVERIFY(QDir().mkpath(prefix + "/dosdevices"));
        // Drives of a prefix are links in its dosdevices folder. With d: leading to lib,
        // D:\common\SCUM means lib/common/SCUM, which can be worked out only by way of the
        // WINEPREFIX in the process's environment. The program is named scum.exe, so the
        // comparison must ignore case as well.
        QVERIFY(QFile::link(lib, prefix + "/dosdevices/d:"));
        as_wine("D:\\common\\SCUM\\SCUM\\Binaries\\Win64\\scum.exe", prefix);
    } else {
        as_wine("C:\\windows\\system32\\notepad.exe");
    }
    QVERIFY(process.waitForStarted());
    // Until the process line is set: a bounded wait for the game, a fixed one else.
    if (running)
        QTRY_VERIFY(game_library::game_running(exe));
    else {
        QTest::qWait(300);
        QVERIFY(!game_library::game_running(exe));
    }
    // The tail would run on without end and the sleep for 30 seconds. Waiting afterwards ensures
    // the child is gone before its folder is removed.
    process.kill();
    process.waitForFinished();
}
#endif

// The moc include below has to stay: a Q_OBJECT class declared in a .cpp file needs its generated
// code compiled in the same file, after the class.
TARROW_TEST_MAIN(TestLibrary)
#include "test_library.moc"
