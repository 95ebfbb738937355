/*
 * Exercises ModRecords, which keeps installed mod versions and names in a JSON file, on real files
 * in a working directory. A save or removal changes the memory and then rewrites the file, so the
 * tests look at both: the same object shows what is remembered, while the raw bytes or a second
 * object loaded from the path show what reached the disk. The path is relative, so WorkingDir has
 * to be set up before the records are used.
 */
#include "catalogue/mod_records.h"
#include "common/diagnostics.h"
#include "support/stdout_capture.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QFileInfo>
#include <QTest>
#include <csignal>
#include <cstdio>
#ifndef Q_OS_WIN
#include <sys/resource.h>
#endif
#include <thread>

// Two rules run through these tests: an unusable file is loaded silently as an empty set, and a
// failed write prints a line but keeps the change in memory.
class TestModRecords : public QObject {
    Q_OBJECT
private slots:
    void example_file_byte_for_byte();
    void save_twice_keeps_first_place();
    void remove_absent_touches_nothing();
    void remove_last_writes_empty_object();
    void chinese_round_trip();
    void load_failures_data();
    void load_failures();
    void other_shapes_are_kept_and_not_installed();
    void failed_save_keeps_record_and_old_file();
    void failed_remove_prints_line();
    void lookups_during_saves();
};

// The record file has CRLF line ends on Windows. Expected text without line breaks, such as {},
// can be compared directly.
static QString lf(QString text) {
#ifdef Q_OS_WIN
    text.replace("\n", "\r\n");
#endif
    return text;
}

// Pins the format: four spaces of indent, version before name, Chinese text unescaped and no
// newline at the end.
void TestModRecords::example_file_byte_for_byte() {
    WorkingDir dir;
    ModRecords records("mod_version.json");
    records.save("builtin_mod_01", "0.0.1", "内置示例MOD (后备)");
    QCOMPARE(QString::fromUtf8(read_file("mod_version.json")),
             lf("{\n    \"builtin_mod_01\": {\n        \"version\": \"0.0.1\",\n"
                "        \"name\": \"内置示例MOD (后备)\"\n    }\n}"));
}

// Saving an existing id updates it in place: "a" at 2.0 still comes before "b".
void TestModRecords::save_twice_keeps_first_place() {
    WorkingDir dir;
    ModRecords records("mod_version.json");
    records.save("a", "1.0", "A");
    records.save("b", "1.0", "B");
    records.save("a", "2.0", "A2");
    ModRecords reread("mod_version.json");
    reread.load();
    const auto data = reread.snapshot();
    QCOMPARE(int(data.size()), 2);
    QCOMPARE(data.begin().key(), std::string("a"));
    QCOMPARE(reread.installed_version("a"), QString("2.0"));
    QCOMPARE(QString::fromStdString(data["a"]["name"].get<std::string>()), QString("A2"));
}

// The file is written in compact form, whereas a save would indent it. A needless rewrite would
// thus change the bytes even if the clock were too coarse to show it in the modification time.
void TestModRecords::remove_absent_touches_nothing() {
    WorkingDir dir;
    write_file("mod_version.json", "{\"a\":{\"version\":\"1\",\"name\":\"A\"}}");
    const QDateTime before = QFileInfo("mod_version.json").lastModified();
    ModRecords records("mod_version.json");
    records.load();
    StdoutCapture out;
    records.remove("zzz");
    QCOMPARE(out.text(), QString());
    QCOMPARE(read_file("mod_version.json"),
             QByteArray("{\"a\":{\"version\":\"1\",\"name\":\"A\"}}"));
    QCOMPARE(QFileInfo("mod_version.json").lastModified(), before);
}

void TestModRecords::remove_last_writes_empty_object() {
    WorkingDir dir;
    ModRecords records("mod_version.json");
    records.save("a", "1", "A");
    records.remove("a");
    // Removing the last record leaves an empty object, not an empty or deleted file.
    QCOMPARE(read_file("mod_version.json"), QByteArray("{}"));
    QCOMPARE(records.installed_version("a"), QString("未安装"));
}

// Chinese keys and values are stored as plain UTF-8; quotes, backslashes and tabs are escaped and
// must come back unchanged.
void TestModRecords::chinese_round_trip() {
    WorkingDir dir;
    ModRecords records("mod_version.json");
    records.save("载具", "版本一", "名字 \"引号\" \\ 和\t制表");
    const QByteArray bytes = read_file("mod_version.json");
    QVERIFY(bytes.contains("\"载具\": {"));
    QVERIFY(bytes.contains("\"version\": \"版本一\""));
    QVERIFY(bytes.contains("名字 \\\"引号\\\" \\\\ 和\\t制表"));
    ModRecords reread("mod_version.json");
    reread.load();
    QCOMPARE(reread.installed_version("载具"), QString("版本一"));
    QVERIFY(reread.snapshot() == records.snapshot());
}

void TestModRecords::load_failures_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not JSON") << QByteArray("{\"a\": ");
    // Valid JSON apart from the three leading bytes, which are enough to reject it.
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"a\":{\"version\":\"1\"}}");
    QTest::newRow("not UTF-8") << QByteArray("{\"a\":{\"version\":\"\xC3\x28\"}}");
    QTest::newRow("array at top") << QByteArray("[{\"version\":\"1\"}]");
    QTest::newRow("string at top") << QByteArray("\"a\"");
    QTest::newRow("empty file") << QByteArray();
    // A marker, not content: load_failures deletes the file when it sees this word.
    QTest::newRow("file removed") << QByteArray("removed");
}

void TestModRecords::load_failures() {
    QFETCH(QByteArray, content);
    WorkingDir dir;
    // A reload must forget what an earlier load knew.
    write_file("mod_version.json", R"({"a":{"version":"1","name":"A"}})");
    ModRecords records("mod_version.json");
    records.load();
    QCOMPARE(records.installed_version("a"), QString("1"));
    if (content == "removed")
        QVERIFY(QFile::remove("mod_version.json"));
    else
        write_file("mod_version.json", content);
    StdoutCapture out;
    records.load();
    QCOMPARE(out.text(), QString());
    // The comparison tells an empty object from null, so a failed load must leave a real object
    // behind.
    QVERIFY(records.snapshot() == nlohmann::ordered_json::object());
    QCOMPARE(records.installed_version("a"), QString("未安装"));
    // The next save replaces the file with what is in memory.
    records.save("b", "2", "B");
    QCOMPARE(read_file("mod_version.json"), records_file_bytes(nlohmann::ordered_json::parse(
                                                R"({"b":{"version":"2","name":"B"}})")));
}

// Entries of unexpected shape count as not installed, but a version that is text is returned as it
// stands.
void TestModRecords::other_shapes_are_kept_and_not_installed() {
    WorkingDir dir;
    write_file("mod_version.json",
               R"({"n":{"version":3,"name":"N"},"s":"x","u":{"version":"未知/未安装"}})");
    ModRecords records("mod_version.json");
    records.load();
    QCOMPARE(records.installed_version("n"), QString("未安装"));
    QCOMPARE(records.installed_version("s"), QString("未安装"));
    QCOMPARE(records.installed_version("u"), QString("未知/未安装"));
    // Saving one record rewrites the whole file, so "n" and "s" survive only if loading kept them.
    records.save("new", "1", "New");
    ModRecords reread("mod_version.json");
    reread.load();
    const auto data = reread.snapshot();
    QVERIFY(data["n"]["version"] == 3);
    QVERIFY(data["s"] == "x");
}

void TestModRecords::failed_save_keeps_record_and_old_file() {
#ifdef Q_OS_WIN
    QSKIP("Windows has no file size limit to make a write fail part-way");
#else
    WorkingDir dir;
    ModRecords records("mod_version.json");
    records.save("a", "1", "A");
    const QByteArray before = read_file("mod_version.json");
    // A file size limit makes the write fail part-way, as a full disk would
    // (and unlike file permissions, it also binds root).
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // The first record fits into 200 bytes, the 4000-character name does not. Lowering just the
    // soft limit allows it to be raised again. With SIGXFSZ ignored, the write returns an error
    // instead of ending the process.
    small.rlim_cur = 200;
    setrlimit(RLIMIT_FSIZE, &small);
    StdoutCapture out;
    records.save("b", "2", QString(4000, u'x'));
    const QString printed = out.text();
    // Restored before the first check: a failing QVERIFY2 returns at once and would leave the
    // limit in force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    QVERIFY2(printed.startsWith(u"保存MOD版本和名称失败: "), qPrintable(printed));
    QCOMPARE(printed.count(u'\n'), 1);
    // Memory and file now differ on purpose: "b" is known here while the file still holds the old
    // bytes.
    QCOMPARE(records.installed_version("b"), QString("2"));
    QCOMPARE(read_file("mod_version.json"), before);
    // No temporary file left; the line went to the diagnostic log too.
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden),
             (QStringList{"mod_version.json", DIAGNOSTIC_LOG}));
    QVERIFY(read_file(DIAGNOSTIC_LOG).contains(printed.trimmed().toUtf8()));
#endif
}

// The folder makes both writes fail. The save still puts "a" into memory, and that is why the
// removal finds something to remove and tries to write as well.
void TestModRecords::failed_remove_prints_line() {
    WorkingDir dir;
    QDir().mkdir("mod_version.json"); // a folder where the file should be
    ModRecords records("mod_version.json");
    StdoutCapture out;
    records.save("a", "1", "A");
    records.remove("a");
    const QString printed = out.text();
    QVERIFY2(printed.contains(u"保存MOD版本和名称失败: "), qPrintable(printed));
    // The leading newline proves that this line comes after another one.
    QVERIFY2(printed.contains(u"\n移除MOD版本记录失败: "), qPrintable(printed));
    QCOMPARE(records.installed_version("a"), QString("未安装"));
}

// Three threads read while this one saves 200 times; a reader must see a complete version at each
// moment.
void TestModRecords::lookups_during_saves() {
    WorkingDir dir;
    ModRecords records("mod_version.json");
    // Saved before the readers start: they would otherwise get the "not installed" text, which the
    // check below counts as torn.
    records.save("m", "0", "M");
    std::atomic<bool> torn{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const QString version = records.installed_version("m");
                // A whole number survives the round trip through int. Other text converts to 0 and
                // then differs from "0".
                if (version != QString::number(version.toInt()))
                    torn = true;
            }
        });
    for (int i = 1; i <= 200; ++i)
        records.save("m", QString::number(i), "M");
    // Joined before the checks, since a failing QVERIFY returns early and destroying a running
    // std::thread ends the process.
    for (auto& reader : readers)
        reader.join();
    QVERIFY(!torn);
    QCOMPARE(records.installed_version("m"), QString("200"));
}

TARROW_TEST_MAIN(TestModRecords)
#include "test_mod_records.moc"
