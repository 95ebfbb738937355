#include "support/window_fixture.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

namespace {
const std::string one_mod =
    R"({"mods":[{"id":"m1","name":"模组一","version":"1.0","url":"http://127.0.0.1:1/m1.pak"}]})";

QLabel* path_line(Window& w) {
    for (QLabel* label : w.root.findChildren<QLabel*>())
        if (label->text().startsWith(u"MOD路径") || label->text().startsWith(u"请设置"))
            return label;
    return nullptr;
}
} // namespace

class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void structure_at_start();
    void control_state_data();
    void control_state();
    void typing_reevaluates_each_character();
    void enlarging_widens_but_keeps_heights();
};

void TestWindow::structure_at_start() {
    WorkingDir dir;
    TestServer server;
    Window w(server);
    QVERIFY(w.wait_checks(1));
    QVERIFY(w.root.windowTitle().startsWith(u"Tarrow-"));
    QVERIFY(w.root.windowTitle().endsWith(u"-(版本1.1.0)"));
    QCOMPARE(w.root.size(), QSize(800, 700));
    QStringList labels;
    for (QLabel* label : w.root.findChildren<QLabel*>())
        labels << label->text();
    QVERIFY(labels.contains("Tarrow (v1.1.0)"));
    QVERIFY(labels.contains("选择游戏所在的Steam库路径 (如 D:\\SteamLibrary\\steamapps):"));
    QVERIFY(labels.contains("请设置Steam库目录以显示路径信息"));
    QStringList captions;
    for (QGroupBox* box : w.root.findChildren<QGroupBox*>())
        captions << box->title();
    QCOMPARE(captions, (QStringList{"Steam库目录设置", "服务器MOD列表与状态"}));
    QTreeWidgetItem* header = w.tarrow.mod_list_tree->headerItem();
    QCOMPARE((QStringList{header->text(0), header->text(1), header->text(2), header->text(3)}),
             (QStringList{"MOD 名称", "最新版本", "本地版本", "状态"}));
    QCOMPARE(w.tarrow.mod_list_tree->header()->sectionSize(1), 100);
    QCOMPARE(w.tarrow.download_btn->text(), QString("📥 下载/更新选中MOD"));
    QCOMPARE(w.tarrow.delete_mod_btn->text(), QString("🗑️ 删除选中MOD"));
    QCOMPARE(w.tarrow.launch_btn->text(), QString("🎮 启动游戏"));
    QCOMPARE(w.tarrow.browse_btn->text(), QString("浏览目录"));
    for (QPushButton* button :
         {w.tarrow.download_btn, w.tarrow.delete_mod_btn, w.tarrow.launch_btn})
        QVERIFY(!button->isEnabled());
    QVERIFY(w.tarrow.browse_btn->isEnabled());
    QVERIFY(w.tarrow.path_entry->isEnabled());
    QCOMPARE(w.tarrow.path_entry->text(), QString());
}

void TestWindow::control_state_data() {
    QTest::addColumn<QString>("library"); // none, no game, no mods folder, complete
    QTest::addColumn<bool>("catalogue");
    QTest::addColumn<bool>("select");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("enabled"); // L launch, D download, X delete
    const QString both = "MOD路径: ✅ ~Mods | 游戏路径: ✅ SCUM.EXE";
    QTest::newRow("no path") << "none" << true << true << false << "请设置Steam库目录以显示路径信息"
                             << "";
    QTest::newRow("path without game")
        << "no game" << true << true << false << "MOD路径: ✅ ~Mods | 游戏路径: ❌ SCUM.EXE"
        << "";
    QTest::newRow("mods folder missing")
        << "no mods folder" << true << false << false << "MOD路径: ❌ ~Mods | 游戏路径: ✅ SCUM.EXE"
        << "L";
    QTest::newRow("no selection") << "complete" << true << false << false << both << "L";
    QTest::newRow("selection, no catalogue")
        << "complete" << false << true << false << both << "LX";
    QTest::newRow("selection and catalogue")
        << "complete" << true << true << false << both << "LDX";
    QTest::newRow("busy") << "complete" << true << true << true << both << "";
}

void TestWindow::control_state() {
    QFETCH(QString, library);
    QFETCH(bool, catalogue);
    QFETCH(bool, select);
    QFETCH(bool, busy);
    QFETCH(QString, line);
    QFETCH(QString, enabled);
    WorkingDir dir;
    TestServer server;
    if (catalogue)
        server.route("/catalogue.json", one_mod);
    if (library != "none")
        make_library(dir.path("lib"), library != "no game", library != "no mods folder");
    Window w(server);
    QVERIFY(w.wait_checks(1));
    if (!catalogue) // the first check failed: give the list a row to select all the same
        new QTreeWidgetItem(w.tarrow.mod_list_tree, {"x"});
    if (library != "none")
        w.tarrow.steam_path.set(dir.path("lib"));
    if (select)
        w.tarrow.mod_list_tree->setCurrentItem(w.tarrow.mod_list_tree->topLevelItem(0));
    w.tarrow.set_busy_state(busy);
    const auto state = [&] {
        return QString(w.tarrow.launch_btn->isEnabled() ? "L" : "") +
               (w.tarrow.download_btn->isEnabled() ? "D" : "") +
               (w.tarrow.delete_mod_btn->isEnabled() ? "X" : "");
    };
    QCOMPARE(w.tarrow.path_info_var.get(), line);
    QCOMPARE(path_line(w)->text(), line);
    QCOMPARE(state(), enabled);
    if (busy) {
        w.tarrow.set_busy_state(false);
        QCOMPARE(state(), QString("LDX"));
    }
}

void TestWindow::typing_reevaluates_each_character() {
    WorkingDir dir;
    TestServer server;
    const QString lib = make_library(dir.path("lib"));
    Window w(server);
    QVERIFY(w.wait_checks(1));
    w.tarrow.path_entry->setFocus();
    QTest::keyClicks(w.tarrow.path_entry, lib.chopped(1));
    QCOMPARE(w.tarrow.path_info_var.get(), QString("MOD路径: ❌ ~Mods | 游戏路径: ❌ SCUM.EXE"));
    QVERIFY(!w.tarrow.launch_btn->isEnabled());
    QTest::keyClicks(w.tarrow.path_entry, lib.right(1));
    QCOMPARE(w.tarrow.steam_path.get(), lib);
    QCOMPARE(w.tarrow.path_info_var.get(), QString("MOD路径: ✅ ~Mods | 游戏路径: ✅ SCUM.EXE"));
    QVERIFY(w.tarrow.launch_btn->isEnabled());
    // A typed path takes effect but is not remembered.
    QVERIFY(!QFile::exists("settings.txt"));
}

void TestWindow::enlarging_widens_but_keeps_heights() {
    WorkingDir dir;
    TestServer server;
    Window w(server);
    QVERIFY(w.wait_checks(1));
    w.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    QWidget* entry = w.tarrow.path_entry;
    QTreeWidget* tree = w.tarrow.mod_list_tree;
    const QSize entry_before = entry->size();
    const QSize tree_before = tree->size();
    const int name_before = tree->header()->sectionSize(0);
    w.root.resize(1200, 900);
    QTRY_VERIFY(entry->width() > entry_before.width());
    QCOMPARE(entry->width() - entry_before.width(), 400);
    QCOMPARE(tree->width() - tree_before.width(), 400);
    QCOMPARE(tree->header()->sectionSize(0) - name_before, 400);
    QCOMPARE(entry->height(), entry_before.height());
    QCOMPARE(tree->height(), tree_before.height());
    QCOMPARE(tree->header()->sectionSize(1), 100);
}

QTEST_MAIN(TestWindow)
#include "test_window.moc"
