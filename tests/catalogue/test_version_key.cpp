/*
 * Checks by tables of cases how version_key cuts a version text into a list of digit pieces and
 * how version_greater ranks two such lists. Each _data method fills the rows for the method it is
 * named after, which Qt Test then runs once per row. The ordering test compares both ways round,
 * so a row with two false flags states that the keys are equal.
 */
#include "catalogue/version_key.h"

#include <QTest>

// Table columns are typed through Qt's meta types, so the key type has to be declared before
// addColumn and QFETCH use it.
Q_DECLARE_METATYPE(VersionKey)

class TestVersionKey : public QObject {
    Q_OBJECT
private slots:
    void key_data();
    void key();
    void order_data();
    void order();
};

void TestVersionKey::key_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<VersionKey>("expected");
    // Thirty nines lie far beyond 64 bits, whose largest value has twenty digits, so a piece must
    // stay text to keep its value.
    const QString thirty(30, u'9');
    QTest::newRow("three parts") << "1.2.10" << VersionKey{"1", "2", "10"};
    QTest::newRow("two parts") << "1.2" << VersionKey{"1", "2"};
    QTest::newRow("suffix ends the walk") << "1.0-beta" << VersionKey{"1", "0"};
    QTest::newRow("underscore") << "2_1" << VersionKey{"2", "1"};
    QTest::newRow("leading zeros") << "24_05_01" << VersionKey{"24", "5", "1"};
    QTest::newRow("letter first") << "v1.2" << VersionKey{};
    QTest::newRow("empty") << "" << VersionKey{};
    // The pieces are 1, nothing and 2. The empty one stops the walk, so the 2 never reaches the
    // key.
    QTest::newRow("empty piece ends the walk") << "1..2" << VersionKey{"1"};
    QTest::newRow("blanks around pieces") << " 1 . 2 " << VersionKey{"1", "2"};
    QTest::newRow("plus sign") << "+3.1" << VersionKey{"3", "1"};
    QTest::newRow("lone plus") << "+.1" << VersionKey{};
    QTest::newRow("inner blank") << "1 2.3" << VersionKey{};
    QTest::newRow("blank only piece") << "1. .3" << VersionKey{"1"};
    // These texts hold no digit yet give 0 and not an empty key. The ordering rows depend on it,
    // as an empty key sorts below 0.
    QTest::newRow("not installed") << "未安装" << VersionKey{"0"};
    QTest::newRow("unknown not installed") << "未知/未安装" << VersionKey{"0"};
    QTest::newRow("error not installed") << "错误/未安装" << VersionKey{"0"};
    QTest::newRow("zeros") << "0.0.0" << VersionKey{"0", "0", "0"};
    QTest::newRow("007") << "007" << VersionKey{"7"};
    QTest::newRow("thirty digits") << thirty + ".1" << VersionKey{thirty.toStdString(), "1"};
    QTest::newRow("full-width digits") << "１.２" << VersionKey{"1", "2"};
    QTest::newRow("arabic-indic") << "٣.٤" << VersionKey{"3", "4"};
    QTest::newRow("devanagari") << "१०" << VersionKey{"10"};
    QTest::newRow("thai") << "๕" << VersionKey{"5"};
    // This digit takes two UTF-16 units in a QString, so it is found only when they are read as
    // one code point.
    QTest::newRow("mathematical bold, outside the BMP") << "\U0001D7D7.1" << VersionKey{"9", "1"};
    QTest::newRow("superscript is no digit") << "²" << VersionKey{};
    QTest::newRow("circled is no digit") << "1.①" << VersionKey{"1"};
    QTest::newRow("ideographic space trimmed") << "\u30001\u3000.2" << VersionKey{"1", "2"};
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the 1 would become part of the escape.
    QTest::newRow("information separators trimmed") << "\x1c"
                                                       "1\x1f"
                                                    << VersionKey{"1"};
    // With the minus read as a separator the first piece is empty, and the walk ends before the 1.
    QTest::newRow("minus becomes separator") << "-1" << VersionKey{};
}

void TestVersionKey::key() {
    QFETCH(QString, text);
    QFETCH(VersionKey, expected);
    QCOMPARE(version_key(text), expected);
}

void TestVersionKey::order_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("a_greater");
    QTest::addColumn<bool>("b_greater");
    QTest::newRow("10 above 9") << "1.2.10"
                                << "1.2.9" << true << false;
    QTest::newRow("longer is greater") << "1.2.0"
                                       << "1.2" << true << false;
    // The x ends the walk, so both texts give the key 1, 2.
    QTest::newRow("equal keys") << "1.2"
                                << "1.2.x" << false << false;
    QTest::newRow("launcher 1.1 is not newer") << "1.1"
                                               << "1.1.0" << false << true;
    QTest::newRow("launcher 1.1.0.1 is newer") << "1.1.0.1"
                                               << "1.1.0" << true << false;
    QTest::newRow("1.0 above not installed") << "1.0"
                                             << "未安装" << true << false;
    QTest::newRow("0.0.0 above not installed") << "0.0.0"
                                               << "未安装" << true << false;
    QTest::newRow("0 equals not installed") << "0"
                                            << "未安装" << false << false;
    QTest::newRow("empty key below 0") << "abc"
                                       << "0" << false << true;
    QTest::newRow("thirty digits by value")
        << QString(30, u'9') << "1" + QString(29, u'0') << true << false;
    // Here 31 digits stand against 30. The count must decide before the digits do, since compared
    // as text the 9 would beat the 1.
    QTest::newRow("more digits is more")
        << "1" + QString(30, u'0') << QString(30, u'9') << true << false;
    QTest::newRow("leading zeros do not count") << "0010"
                                                << "9" << true << false;
    QTest::newRow("full-width equals ascii") << "１.２"
                                             << "1.2" << false << false;
}

void TestVersionKey::order() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, a_greater);
    QFETCH(bool, b_greater);
    QCOMPARE(version_greater(version_key(a), version_key(b)), a_greater);
    QCOMPARE(version_greater(version_key(b), version_key(a)), b_greater);
}

QTEST_APPLESS_MAIN(TestVersionKey)
#include "test_version_key.moc"
