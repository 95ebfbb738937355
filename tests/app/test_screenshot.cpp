/*
 * Draws the real window, its dialogs and its menus into images, saves most of them as PNG files
 * for people to look at, and checks colours in them. The tests set up files and server routes
 * first, then build and show a Window, wait for its first check and only then grab it, so that the
 * picture is of a settled state. Solid areas are judged by their most frequent colour, while text
 * and partly filled areas are searched for a single matching pixel. Colours are compared exactly,
 * so a change to the theme has to be repeated here.
 */
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QTest>
#include <QToolTip>
#include <cstdlib>

namespace {

// Where people look at the pictures: the build folder.
// A run on a real platform (the native one under Wine) keeps its own files.
QString shot_path(const QString& name) {
    // The offscreen platform gives the plain name, such as tarrow-start.png; on the platform named
    // "windows" the same picture becomes windows-tarrow-start.png, so neither run overwrites the
    // other's.
    const QString platform = QGuiApplication::platformName();
    return QDir(QStringLiteral(TARROW_SCREENSHOT_DIR))
        .filePath(platform == u"offscreen" ? name : platform + u'-' + name);
}

// The point is in the widget's own logical coordinates, and the widget must be root or lie inside
// it. mapTo() moves the point to the window, and the pixel ratio turns it into an image pixel: at
// 1.5, the window point (10, 20) is read at (15, 30).
QColor colour_at(const QImage& image, QWidget* root, QWidget* widget, QPoint at) {
    const QPoint p = widget->mapTo(root, at) * image.devicePixelRatio();
    return image.pixelColor(p);
}

// The colour covering most of a widget's area: its background.
QColor main_colour(const QImage& image, QWidget* root, QWidget* widget) {
    // Every second pixel is enough for a majority. The two outermost pixels on each side are left
    // out so that borders do not count, which means the widget must be more than 4 pixels wide and
    // high: a smaller one leaves the map empty, with no maximum to read.
    std::map<QRgb, int> counts;
    for (int y = 2; y < widget->height() - 2; y += 2)
        for (int x = 2; x < widget->width() - 2; x += 2)
            ++counts[colour_at(image, root, widget, {x, y}).rgb()];
    return QColor(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                      return a.second < b.second;
                  })->first);
}

// Tries each logical pixel for an exact match. It suits thin things such as letters, whose
// smoothed edges have mixed colours but whose strokes hold some pixels of the pure one.
bool has_colour(const QImage& image, QWidget* root, QWidget* widget, QColor colour) {
    for (int y = 0; y < widget->height(); ++y)
        for (int x = 0; x < widget->width(); ++x)
            if (colour_at(image, root, widget, {x, y}) == colour)
                return true;
    return false;
}

QImage render(Window& w) {
    // Pending events are handled first, so that layout and style changes caused by the test are in
    // the picture. grab() draws the widget itself and does not copy the screen.
    QCoreApplication::processEvents();
    return w.root.grab().toImage();
}

} // namespace

class TestScreenshot : public QObject {
    Q_OBJECT
private slots:
    void start_without_library();
    void library_and_selected_row();
    void busy_during_download();
    void browse_looks_like_download_under_pointer();
    void dialogs_follow_the_dark_theme();
    void menus_and_tooltips_follow_the_dark_theme();
};

void TestScreenshot::start_without_library() {
    WorkingDir dir;
    TestServer server;
    Window w(server);
    w.root.show();
    QVERIFY(w.wait_checks(1));
    const QImage image = render(w);
    QVERIFY(image.save(shot_path("tarrow-start.png")));
    // A point in the window's margin, where no child covers the background.
    QCOMPARE(colour_at(image, &w.root, &w.root, {3, 3}), QColor("#2b2b2b"));
    auto* heading = w.root.findChild<QLabel*>(); // the first label is the heading
    QCOMPARE(heading->text(), QString("Tarrow (v1.2.0)"));
    QCOMPARE(main_colour(image, &w.root, heading), QColor("#2b2b2b"));
    QVERIFY(has_colour(image, &w.root, heading, Qt::white));
    // With no library set these three buttons are disabled, so each has the same grey in place of
    // its own colour.
    for (QPushButton* button :
         {w.tarrow.download_btn, w.tarrow.launch_btn, w.tarrow.delete_mod_btn})
        QCOMPARE(main_colour(image, &w.root, button), QColor("#616161"));
    // Only the download style gives disabled text its own light grey.
    QVERIFY(has_colour(image, &w.root, w.tarrow.download_btn, QColor("#bdbdbd")));
    QVERIFY(!has_colour(image, &w.root, w.tarrow.launch_btn, QColor("#bdbdbd")));
    QCOMPARE(main_colour(image, &w.root, w.tarrow.browse_btn), QColor("#4CAF50"));
    // The viewport is the list without its header, which has a different colour.
    QCOMPARE(main_colour(image, &w.root, w.tarrow.mod_list_tree->viewport()), QColor("#3c3c3c"));
}

void TestScreenshot::library_and_selected_row() {
    WorkingDir dir;
    TestServer server;
    server.route(
        "/catalogue.json",
        R"({"mods":[{"id":"a","name":"载具扩展包","version":"1.2","url":"http://h/a.pak"},)"
        R"({"id":"b","name":"武器平衡","version":"2.0","url":"http://h/b.pak"},)"
        R"({"id":"c","name":"地图标记","version":"0.9","url":"http://h/c.pak"}]})");
    // The recorded version of "b" equals the catalogue's, so the picture has an installed, current
    // row beside two that are not installed.
    write_file("mod_version.json", R"({"b":{"version":"2.0","name":"武器平衡"}})");
    // The library path comes from the settings file, written before the window is built.
    write_file("settings.txt", make_library(dir.path("lib")).toUtf8());
    Window w(server);
    w.root.show();
    QVERIFY(w.wait_checks(1));
    QVERIFY(w.select("b"));
    const QImage image = render(w);
    QVERIFY(image.save(shot_path("tarrow-library.png")));
    QCOMPARE(main_colour(image, &w.root, w.tarrow.download_btn), QColor("#4CAF50"));
    QCOMPARE(main_colour(image, &w.root, w.tarrow.launch_btn), QColor("#03A9F4"));
    QCOMPARE(main_colour(image, &w.root, w.tarrow.delete_mod_btn), QColor("#F44336"));
    QTreeWidget* tree = w.tarrow.mod_list_tree;
    QCOMPARE(main_colour(image, &w.root, tree->header()), QColor("#4CAF50"));
    const QRect selected = tree->visualItemRect(tree->currentItem());
    QCOMPARE(selected.height(), 25);
    // visualItemRect() answers in the viewport's coordinates, so the viewport is the widget passed
    // here and not the tree. The point lies near the row's corner, clear of the text.
    QCOMPARE(colour_at(image, &w.root, tree->viewport(), selected.topLeft() + QPoint(3, 3)),
             QColor("#03A9F4"));
    // The first row is "a", while "b" is the selected one, so this shows the colour of an ordinary
    // row.
    const QRect other = tree->visualItemRect(tree->topLevelItem(0));
    QCOMPARE(colour_at(image, &w.root, tree->viewport(), other.topLeft() + QPoint(3, 3)),
             QColor("#3c3c3c"));
}

void TestScreenshot::busy_during_download() {
    WorkingDir dir;
    TestServer server;
    TestServer::Reply slow;
    // The reply announces 4 MiB, stops after 1 MiB and stalls for 3 s. That holds the download in
    // its busy state long enough for a picture.
    slow.body = std::string(4 << 20, 'x');
    slow.cut_after = 1 << 20;
    slow.stall_after_cut_ms = 3000;
    server.route("/down/a.pak", slow);
    server.route(
        "/catalogue.json",
        QStringLiteral(R"({"mods":[{"id":"a","name":"载具扩展包","version":"1.2","url":"%1"}]})")
            .arg(server.url("/down/a.pak"))
            .toStdString());
    write_file("settings.txt", make_library(dir.path("lib")).toUtf8());
    TarrowConfig config = Window::test_config();
    // Shorter than the server's stall of 3000 ms, and with no retry delays, so the download gives
    // up by itself and wait_idle() at the end does not take long.
    config.install.stall_timeout_ms = 2000;
    config.install.retry_delays_ms = {};
    Window w(server, config);
    w.root.show();
    QVERIFY(w.wait_checks(1));
    QVERIFY(w.select("a"));
    w.tarrow.download_btn->click();
    QTRY_VERIFY(w.tarrow.progress_bar->isVisible());
    const QImage image = render(w);
    QVERIFY(image.save(shot_path("tarrow-busy.png")));
    // Asked after the picture was taken: if the window is still busy now, it was busy in the
    // picture too.
    QVERIFY(w.tarrow.is_busy.get());
    for (QPushButton* button :
         {w.tarrow.download_btn, w.tarrow.launch_btn, w.tarrow.delete_mod_btn})
        QCOMPARE(main_colour(image, &w.root, button), QColor("#616161"));
    // At most a quarter of the bar is filled, so its main colour would be the empty part's; one
    // pixel of the filled colour is enough.
    QVERIFY(has_colour(image, &w.root, w.tarrow.progress_bar, QColor("#4CAF50")));
    // The download has to end before the window and the server are destroyed.
    QVERIFY(w.wait_idle());
}

// A message box on the window is dark like it, with light text, and centred on it.
void TestScreenshot::dialogs_follow_the_dark_theme() {
    WorkingDir dir;
    TestServer server;
    Window w(server);
    w.root.show();
    QVERIFY(w.wait_checks(1));
    QMessageBox* box = message_box(&w.root, MessageKind::Warning, "警告",
                                   "已删除 1 个旧MOD文件，1 个删除失败。", "a.pak: 拒绝访问");
    box->show(); // placed as it is shown; drawn by grab() whether or not the screen shows it
    QCoreApplication::processEvents();
    const QImage image = box->grab().toImage();
    QVERIFY(image.save(shot_path("tarrow-dialog.png")));
    QCOMPARE(image.pixelColor(2, 2), QColor("#2b2b2b"));
    // The name Qt itself gives to the label with the box's text. It is no public interface, so the
    // pointer is checked before use.
    auto* text = box->findChild<QLabel*>("qt_msgbox_label");
    QVERIFY(text);
    QCOMPARE(text->palette().color(text->foregroundRole()), QColor("white"));
    // Over the middle of the window, not wherever the system puts new windows.
    // Frames and title bars count: Qt centres the frame on the window's frame.
    const QPoint off = box->frameGeometry().center() - w.root.frameGeometry().center();
    // Up to 40 pixels off on either axis is accepted, as frames differ between platforms.
    QVERIFY2(std::abs(off.x()) <= 40 && std::abs(off.y()) <= 40,
             qPrintable(QStringLiteral("%1, %2").arg(off.x()).arg(off.y())));
    box->close();
}

// The sync button's menu, its speed limit submenu and the tooltips: dark, as the
// window is.
void TestScreenshot::menus_and_tooltips_follow_the_dark_theme() {
    WorkingDir dir;
    TestServer server;
    Window w(server);
    w.root.show();
    QVERIFY(w.wait_checks(1));
    QMenu* menu = w.tarrow.sync_menu();
    // Drawn by grab() whether or not the screen shows it (Wine's may not say so).
    menu->popup(w.tarrow.sync_btn->mapToGlobal(QPoint(0, 0)));
    QCoreApplication::processEvents();
    const QImage image = menu->grab().toImage();
    QVERIFY(image.save(shot_path("tarrow-sync-menu.png")));
    // Half way along and four pixels above the lower edge, which misses both the border and the
    // entries' text.
    QCOMPARE(image.pixelColor(image.width() / 2, image.height() - 4), QColor("#3c3c3c"));
    QMenu* limits = nullptr;
    // The speed limits are found as the entry that has a submenu. With several such entries the
    // last one would be taken.
    for (QAction* action : menu->actions())
        if (action->menu())
            limits = action->menu();
    QVERIFY(limits);
    // The submenu is never opened: grab() lays out and draws a hidden widget as well.
    const QImage sub = limits->grab().toImage();
    QCOMPARE(sub.pixelColor(sub.width() / 2, sub.height() - 4), QColor("#3c3c3c"));
    menu->close();
    // No tooltip has to appear for this: the palette that tooltips share is read directly.
    QCOMPARE(QToolTip::palette().color(QPalette::ToolTipBase), QColor("#3c3c3c"));
    QCOMPARE(QToolTip::palette().color(QPalette::ToolTipText), QColor("white"));
    QVERIFY(w.tarrow.sync_btn->toolTip().contains("⏱ 下载不限速"));
}

void TestScreenshot::browse_looks_like_download_under_pointer() {
    WorkingDir dir;
    TestServer server;
    server.route("/catalogue.json", R"({"mods":[{"id":"a","name":"A","version":"1"}]})");
    write_file("settings.txt", make_library(dir.path("lib")).toUtf8());
    Window w(server);
    w.root.show();
    QVERIFY(w.wait_checks(1));
    // A library and a selected mod enable all four buttons; a disabled one would stay grey under
    // the pointer.
    QVERIFY(w.select("a"));
    if (QGuiApplication::platformName() == u"windows")
        QSKIP("under Wine and Xvfb, moving the system pointer gives a window no enter event");
    // Moves the pointer onto the button and waits until Qt reports it there, then draws the window
    // anew. If it never arrives, the invalid colour returned equals none of the expected ones, so
    // the comparison fails instead of judging a button that was not hovered.
    const auto hovered = [&](QPushButton* button) {
        QTest::mouseMove(button, button->rect().center());
        if (!QTest::qWaitFor([button] { return button->underMouse(); }))
            return QColor(); // the pointer never got there
        return main_colour(render(w), &w.root, button);
    };
    QCOMPARE(hovered(w.tarrow.browse_btn), QColor("#388E3C"));
    QCOMPARE(hovered(w.tarrow.download_btn), QColor("#388E3C"));
    QCOMPARE(hovered(w.tarrow.launch_btn), QColor("#0288D1"));
    QCOMPARE(hovered(w.tarrow.delete_mod_btn), QColor("#D32F2F"));
}

// The class with Q_OBJECT is declared in a .cpp, so its moc code has to be included below it.
TARROW_TEST_MAIN(TestScreenshot)
#include "test_screenshot.moc"
