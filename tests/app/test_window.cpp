/*
 * Drives the real window against a local server and checks its structure, which controls are
 * enabled, its sizes and the texts it shows. Apart from the test of the dialog buttons, each test
 * builds a WorkingDir, a TestServer and a Window in that order, so the window is destroyed before
 * the server and the folder it uses. Catalogue routes are set before the window exists, because
 * its first check asks for them. Dialogs the window raises are recorded in w.dialogs.log; tests
 * that need a real box build one with message_box() or question_box().
 */
#include "app/fitted_text.h"
#include "support/raw_server.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>

namespace {
// Gives the list one complete entry. Its url is never fetched, because the test that uses it
// starts no download.
const std::string one_mod =
    R"({"mods":[{"id":"m1","name":"模组一","version":"1.0","url":"http://127.0.0.1:1/m1.pak"}]})";

// Finds the path line by how its text begins: the state of the two paths, or the request to set a
// library. Null when neither is there, which callers do not check, so a rewording of either text
// has to be repeated here.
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
    // Qt Test takes the rows for a test from the slot with the same name plus _data and runs the
    // test once for each. control_state() thus runs eight times, each time with a new window.
    void control_state_data();
    void control_state();
    void typing_reevaluates_each_character();
    void enlarging_widens_but_keeps_heights();
    void shrinks_to_a_small_screen();
    void focus_alone_selects_nothing_data();
    void focus_alone_selects_nothing();
    void empty_id_selects_nothing();
    void outside_text_is_plain_data();
    void outside_text_is_plain();
    void long_details_fit_the_screen();
    void long_texts_keep_the_window_width_data();
    void long_texts_keep_the_window_width();
    void caption_says_the_time_left();
    void dialog_buttons_in_chinese();
    void first_size_fits_the_screen();
};

void TestWindow::structure_at_start() {
    WorkingDir dir;
    TestServer server;
    Window w(server);
    QVERIFY(w.wait_checks(1));
    // Only the beginning and the end of the title are fixed here; what stands between them is left
    // open.
    QVERIFY(w.root.windowTitle().startsWith(u"Tarrow-"));
    QVERIFY(w.root.windowTitle().endsWith(u"-(版本1.2.0)"));
    QCOMPARE(w.root.size(), QSize(800, 700));
    QStringList labels;
    for (QLabel* label : w.root.findChildren<QLabel*>())
        labels << label->text();
    QVERIFY(labels.contains("Tarrow (v1.2.0)"));
    QVERIFY(labels.contains("选择游戏所在的Steam库路径 (如 D:\\SteamLibrary\\steamapps):"));
    QVERIFY(labels.contains("请设置Steam库目录以显示路径信息"));
    QStringList captions;
    for (QGroupBox* box : w.root.findChildren<QGroupBox*>())
        captions << box->title();
    // The whole list is compared, so an added, missing or reordered group box fails as well.
    QCOMPARE(captions, (QStringList{"Steam库目录设置", "服务器MOD列表与状态"}));
    QTreeWidgetItem* header = w.tarrow.mod_list_tree->headerItem();
    QCOMPARE((QStringList{header->text(0), header->text(1), header->text(2), header->text(3)}),
             (QStringList{"MOD 名称", "最新版本", "本地版本", "状态"}));
    QCOMPARE(w.tarrow.mod_list_tree->header()->sectionSize(1), 100);
    QStringList buttons; // the action row, left to right
    // Each button sits in a widget of its own, and those widgets make up the row, hence two steps
    // up from the button. The loop expects a widget holding a button in every layout item: a
    // spacer has no widget and would give a null pointer.
    const QLayout* row = w.tarrow.download_btn->parentWidget()->parentWidget()->layout();
    for (int i = 0; i < row->count(); ++i)
        buttons << row->itemAt(i)->widget()->findChild<QPushButton*>()->text();
    QCOMPARE(buttons, (QStringList{"📥 下载/更新选中MOD", "🔄 一键同步", "🗑️ 删除选中MOD",
                                   "🎮 启动游戏"}));
    // Both buttons must name the same theme style, so that they look alike in each state.
    QCOMPARE(w.tarrow.sync_btn->property("themeStyle"),
             w.tarrow.download_btn->property("themeStyle"));
    // The window is not shown in this test, so isVisible() would be false for every child.
    // isHidden() is true only for a widget that is itself hidden.
    QVERIFY(w.tarrow.cancel_btn->isHidden());
    QCOMPARE(w.tarrow.browse_btn->text(), QString("浏览目录"));
    // Nothing can be done without a library, while the controls for choosing one stay usable.
    for (QPushButton* button :
         {w.tarrow.download_btn, w.tarrow.sync_btn, w.tarrow.delete_mod_btn, w.tarrow.launch_btn})
        QVERIFY(!button->isEnabled());
    QVERIFY(w.tarrow.browse_btn->isEnabled());
    QVERIFY(w.tarrow.path_entry->isEnabled());
    QCOMPARE(w.tarrow.path_entry->text(), QString());
}

void TestWindow::control_state_data() {
    QTest::addColumn<QString>("library");   // none, no game, no mods folder, complete
    QTest::addColumn<QString>("catalogue"); // one mod, no mods, none (the check fails)
    QTest::addColumn<bool>("select");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("enabled"); // L launch, D download, S sync, X delete
    // The path line when both the mods folder and the game are found.
    const QString both = "MOD路径: ✅ ~Mods | 游戏路径: ✅ SCUM.EXE";
    QTest::newRow("no path") << "none"
                             << "one mod" << true << false << "请设置Steam库目录以显示路径信息"
                             << "";
    QTest::newRow("path without game")
        << "no game"
        << "one mod" << true << false << "MOD路径: ✅ ~Mods | 游戏路径: ❌ SCUM.EXE"
        << "";
    // A missing mods folder stops neither the launch nor a sync; only the path line reports it.
    QTest::newRow("mods folder missing")
        << "no mods folder"
        << "one mod" << false << false << "MOD路径: ❌ ~Mods | 游戏路径: ✅ SCUM.EXE"
        << "LS";
    QTest::newRow("no selection") << "complete"
                                  << "one mod" << false << false << both << "LS";
    // An empty catalogue leaves nothing to sync, so S goes although the check itself succeeded.
    QTest::newRow("catalogue without mods") << "complete"
                                            << "no mods" << false << false << both << "L";
    // Deleting needs only a selected row, whereas downloading also needs the catalogue's entry: X
    // stays and D goes.
    QTest::newRow("selection, no catalogue") << "complete"
                                             << "none" << true << false << both << "LX";
    QTest::newRow("selection and catalogue") << "complete"
                                             << "one mod" << true << false << both << "LDSX";
    // The same as the row before but for the busy flag, so the difference in the result comes from
    // that flag alone.
    QTest::newRow("busy") << "complete"
                          << "one mod" << true << true << both << "";
}

void TestWindow::control_state() {
    QFETCH(QString, library);
    QFETCH(QString, catalogue);
    QFETCH(bool, select);
    QFETCH(bool, busy);
    QFETCH(QString, line);
    QFETCH(QString, enabled);
    WorkingDir dir;
    TestServer server;
    // For "none" no route is set, so the first check fails.
    if (catalogue == "one mod")
        server.route("/catalogue.json", one_mod);
    else if (catalogue == "no mods")
        server.route("/catalogue.json", R"({"mods":[]})");
    // The two flags say whether the game and the mods folder are created: "no game" gives false
    // and true, "no mods folder" true and false.
    if (library != "none")
        make_library(dir.path("lib"), library != "no game", library != "no mods folder");
    Window w(server);
    QVERIFY(w.wait_checks(1));
    if (catalogue == "none") // the first check failed: give the list a row to select all the same
        new QTreeWidgetItem(w.tarrow.mod_list_tree, {"x"});
    // Set after the window was built and its check has ended, so the controls must react to the
    // change itself and not just start out right.
    if (library != "none")
        w.tarrow.steam_path.set(dir.path("lib"));
    if (select)
        w.tarrow.mod_list_tree->setCurrentItem(w.tarrow.mod_list_tree->topLevelItem(0));
    w.tarrow.set_busy_state(busy);
    // One letter for each enabled button, in the fixed order L, D, S, X. The expected strings in
    // the table have to keep that order: "LX" matches, "XL" never would.
    const auto state = [&] {
        return QString(w.tarrow.launch_btn->isEnabled() ? "L" : "") +
               (w.tarrow.download_btn->isEnabled() ? "D" : "") +
               (w.tarrow.sync_btn->isEnabled() ? "S" : "") +
               (w.tarrow.delete_mod_btn->isEnabled() ? "X" : "");
    };
    // Both the variable and the label are compared, so a label that no longer follows its variable
    // is noticed.
    QCOMPARE(w.tarrow.path_info_var.get(), line);
    QCOMPARE(path_line(w)->text(), line);
    QCOMPARE(state(), enabled);
    // Being busy only masks the buttons: once it ends, everything the paths, the catalogue and the
    // selection allow is enabled again.
    if (busy) {
        w.tarrow.set_busy_state(false);
        QCOMPARE(state(), QString("LDSX"));
    }
}

void TestWindow::typing_reevaluates_each_character() {
    WorkingDir dir;
    TestServer server;
    const QString lib = make_library(dir.path("lib"));
    Window w(server);
    QVERIFY(w.wait_checks(1));
    w.tarrow.path_entry->setFocus();
    // All but the last character: a path that leads nowhere yet. The line then shows two crosses
    // and not the request to set a library, as the field is no longer empty.
    QTest::keyClicks(w.tarrow.path_entry, lib.chopped(1));
    QCOMPARE(w.tarrow.path_info_var.get(), QString("MOD路径: ❌ ~Mods | 游戏路径: ❌ SCUM.EXE"));
    QVERIFY(!w.tarrow.launch_btn->isEnabled());
    // The last character completes the path, and the state must change at once, without Enter or a
    // loss of focus.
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
    // Sizes mean something only after the layout has run, so the window is exposed before they are
    // noted.
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    QWidget* entry = w.tarrow.path_entry;
    QTreeWidget* tree = w.tarrow.mod_list_tree;
    const QSize entry_before = entry->size();
    const QSize tree_before = tree->size();
    const int name_before = tree->header()->sectionSize(0);
    // 400 wider and 200 higher than the 800 x 700 it opens with. The list and the entry must take
    // all of the width and none of the height.
    w.root.resize(1200, 900);
    // The layout follows the resize with some delay, so the test waits for the first sign of it
    // before comparing exact numbers.
    QTRY_VERIFY(entry->width() > entry_before.width());
    QCOMPARE(entry->width() - entry_before.width(), 400);
    QCOMPARE(tree->width() - tree_before.width(), 400);
    // The name column takes up the whole gain, and the version column below stays at its 100
    // pixels.
    QCOMPARE(tree->header()->sectionSize(0) - name_before, 400);
    QCOMPARE(entry->height(), entry_before.height());
    QCOMPARE(tree->height(), tree_before.height());
    QCOMPARE(tree->header()->sectionSize(1), 100);
}

void TestWindow::shrinks_to_a_small_screen() {
    WorkingDir dir;
    TestServer server;
    QStringList mods;
    // Thirty rows are more than the ten in view, so there is something left to scroll to.
    for (int i = 0; i < 30; ++i)
        mods << QStringLiteral(R"({"id":"m%1","name":"模组%1","version":"1"})").arg(i);
    server.route("/catalogue.json",
                 QStringLiteral(R"({"mods":[%1]})").arg(mods.join(u',')).toStdString());
    Window w(server);
    QVERIFY(w.wait_checks(1));
    w.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    QTreeWidget* tree = w.tarrow.mod_list_tree;
    // Opens with ten whole rows in view.
    QCOMPARE(w.root.size(), QSize(800, 700));
    QCOMPARE(tree->viewport()->height(), 10 * 25);
    // Rows are 25 pixels high, so the tenth starts at 225. QRect::bottom() is the last pixel
    // inside, 225 + 25 - 1 = 249; a larger number would mean that the row is cut off.
    QCOMPARE(tree->visualItemRect(tree->topLevelItem(9)).bottom(), 10 * 25 - 1);
    // The window must be able to go down to 700 x 520 at least; its own minimum is then used as
    // the size to test.
    const QSize minimum = w.root.minimumSizeHint();
    QVERIFY2(minimum.width() <= 700 && minimum.height() <= 520,
             qPrintable(QStringLiteral("%1 x %2").arg(minimum.width()).arg(minimum.height())));
    w.root.resize(minimum);
    QTRY_COMPARE(w.root.size(), minimum);
    // The list gave up its height, still shows rows and scrolls to the rest.
    QVERIFY(tree->viewport()->height() >= 2 * 25);
    QVERIFY(tree->verticalScrollBar()->maximum() > 0);
    // No visible widget may be squeezed below the width it asks for. A plain widget without a
    // layout has the hint -1, so hints of zero or less are passed over. The message names the
    // class of the widget that failed.
    for (QWidget* child : w.root.findChildren<QWidget*>())
        if (child->isVisible())
            QVERIFY2(child->width() >= child->minimumSizeHint().width() ||
                         child->minimumSizeHint().width() <= 0,
                     child->metaObject()->className());
}

void TestWindow::focus_alone_selects_nothing_data() {
    // The enum travels as an int, which a test column takes without further registration, and is
    // cast back in the test.
    QTest::addColumn<int>("reason");
    QTest::newRow("tab") << int(Qt::TabFocusReason);
    QTest::newRow("window activated") << int(Qt::ActiveWindowFocusReason);
}

void TestWindow::focus_alone_selects_nothing() {
    QFETCH(int, reason);
    WorkingDir dir;
    TestServer server;
    server.route(
        "/catalogue.json",
        R"({"mods":[{"id":"a","name":"A","version":"1"},{"id":"b","name":"B","version":"1"}]})");
    Window w(server);
    w.tarrow.steam_path.set(make_library(dir.path("lib")));
    QVERIFY(w.wait_checks(1));
    w.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    QTreeWidget* tree = w.tarrow.mod_list_tree;
    // The event is sent directly and not brought about by moving the focus, so the reason is
    // exactly the one in the row whatever the window system does. sendEvent() delivers it before
    // returning, which is why it can live on the stack.
    QFocusEvent focus(QEvent::FocusIn, Qt::FocusReason(reason));
    QApplication::sendEvent(tree, &focus);
    QVERIFY(tree->selectedItems().isEmpty());
    QVERIFY(!w.tarrow.download_btn->isEnabled());
    QVERIFY(!w.tarrow.delete_mod_btn->isEnabled());
    // The first press of Down must land on the first row, not on the second as it would if the
    // focus had already chosen one.
    QTest::keyClick(tree, Qt::Key_Down);
    QCOMPARE(tree->selectedItems(), QList<QTreeWidgetItem*>{tree->topLevelItem(0)});
    QCOMPARE(w.tarrow.selected_entry()->id, std::optional<QString>("a"));
    QVERIFY(w.tarrow.download_btn->isEnabled());
    QVERIFY(w.tarrow.delete_mod_btn->isEnabled());
    // A current row that is no longer highlighted is not selected either.
    tree->topLevelItem(0)->setSelected(false);
    // Here the row is still current but not selected, and the buttons have to follow the
    // selection.
    QVERIFY(!w.tarrow.download_btn->isEnabled());
    QVERIFY(!w.tarrow.delete_mod_btn->isEnabled());
}

void TestWindow::empty_id_selects_nothing() {
    WorkingDir dir;
    TestServer server;
    // Two different cases: the first entry has an id that is empty, the second has none at all.
    server.route("/catalogue.json",
                 R"({"mods":[{"id":"","name":"空","version":"1"},{"name":"无","version":"1"}]})");
    Window w(server);
    w.tarrow.steam_path.set(make_library(dir.path("lib")));
    QVERIFY(w.wait_checks(1));
    QTreeWidget* tree = w.tarrow.mod_list_tree;
    tree->setCurrentItem(tree->topLevelItem(0));
    QVERIFY(!w.tarrow.download_btn->isEnabled());
    QVERIFY(!w.tarrow.delete_mod_btn->isEnabled());
    // Called directly, because the disabled button would ignore a click. The method has to refuse
    // on its own, with the text for a missing selection.
    w.tarrow.download_and_install_mod();
    QCOMPARE(w.dialogs.log.back().text, QString("请先在列表中选择一个 MOD。"));
    // A row without an id has a key of the list's own: selected, but unknown.
    tree->setCurrentItem(tree->topLevelItem(1));
    QVERIFY(w.tarrow.download_btn->isEnabled());
    // The row counts as selected, so the button is enabled, but no catalogue entry belongs to its
    // key. The text differs from the one above, and no download may begin.
    w.tarrow.download_and_install_mod();
    QCOMPARE(w.dialogs.log.back().text, QString("无法获取选中 MOD 的信息。"));
    QVERIFY(!w.tarrow.is_busy.get());
}

void TestWindow::outside_text_is_plain_data() {
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("markup");
    const QStringList places{"up-to-date dialog", "status text", "failure reason",
                             "update question"};
    // A tag, a link and bare entities. The last would turn into other characters if the text were
    // read as HTML, even though it holds no tag.
    const QStringList markups{
        "<b>粗</b>", R"(<a href="file:///C:/Windows/System32/calc.exe">说明</a>)", "&lt;&amp;"};
    // Four places and three markups give twelve rows. Their names use the first two characters of
    // the markup ("<b", "<a", "&l"), so a further markup should begin differently to keep the
    // names distinct.
    for (const QString& place : places)
        for (const QString& markup : markups)
            QTest::addRow("%s, %s", qPrintable(place), qPrintable(markup.left(2)))
                << place << markup;
}

// Each place shows a text that carries the markup; the real window and the real
// message box must show it as it stands.
void TestWindow::outside_text_is_plain() {
    QFETCH(QString, place);
    QFETCH(QString, markup);
    WorkingDir dir;
    TestServer server;
    const std::string name = markup.toStdString();
    nlohmann::json catalogue = {{"mods", nlohmann::json::array()}};
    // The mod's name carries the markup in every case, though only the dialog about an up-to-date
    // mod is there to show it.
    auto mod = nlohmann::json{{"id", "m1"}, {"name", name}, {"version", "1"}};
    std::unique_ptr<RawServer> raw;
    if (place == "up-to-date dialog") {
        // The recorded version equals the catalogue's, so a click on download brings up the dialog
        // and fetches nothing.
        write_file("mod_version.json", R"({"m1":{"version":"1","name":"x"}})");
        mod["url"] = server.url("/m1.pak").toStdString();
    } else if (place == "failure reason") {
        // The markup is put into the reason phrase of the status line, which the window then
        // quotes as the cause of the failure. A raw server is used so that the test controls that
        // line byte for byte.
        raw = std::make_unique<RawServer>("HTTP/1.1 404 " + markup.toUtf8() +
                                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        mod["url"] = raw->url("/m1.pak").toStdString();
    } else if (place == "update question") {
        // A version such as "2.<b>粗</b>" begins with a higher number than the running 1.2.0, so
        // the question comes from the check itself, with no click needed.
        catalogue["launcher_version"] = QStringLiteral("2.%1").arg(markup).toStdString();
        catalogue["launcher_update_url"] = "https://example.invalid/tarrow";
    }
    // push_back() copies the entry, so its url has to be set before this line.
    catalogue["mods"].push_back(mod);
    server.route("/catalogue.json", catalogue.dump());
    Window w(server);
    QVERIFY(w.open_on(make_library(dir.path("lib")), "m1"));
    // Only these two places need a click; the other two get their text from the check or from the
    // test.
    if (place == "up-to-date dialog" || place == "failure reason") {
        w.tarrow.download_btn->click();
        QVERIFY(w.wait_idle());
    }
    QVERIFY(Qt::mightBeRichText(markup)); // the case would show nothing otherwise

    if (place == "status text") {
        w.root.show(); // laid out, so the label has its width
        QVERIFY(QTest::qWaitForWindowExposed(&w.root));
        // Set directly, since the status line takes any text; the label must hold it unchanged and
        // in the plain format.
        w.tarrow.status_var.set(QStringLiteral("🔔 [%1]").arg(markup));
        QLabel* label = w.root.findChild<QLabel*>("statusLabel");
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->text(), QStringLiteral("🔔 [%1]").arg(markup));
        QCOMPARE(path_line(w)->textFormat(), Qt::PlainText);
        return;
    }
    QVERIFY(!w.dialogs.log.empty());
    const Dialog& shown = w.dialogs.log.back();
    // A reason phrase arrives as Qt reads HTTP headers: byte for byte, as Latin-1.
    const QString expected =
        place == "failure reason" ? QString::fromLatin1(markup.toUtf8()) : markup;
    // For "粗", which is three bytes in UTF-8, the failure text holds three Latin-1 characters.
    // Comparing with the markup itself would fail there.
    QVERIFY2(shown.text.contains(expected), qPrintable(shown.text));
    // The window's dialog was only recorded, so a real box is built from the recorded title and
    // text to see how Qt would show them.
    QMessageBox* box = message_box(&w.root, MessageKind::Information, shown.title, shown.text);
    const QLabel* label = box->findChild<QLabel*>("qt_msgbox_label");
    QVERIFY(label);
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->text(), shown.text);
    delete box;
}

// Long names never widen the window: the status text ends in "…" with the whole
// text as its tooltip, and the bar's caption drops what does not fit.
void TestWindow::long_texts_keep_the_window_width_data() {
    QTest::addColumn<QString>("status");
    // The name and the file come to 100 characters together, 30 and 66 + 4, before the rest of the
    // text, which is more than the status line has room for at the window's first width.
    const QString name = QString(30, u'模');
    const QString file = QString(66, u'f') + ".pak";
    QTest::newRow("download") << QStringLiteral("⬇️ 正在下载: %1 (%2) ...").arg(name, file);
    QTest::newRow("retry")
        << QStringLiteral("🔁 [%1] 连接中断，3 秒后重试 (1/3): %2").arg(name, file);
}

void TestWindow::long_texts_keep_the_window_width() {
    QFETCH(QString, status);
    WorkingDir dir;
    TestServer server;
    server.route("/catalogue.json", R"({"mods":[]})"); // a check that fails adds its reason
    Window w(server);
    w.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    const int width = w.root.width();
    w.tarrow.set_progress_caption("已完成 3/4 个");
    // 53687091 bytes divided by 1048576 is 51.2, and the 29884416 below is 28.5, the two numbers
    // expected in the caption.
    w.tarrow.show_progress(0, 53687091); // 51.2 MiB
    QTest::qWait(600);                   // long enough for a speed and the time left
    w.tarrow.show_progress(29884416, 53687091);
    w.tarrow.status_var.set(status);
    QCoreApplication::processEvents();
    QCOMPARE(w.root.width(), width);
    auto* label = w.root.findChild<QLabel*>("statusLabel");
    QVERIFY2(label->text().endsWith("…"), qPrintable(label->text()));
    // Without the "…" the label must be an exact beginning of the status: cut at the end, not in
    // the middle and not reworded.
    QVERIFY(status.startsWith(label->text().chopped(1)));
    QCOMPARE(label->toolTip(), status);
    // The label ends before the bar begins, so the two do not overlap.
    QVERIFY(label->geometry().right() <= w.tarrow.progress_bar->geometry().left());
    const QString caption = w.tarrow.progress_bar->format();
    // Only the beginning is compared, as the speed depends on the clock and the later parts may be
    // dropped for lack of room.
    QVERIFY2(caption.startsWith("已完成 3/4 个  ·  28.5 / 51.2 MiB"), qPrintable(caption));
    // The caption is measured in the bar's own font and must leave 16 pixels of the bar's inner
    // width free.
    QVERIFY2(w.tarrow.progress_bar->fontMetrics().horizontalAdvance(caption) <=
                 w.tarrow.progress_bar->contentsRect().width() - 16,
             qPrintable(caption));
    // A package done while the others pause: the count shows without new bytes.
    w.tarrow.set_progress_caption("已完成 4/4 个");
    QVERIFY2(w.tarrow.progress_bar->format().startsWith("已完成 4/4 个  ·  28.5 / 51.2 MiB"),
             qPrintable(w.tarrow.progress_bar->format()));
    // A short text again: whole, and no tooltip.
    w.tarrow.status_var.set("🟢 所有 MOD 已是最新版本。");
    QCOMPARE(label->text(), QString("🟢 所有 MOD 已是最新版本。"));
    QCOMPARE(label->toolTip(), QString());
}

// The time left in minutes and seconds, in the caption's one unit family.
void TestWindow::caption_says_the_time_left() {
    WorkingDir dir;
    TestServer server;
    Window w(server);
    // Wide enough that the caption has room for all its parts; in a narrow window the time left
    // could be dropped.
    w.root.resize(1600, 800);
    w.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    w.tarrow.show_progress(0, qint64(200) << 20);
    QTest::qWait(600);
    // 1 MiB in at least 0.6 s leaves 199 MiB, so the time left is about two minutes or more, 199 x
    // 0.6 = 119 s at the fastest. A slow machine only raises it, and it would take a wait of about
    // 18 s to reach an hour, so the form with minutes and seconds holds.
    w.tarrow.show_progress(qint64(1) << 20, qint64(200) << 20); // about 1.6 MiB/s
    const QString caption = w.tarrow.progress_bar->format();
    static const QRegularExpression shape(
        "^1\\.0 / 200\\.0 MiB  ·  [0-9.]+ (KiB|MiB)/s  ·  剩余 [0-9]+ 分 [0-9]+ 秒$");
    QVERIFY2(shape.match(caption).hasMatch(), qPrintable(caption));
    // The three ranges: under a minute only seconds, then 130 = 2 x 60 + 10, and from an hour on
    // hours and minutes, 3900 = 3600 + 5 x 60.
    QCOMPARE(time_left(45), QString("45 秒"));
    QCOMPARE(time_left(130), QString("2 分 10 秒"));
    QCOMPARE(time_left(3900), QString("1 小时 5 分"));
}

// A sync with many failures: the summary's box stays within the screen, its
// lines in an area that scrolls.
void TestWindow::long_details_fit_the_screen() {
    WorkingDir dir;
    TestServer server;
    Window w(server);
    QStringList lines;
    for (int i = 1; i <= 80; ++i)
        lines << QStringLiteral("模组%1: 下载失败，请检查URL或网络连接: Internal Server Error")
                     .arg(i);
    QMessageBox* box = message_box(&w.root, MessageKind::Warning, "警告",
                                   "同步完成：成功 0 个，失败 80 个。", lines.join('\n'));
    box->show();
    // Read after show(), when the box is on the screen whose height counts.
    const int available = box->screen()->availableGeometry().height();
    QVERIFY2(box->height() <= available, qPrintable(QString::number(box->height())));
    // The button is found by its role and not by its caption, which depends on the language.
    for (QAbstractButton* button : box->buttons())
        if (box->buttonRole(button) == QMessageBox::ActionRole)
            button->click(); // "Show Details..."
    auto* details = box->findChild<QTextEdit*>();
    QVERIFY(details);
    QTRY_VERIFY(details->isVisible());
    // Every line must be in the text area, so the box fits by scrolling and not by dropping lines.
    QCOMPARE(details->toPlainText(), lines.join('\n'));
    QCOMPARE(box->text(), QString("同步完成：成功 0 个，失败 80 个。"));
    // The height was checked above with the details closed. This is the size the box asks for with
    // them open.
    QVERIFY2(box->sizeHint().height() <= available,
             qPrintable(QString::number(box->sizeHint().height())));
    delete box;
}

// Qt's own texts in the boxes speak the window's language.
void TestWindow::dialog_buttons_in_chinese() {
    // Without the shortcut key, "(&Y)" in the Chinese text.
    const auto shown = [](QAbstractButton* button) {
        // The longer form is tried first, so "是(&Y)" becomes "是"; with a bare "&" removed first,
        // "(Y)" would remain. The second form covers captions that mark a letter without brackets.
        return button->text().remove(QRegularExpression(R"(\(&.\)|&)"));
    };
    // No window or server is needed: the texts come from the box itself.
    QWidget parent;
    QMessageBox* told = message_box(&parent, MessageKind::Information, "提示", "文本");
    QCOMPARE(shown(told->button(QMessageBox::Ok)), QString("确定"));
    QMessageBox* asked = question_box(&parent, "确认删除", "文本");
    QCOMPARE(shown(asked->button(QMessageBox::Yes)), QString("是"));
    QCOMPARE(shown(asked->button(QMessageBox::No)), QString("否"));
}

// The window opens at 800 x 700 where that fits, and within the screen where it
// does not (run a second time on a 1920 x 1000 screen at 150 %).
void TestWindow::first_size_fits_the_screen() {
    WorkingDir dir;
    TestServer server;
    Window w(server);
    // In logical pixels, as widget sizes are. A screen of 1920 x 1000 at 150 % gives 1280 by about
    // 666, less whatever the system reserves, so 700 does not fit there.
    const QSize room = w.root.screen()->availableGeometry().size();
    // The variable marks the second run. Without it the first size is the only thing checked.
    if (!qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) {
        QCOMPARE(w.root.size(), QSize(800, 700));
        return;
    }
    QCOMPARE(w.root.screen()->devicePixelRatio(), 1.5);
    // Makes sure that the screen really is too low; otherwise the checks below would prove
    // nothing.
    QVERIFY2(room.height() < 700, qPrintable(QString::number(room.height())));
    QCOMPARE(w.root.width(), 800);
    // The window must be lower than the room but by no more than 60 pixels, so it leaves space for
    // a title bar without shrinking needlessly. With a room of 666 that is 606 to 665.
    QVERIFY2(w.root.height() < room.height() && w.root.height() >= room.height() - 60,
             qPrintable(QStringLiteral("%1 in %2").arg(w.root.height()).arg(room.height())));
    w.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    // Only a window that is shown has its frame, so this check comes last: title bar and borders
    // included, it must still fit.
    QVERIFY(w.root.frameGeometry().height() <= room.height());
}

TARROW_TEST_MAIN(TestWindow)
#include "test_window.moc"
