/*
 * Runs the test window and its surroundings: scripted dialogs, a throwaway working directory,
 * package and zip builders, and the window harness. A dialog is logged first, then takes its
 * answer from the front of a queue, so tests fill the queues before the action that asks. The
 * harness counts finished checks and gathers status texts through listeners, and its waits run the
 * event loop until a count or the idle state is reached. Helpers that fail to prepare a file abort
 * the process through qFatal.
 */
#include "window_fixture.h"

#include "common/brand_slots.h"

#include <zlib.h>

#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QMessageBox>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

void FakeDialogs::show(MessageKind kind, const QString& title, const QString& text,
                       const QString& details) {
    // Indexed by the enum's numeric value, so the order here must follow MessageKind's.
    static const char* kinds[] = {"information", "warning", "error"};
    log.push_back({QString::fromLatin1(kinds[int(kind)]), title, text, details});
    block(QMessageBox::Ok);
}

bool FakeDialogs::ask(const QString& title, const QString& text, const QString& details) {
    log.push_back({QStringLiteral("question"), title, text, details});
    bool answer = false;
    if (!answers.empty()) {
        answer = answers.front();
        // Popped before the box opens: a question asked from before_answer, which runs nested
        // inside this one, then takes the next answer and not this one again.
        answers.pop_front();
    }
    block(answer ? QMessageBox::Yes : QMessageBox::No);
    return answer;
}

// Expects the caller to have logged the dialog already, since it shows the last entry of the log.
void FakeDialogs::block(QMessageBox::StandardButton answer) {
    if (modal_ms < 0)
        return;
    // A copy, because before_answer may open a further dialog, whose push_back can reallocate the
    // log and leave a reference dangling.
    const Dialog shown = log.back();
#ifdef Q_OS_WIN
    // Wine's headless display gives the box no window: the event loop of its exec()
    // alone, which is what lets posted work run under it.
    (void)answer;
    QEventLoop box;
    QTimer::singleShot(modal_ms, &box, [&] {
        if (before_answer)
            before_answer(shown);
        box.quit();
    });
#else
    QMessageBox box(QMessageBox::NoIcon, shown.title, shown.text, QMessageBox::Ok);
    QTimer::singleShot(modal_ms, &box, [&] {
        if (before_answer)
            before_answer(shown);
        box.done(answer);
    });
#endif
    box.exec();
}

// Ignores the proposed value and the limits: the scripted number comes back unclamped. Number,
// login and folder prompts don't block, whatever modal_ms says.
std::optional<double> FakeDialogs::ask_number(const QString& title, const QString& label, double,
                                              double, double) {
    log.push_back({QStringLiteral("number"), title, label});
    if (numbers.empty())
        return std::nullopt;
    const double number = numbers.front();
    numbers.pop_front();
    return number;
}

std::optional<proxy_login::Login> FakeDialogs::ask_login(const QString& title,
                                                         const QString& text) {
    log.push_back({QStringLiteral("login"), title, text});
    // An empty entry in the queue is a scripted cancel and is used up: with {nullopt, login} the
    // first call cancels and the second returns the login.
    if (logins.empty() || !logins.front()) {
        if (!logins.empty())
            logins.pop_front();
        return std::nullopt;
    }
    const proxy_login::Login login = *logins.front();
    logins.pop_front();
    return login;
}

QString FakeDialogs::choose_folder(const QString& title, const QString& start) {
    // Kept apart from the log, so a test that compares the whole log doesn't see folder choosers.
    chooser_titles.push_back(title);
    chooser_starts.push_back(start);
    if (folders.empty())
        return {};
    QString folder = folders.front();
    folders.pop_front();
    return folder;
}

WorkingDir::WorkingDir() : previous_(QDir::currentPath()) {
    QDir::setCurrent(dir_.path());
}

WorkingDir::~WorkingDir() {
    // Runs before dir_ is destroyed, so the process has left the temporary folder by the time
    // QTemporaryDir removes it; Windows refuses to delete a current directory.
    QDir::setCurrent(previous_);
}

QByteArray read_file(const QString& path) {
    QFile file(path);
    // A file that can't be opened and an empty one both give an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString recorded_version(const QString& mod_id) {
    ModRecords records(QString::fromLatin1(Tarrow::MOD_VERSION_FILE));
    records.load();
    return records.installed_version(mod_id);
}

void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

std::map<QString, QByteArray> files_below(const QString& folder) {
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[QDir(folder).relativeFilePath(path)] = read_file(path);
    }
    return files;
}

QByteArray slot_bytes(const QByteArray& program) {
    const auto found = brand::find_slots(program);
    if (!std::holds_alternative<brand::Slots>(found))
        return "no slots in the program";
    qsizetype first = program.size(), end = 0;
    for (const auto& [name, slot] : std::get<brand::Slots>(found)) {
        // A slot's marker, name and 4 further bytes precede its value, so the cut starts that far
        // before the lowest value offset.
        first = std::min(first, slot.value_offset - brand::MARKER_SIZE - brand::NAME_SIZE - 4);
        end = std::max(end, slot.value_offset + slot.capacity);
    }
    return program.mid(first, end - first);
}

QByteArray zip_of(const std::vector<std::pair<QString, QByteArray>>& files) {
    // Appends the low bytes of value, least significant first: 0x04034b50 in 4 bytes becomes 50 4b
    // 03 04.
    const auto le = [](QByteArray& out, quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += char(value >> (8 * i) & 0xff);
    };
    QByteArray zip, central;
    for (const auto& [name, bytes] : files) {
        const QByteArray path = name.toUtf8();
        const quint32 crc = quint32(
            crc32(0, reinterpret_cast<const Bytef*>(bytes.constData()), uInt(bytes.size())));
        // Raw deflate, as zip stores it: zlib's stream without its header and checksum.
        const QByteArray deflated = qCompress(bytes).mid(4 + 2).chopped(4);
        // Writes either kind of header, as the fields from the needed version to the name's length
        // are the same in both; the central one adds the maker's version and the fields from the
        // comment length to the offset.
        const auto header = [&](QByteArray& out, bool local) {
            le(out, local ? 0x04034b50 : 0x02014b50, 4);
            if (!local)
                le(out, 20, 2); // made by
            le(out, 20, 2);     // needed
            le(out, 0x800, 2);  // UTF-8 names
            le(out, 8, 2);      // deflated
            // Time zero and a fixed date keep the clock out of the archive.
            le(out, 0, 2);
            le(out, 0x21, 2); // 1980-01-01
            le(out, crc, 4);
            le(out, quint32(deflated.size()), 4);
            le(out, quint32(bytes.size()), 4);
            // Counted in UTF-8 bytes, not characters: a two-character Chinese name counts as 6.
            le(out, quint32(path.size()), 2);
            le(out, 0, 2);
            if (!local) {
                for (int width : {2, 2, 2, 4}) // comment, disk, internal and external attributes
                    le(out, 0, width);
                le(out, quint32(zip.size()), 4);
            }
            out += path;
        };
        // Must come before the local header: it records zip.size() as that header's offset. If the
        // first file has a 6-byte name and 100 deflated bytes, the second's offset is 30 + 6 + 100
        // = 136.
        header(central, false);
        header(zip, true);
        zip += deflated;
    }
    // Taken before the central directory is appended, while the size is still its start.
    const quint32 central_offset = quint32(zip.size());
    zip += central;
    le(zip, 0x06054b50, 4);
    // Two 2-byte disk numbers written as one zero.
    le(zip, 0, 4);
    le(zip, quint32(files.size()), 2);
    le(zip, quint32(files.size()), 2);
    le(zip, quint32(central.size()), 4);
    le(zip, central_offset, 4);
    le(zip, 0, 2);
    return zip;
}

QByteArray random_bytes(qint64 size, quint32 seed) {
    // Rounded up to whole 32-bit words, which fillRange writes: size 5 allocates 8 bytes, fills
    // two words and is cut back to 5.
    QByteArray bytes((size + 3) / 4 * 4, Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    bytes.truncate(size);
    return bytes;
}

QString make_library(const QString& base, bool with_game, bool with_mods) {
    QDir().mkpath(base + "/common/SCUM/SCUM/Content/Paks");
    if (with_mods)
        QDir().mkpath(base + "/common/SCUM/SCUM/Content/Paks/~Mods");
    if (with_game) {
        const QString exe = base + "/common/SCUM/SCUM/Binaries/Win64/SCUM.EXE";
        QDir().mkpath(QFileInfo(exe).absolutePath());
        // QFile::copy doesn't overwrite, so a second call with the game on the same base aborts.
        if (!QFile::copy(QStringLiteral(TARROW_STAND_IN_GAME), exe))
            qFatal("cannot copy the stand-in game to %s", qPrintable(exe));
    }
    return QDir::toNativeSeparators(base);
}

void watch_progress_bar(Tarrow& tarrow, std::vector<QString>& texts) {
    // Every text, also one that the next event replaces before a frame shows it: a
    // small package ends as its last caption comes, a large one is checked for seconds.
    tarrow.progress_text.listen([&texts](const QString& text) {
        // Drops only immediate repeats: A, A, B, A is kept as A, B, A. The vector is held by
        // reference and must outlive the listener's calls.
        if (texts.empty() || texts.back() != text)
            texts.push_back(text);
    });
}

TarrowConfig Window::test_config() {
    TarrowConfig config;
    config.check_timeout_ms = 2000;
    config.install.stall_timeout_ms = 1500;
    // Tests match the status text made from these, "0.02" seconds and "1/3", so a new delay or
    // count changes what they must expect.
    config.install.retry_delays_ms = {20, 20, 20};
    // The window checks again by itself only where a test asks it to: a check of its
    // own would land among the requests and statuses a test counts.
    config.recheck_ms = {};
    // Not the machine's own Steam: a test that wants one makes it.
    config.steam_roots = {};
    return config;
}

// The lambda fills in the server's URLs before delegating, replacing those the caller set; a test
// with its own catalogue URL uses the other constructor.
Window::Window(const TestServer& server, TarrowConfig config)
    : Window([&] {
          config.version_check_url = server.url("/catalogue.json");
          config.builtin_mod_url = server.url("/down/builtin.pak");
          return config;
      }()) {}

// Tarrow is given the root, dialogs, browser and taskbar, which the class declares before it so
// that they are built first and destroyed last.
Window::Window(TarrowConfig config) : tarrow(&root, dialogs, browser, std::move(config), &taskbar) {
    QObject::connect(&tarrow, &Tarrow::catalogue_checked, [this] { ++checks_done; });
    tarrow.status_var.listen([this](const QString& text) { statuses.push_back(text); });
}

bool Window::open_on(const QString& steam_path, const QString& mod_id) {
    tarrow.steam_path.set(steam_path);
    return wait_checks(1) && select(mod_id);
}

bool Window::saw_status(const QString& text) const {
    return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
}

Window::~Window() {
    // Jobs hold the records and post to the window: they end first, even after a
    // failed check left one running.
    tarrow.shut_down();
    wait_idle();
}

// The count is cumulative: after one check has ended, waiting for 1 returns at once and the next
// needs 2.
bool Window::wait_checks(int count, int timeout_ms) {
    return QTest::qWaitFor([&] { return checks_done >= count; }, timeout_ms);
}

// True at once when nothing is running, so the action under test must have been started first.
bool Window::wait_idle(int timeout_ms) {
    return QTest::qWaitFor([&] { return !tarrow.is_busy.get() && tarrow.checks_running() == 0; },
                           timeout_ms);
}

// Finds the row by the id stored in its first column, not by the name shown; without a match the
// selection stays as it was.
bool Window::select(const QString& mod_id) {
    QTreeWidget* tree = tarrow.mod_list_tree;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->data(0, Qt::UserRole).toString() == mod_id) {
            tree->setCurrentItem(tree->topLevelItem(i));
            return true;
        }
    }
    return false;
}

std::vector<QStringList> Window::rows() const {
    std::vector<QStringList> result;
    QTreeWidget* tree = tarrow.mod_list_tree;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = tree->topLevelItem(i);
        result.push_back({item->text(0), item->text(1), item->text(2), item->text(3)});
    }
    return result;
}
