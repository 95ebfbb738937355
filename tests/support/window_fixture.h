#pragma once

#include "app/tarrow.h"
#include "library/game_library.h"
#include "test_server.h"

#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QWidget>
#include <deque>
#include <functional>
#include <map>
#include <vector>

// One dialog as the player would have seen it.
struct Dialog {
    QString kind; // "information", "warning", "error" or "question"
    QString title;
    QString text;
    QString details = {};
    bool operator==(const Dialog&) const = default;
};

// Records every dialog and answers questions and the folder chooser from a script.
class FakeDialogs final : public Dialogs {
public:
    std::vector<Dialog> log;
    std::deque<bool> answers;    // for questions; an unscripted question is answered no
    std::deque<QString> folders; // for the chooser; an unscripted one is cancelled
    std::vector<QString> chooser_titles;
    std::vector<QString> chooser_starts;
    // From 0: every message and question is a real box that blocks in exec(), as the
    // player's do, and is answered after this many milliseconds.
    int modal_ms = -1;
    // Runs in the box's own event loop just before it is answered.
    std::function<void(const Dialog&)> before_answer;

    void show(MessageKind kind, const QString& title, const QString& text,
              const QString& details) override;
    bool ask(const QString& title, const QString& text, const QString& details = {}) override;
    QString choose_folder(const QString& title, const QString& start = {}) override;
    std::deque<double> numbers; // for number questions; an unscripted one is cancelled
    std::optional<double> ask_number(const QString& title, const QString& label, double value,
                                     double least, double most) override;
    // For logins; an unscripted one is cancelled.
    std::deque<std::optional<proxy_login::Login>> logins;
    std::optional<proxy_login::Login> ask_login(const QString& title, const QString& text) override;

private:
    void block(QMessageBox::StandardButton answer);
};

class FakeBrowser final : public Browser {
public:
    std::vector<QUrl> opened;
    void open(const QUrl& url) override { opened.push_back(url); }
};

// Records what the taskbar button was asked to show.
class FakeTaskbar final : public Taskbar {
public:
    std::vector<State> states;
    std::vector<std::pair<qint64, qint64>> values;
    int alerts = 0;
    std::vector<std::pair<QString, QString>> notices; // title, text
    void notify(const QString& title, const QString& text) override {
        notices.emplace_back(title, text);
    }
    void set_state(State state) override { states.push_back(state); }
    void set_value(qint64 done, qint64 total) override { values.emplace_back(done, total); }
    void alert() override { ++alerts; }
};

// A fresh temporary folder as the working directory, restored afterwards.
class WorkingDir {
public:
    WorkingDir();
    ~WorkingDir();
    QString path(const QString& name = {}) const { return QDir(dir_.path()).filePath(name); }

private:
    QTemporaryDir dir_;
    QString previous_;
};

// A Steam library with the game's layout below `base`. The stand-in game
// writes its arguments, one a line, to "launch_args.txt" in the working directory.
QString make_library(const QString& base, bool with_game = true, bool with_mods = true);

QByteArray read_file(const QString& path);
// The installed version that the records file in the working directory holds.
QString recorded_version(const QString& mod_id);
void write_file(const QString& path, const QByteArray& bytes);
// Pseudo-random bytes, the same for the same seed.
QByteArray random_bytes(qint64 size, quint32 seed);
// Every file below `folder`, hidden ones too, by its path relative to it, and its bytes.
std::map<QString, QByteArray> files_below(const QString& folder);
// The part of a Tarrow program that holds its slots, from the first to the end of the
// last: all that branding or unpacking reads of a program, and a few KB to zip.
QByteArray slot_bytes(const QByteArray& program);
// A zip of these files by their relative paths, in this order, each deflated.
QByteArray zip_of(const std::vector<std::pair<QString, QByteArray>>& files);

// Every text the window's progress bar is given from now on, into `texts`, each
// change once.
void watch_progress_bar(Tarrow& tarrow, std::vector<QString>& texts);

// A small drive of its own (tmpfs) mounted on `path`, gone with the object.
struct SmallDrive {
    QString path;
    bool mounted = false;
    SmallDrive(QString folder, qint64 bytes) : path(std::move(folder)) {
        QDir().mkpath(path);
        mounted =
            QProcess::execute("mount", {"-t", "tmpfs", "-o", QStringLiteral("size=%1").arg(bytes),
                                        "tmpfs", path}) == 0;
    }
    ~SmallDrive() {
        if (mounted) // lazily: the working directory may still be on it
            QProcess::execute("umount", {"-l", path});
    }
};

// The library's game, running until the object goes.
struct RunningGame {
    QProcess process;
    explicit RunningGame(const QString& lib) {
        process.start(game_library::game_exe_path(lib), {"--stay"});
        process.waitForStarted();
    }
    bool running() const { return process.state() == QProcess::Running; }
    void exit() {
        process.kill();
        process.waitForFinished();
    }
    ~RunningGame() { exit(); }
};

// The real window with fake dialogs and browser, checking against `server`.
class Window {
public:
    explicit Window(const TestServer& server, TarrowConfig config = test_config());
    explicit Window(TarrowConfig config);
    ~Window();

    static TarrowConfig test_config();

    // Waits until `count` checks have ended since construction.
    bool wait_checks(int count, int timeout_ms = 15000);
    // Waits for the busy state to end and every check started meanwhile.
    bool wait_idle(int timeout_ms = 15000);
    bool select(const QString& mod_id);
    // Sets the library, waits for the first check and selects the mod's row.
    bool open_on(const QString& steam_path, const QString& mod_id);
    // The list as shown: name, server version, installed version, status.
    std::vector<QStringList> rows() const;

    QWidget root;
    FakeDialogs dialogs;
    FakeBrowser browser;
    FakeTaskbar taskbar;
    Tarrow tarrow;
    int checks_done = 0;
    std::vector<QString> statuses; // every status text since construction
    bool saw_status(const QString& text) const;
};
