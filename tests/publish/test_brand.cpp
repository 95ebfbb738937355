// tarrow-publish brand on the real launcher this build made: what it writes,
// what it refuses, a zip whose other entries stay byte for byte, and a branded
// program that asks the branded address.
#include "brand.h"
#include "common/brand_slots.h"
#include "common/minisign.h"
#include "common/release_zip.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

namespace {
// The file is read from disk once. Each caller gets its own QByteArray, which shares the bytes
// until it is written to, so branding a copy leaves the kept original alone.
QByteArray program() {
    static const QByteArray bytes = read_file(QStringLiteral(TARROW_PROGRAM));
    return bytes;
}
// The Chinese folder name makes the comparisons cover UTF-8 bytes, not just ASCII.
const QString catalogue = "https://cdn.example.com/servers/一号/catalogue.json";
const QString builtin = "http://h.example:8328/down/builtin123456.pak";

// Reads one slot back through the same search the launcher's code offers. A file without slots
// gives a marker text, so the comparison fails with something readable instead of std::get
// throwing.
QByteArray slot_value(const QByteArray& file, const char* name) {
    auto found = brand::find_slots(file);
    if (!std::holds_alternative<std::map<QByteArray, brand::Found>>(found))
        return "(no slots)";
    return std::get<0>(found).at(name).value;
}

// A zip such as package-windows.sh makes, with the program and two other files.
QByteArray release_zip_of(const QByteArray& exe) {
    WorkingDir dir;
    write_file("t/tarrow.exe", exe);
    write_file("t/Qt6Core.dll", random_bytes(50000, 9));
    write_file("t/translations/qtbase_zh_CN.qm", "qm");
    QProcess zip;
    zip.setWorkingDirectory(dir.path("t"));
    // zip runs inside "t", so the entries carry no "t/" in front. The order given here puts
    // Qt6Core.dll ahead of the program, which the cut zip below relies on.
    zip.start("zip", {"-q", "-X", "-r", "../r.zip", "Qt6Core.dll", "tarrow.exe", "translations"});
    // An empty result means that zip is absent or failed; callers test for it and leave out their
    // zip cases.
    if (!zip.waitForFinished(60000) || zip.exitCode() != 0)
        return {};
    return read_file("r.zip");
}
} // namespace

class TestBrand : public QObject {
    Q_OBJECT
private slots:
    void writes_the_slots();
    void refusals_data();
    void refusals();
    void zip_keeps_every_other_entry();
    void branded_program_asks_the_branded_address();
};

void TestBrand::writes_the_slots() {
    QByteArray file = program();
    // A fresh pair gives a key line that passes the check which refuses "RWQnotakey" further down.
    const auto pair = minisign::generate_key_pair();
    const QString key = QString::fromLatin1(minisign::public_key_line(pair.public_key));
    BrandResult result = brand_program(file, {catalogue, builtin, "我的服务器", key});
    QCOMPARE(result.error, QString());
    // Values go into room already reserved in the program, so its size must not change.
    QCOMPARE(file.size(), program().size());
    QCOMPARE(slot_value(file, brand::CATALOGUE_URL), catalogue.toUtf8());
    QCOMPARE(slot_value(file, brand::CREDIT), QByteArray("我的服务器"));
    QCOMPARE(slot_value(file, brand::CATALOGUE_KEY), key.toLatin1());
    QVERIFY(result.lines.contains("credit: 我的服务器"));
    // Only the slots' bytes changed.
    const auto slots_before = std::get<0>(brand::find_slots(program()));
    const QByteArray& original = program();
    for (qsizetype i = 0; i < file.size(); ++i)
        if (file.at(i) != original.at(i)) {
            bool in_slot = false;
            // A slot covers its value's whole capacity, not just the new text: with offset 1000
            // and capacity 16, bytes 1000 to 1015 may differ and byte 1016 may not.
            for (const auto& [name, slot] : slots_before)
                in_slot |= i >= slot.value_offset && i < slot.value_offset + slot.capacity;
            QVERIFY2(in_slot, qPrintable(QString::number(i)));
        }

    // Branded again: the given values replace the earlier ones, the others stay.
    const QString long_url = "https://cdn.example.com/" + QString(1000, 'p') + ".json";
    // The new address has 24 + 1000 + 5 = 1029 bytes, far more than the first one, so the slot's
    // capacity sets the limit and not the value already there. The two empty fields mean "leave as
    // is", not "clear".
    result = brand_program(file, {long_url, builtin, {}, {}});
    QCOMPARE(result.error, QString());
    QCOMPARE(slot_value(file, brand::CATALOGUE_URL), long_url.toUtf8());
    QCOMPARE(slot_value(file, brand::CREDIT), QByteArray("我的服务器"));
    QCOMPARE(slot_value(file, brand::CATALOGUE_KEY), key.toLatin1());
}

// An empty credit or key in a row means that the value is not given at all. The error column holds
// only the start of the expected message.
void TestBrand::refusals_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("catalogue_url");
    QTest::addColumn<QString>("credit");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("error");
    const QByteArray exe = program();
    QTest::newRow("not a program") << QByteArray("MZ just some bytes") << catalogue << ""
                                   << ""
                                   << "不是 Tarrow 启动器程序";
    if (const QByteArray zip = release_zip_of(exe); !zip.isEmpty()) { // where zip is at hand
        // Both names have ten letters, so renaming the entry in the raw bytes shifts no offset and
        // the archive stays readable.
        QTest::newRow("a zip without the program")
            << release_zip_of({}).replace("tarrow.exe", "tarrow.txt") << catalogue << ""
            << ""
            << "zip 中没有 tarrow.exe";
        // The random Qt6Core.dll hardly shrinks and takes about 50000 bytes, so the cut falls
        // within the program's entry as long as that packs to more than some 20000. The directory
        // at the end of the zip is lost.
        QTest::newRow("a cut zip") << zip.left(70000) << catalogue << ""
                                   << ""
                                   << "zip 文件不完整";
    }
    QTest::newRow("ftp address") << exe << "ftp://h/c.json"
                                 << ""
                                 << ""
                                 << "不是 http 或 https 地址";
    QTest::newRow("file address") << exe << "file:///etc/passwd"
                                  << ""
                                  << ""
                                  << "不是 http 或 https 地址";
    // The scheme is accepted here, but the third slash leaves the host empty.
    QTest::newRow("no host") << exe << "http:///c.json"
                             << ""
                             << ""
                             << "不是 http 或 https 地址";
    QTest::newRow("address too long") << exe << "https://h/" + QString(2040, 'a') << ""
                                      << ""
                                      << "catalogue-url: 2050 字节";
    // The limit counts UTF-8 bytes, not characters: 100 characters of 3 bytes each make 300.
    QTest::newRow("credit too long") << exe << catalogue << QString(100, u'服') << ""
                                     << "credit: 300 字节";
    QTest::newRow("credit of two lines") << exe << catalogue << "a\nb"
                                         << ""
                                         << "credit 不能含有换行";
    QTest::newRow("not a key") << exe << catalogue << ""
                               << "RWQnotakey"
                               << "不是 minisign 公钥";
}

void TestBrand::refusals() {
    QFETCH(QByteArray, input);
    QFETCH(QString, catalogue_url);
    QFETCH(QString, credit);
    QFETCH(QString, key);
    QFETCH(QString, error);
    // If the program could not be read, its rows would hold no bytes and test nothing of what they
    // name; this stops them early.
    QVERIFY(!input.isEmpty());
    QByteArray file = input;
    BrandValues values{catalogue_url, builtin, {}, {}};
    if (!credit.isEmpty())
        values.credit = credit;
    if (!key.isEmpty())
        values.catalogue_key = key;
    // brand_release takes a bare program or a zip and works on the buffer it is given, so the
    // comparison below shows that a refusal leaves no half-written result in it.
    const BrandResult result = brand_release(file, values);
    QVERIFY2(result.error.startsWith(error), qPrintable(result.error));
    QCOMPARE(file, input);

    // The command writes nothing then, and never over its input.
    WorkingDir dir;
    write_file("in", input);
    QVERIFY(!brand_file("in", "out", values).error.isEmpty());
    QVERIFY(!QFileInfo::exists("out"));
}

void TestBrand::zip_keeps_every_other_entry() {
    const QByteArray zip = release_zip_of(program());
    if (zip.isEmpty())
        QSKIP("no zip program here");
    WorkingDir dir;
    write_file("r.zip", zip);
    // Input and output are the same file here. It must be refused before any writing, since r.zip
    // is used again right after and compared with its first content.
    QVERIFY(brand_file("r.zip", "r.zip", {catalogue, builtin, {}, {}})
                .error.startsWith("输出会覆盖输入"));
    const BrandResult result = brand_file("r.zip", "b.zip", {catalogue, builtin, "服", {}});
    QCOMPARE(result.error, QString());
    QCOMPARE(read_file("r.zip"), zip);
    const QByteArray branded = read_file("b.zip");
    const auto before = std::get<release_zip::Archive>(release_zip::read(zip));
    const auto after = std::get<release_zip::Archive>(release_zip::read(branded));
    QCOMPARE(after.entries.size(), before.entries.size());
    // Entries are compared by position, so their order has to survive as well as their names.
    for (size_t i = 0; i < before.entries.size(); ++i) {
        const auto& a = before.entries[i];
        const auto& b = after.entries[i];
        QCOMPARE(b.name, a.name);
        const QByteArray content = std::get<QByteArray>(release_zip::extract(branded, b, 1 << 30));
        if (a.name == "tarrow.exe") {
            QCOMPARE(slot_value(content, brand::CATALOGUE_URL), catalogue.toUtf8());
            QCOMPARE(content.size(), program().size());
        } else { // the same stored bytes
            // Each side uses its own data_offset: the branded program may pack to another size,
            // which moves the entries after it. Comparing the compressed bytes also shows that
            // they were copied, not unpacked and packed again.
            QCOMPARE(branded.mid(b.data_offset, b.compressed_size),
                     zip.mid(a.data_offset, a.compressed_size));
            QCOMPARE(b.crc, a.crc);
        }
    }
    // unzip agrees that the archive is whole.
    QProcess unzip;
    // An outside reader tests every entry against its checksum, which catches mistakes that
    // release_zip could make alike in writing and reading.
    unzip.start("unzip", {"-tq", "b.zip"});
    QVERIFY(unzip.waitForFinished(60000));
    QCOMPARE(unzip.exitCode(), 0);
}

void TestBrand::branded_program_asks_the_branded_address() {
    WorkingDir dir;
    TestServer server;
    // The route exists before the program starts, so its first request already finds a catalogue,
    // one with an empty mod list.
    server.route("/branded/abcdef123456.json", R"({"mods":[]})");
    const QString url = server.url("/branded/abcdef123456.json");
    // The branded copy goes into the temporary folder under the program's own file name, and the
    // built program is only read. The copy is started below, so it must come out executable.
    QCOMPARE(brand_file(QStringLiteral(TARROW_PROGRAM),
                        dir.path(QFileInfo(TARROW_PROGRAM).fileName()),
                        {url, server.url("/down/b.pak"), "品牌测试", {}})
                 .error,
             QString());
    QProcess tarrow;
    tarrow.setWorkingDirectory(dir.path());
    tarrow.setProgram(dir.path(QFileInfo(TARROW_PROGRAM).fileName()));
    tarrow.start();
    QVERIFY(tarrow.waitForStarted());
    // The macro keeps the event loop turning while it waits, which lets the server in this same
    // process answer. One request is enough, and a slow start has up to 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(server.hits("/branded/abcdef123456.json") > 0, 30000);
    // The launcher would stay open, so it is killed and waited for before its folder is removed.
    tarrow.kill();
    tarrow.waitForFinished();
}

TARROW_TEST_MAIN(TestBrand)
#include "test_brand.moc"
