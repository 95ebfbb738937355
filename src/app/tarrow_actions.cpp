// The commands behind the window's buttons, and the start of background jobs.
#include "../catalogue/catalogue_check.h"
#include "../common/diagnostics.h"
#include "../common/http.h"
#include "../install/mods_folder.h"
#include "../install/sync_job.h"
#include "../library/game_library.h"
#include "../library/game_process.h"
#include "../update/update_job.h"
#include "fitted_text.h"
#include "tarrow.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QTreeWidgetItem>

// The dialog opens at the current library, or at the first configured root while none is set.
// Cancelling leaves the setting alone, but a chosen folder in which no library can be found clears
// it.
void Tarrow::browse_steam_path() {
    QString start = steam_path.get();
    if (start.isEmpty() && !config_.steam_roots.isEmpty())
        start = config_.steam_roots.front();
    const QString chosen =
        dialogs_.choose_folder(QStringLiteral("选择包含 'common' 文件夹的Steam库目录"), start);
    if (chosen.isEmpty())
        return;
    // A near miss (the library's own folder, or the game's) stands for its library.
    const QString folder = game_library::implied_library(chosen);
    if (folder.isEmpty()) {
        dialogs_.show(MessageKind::Warning, QStringLiteral("警告"),
                      QStringLiteral(
                          "您选择的目录中未找到 SCUM 游戏目录。请确保选择了正确的Steam库根目录。"));
        steam_path.set({});
        return;
    }
    // The library found is stored, not the folder picked, so the two can differ when the player
    // chose a near miss.
    steam_path.set(QDir::toNativeSeparators(folder));
    save_settings();
}

// The order matters: switch the packages, refresh the rows, count what is out of line, then either
// sync first or start the game. Counting before the switch would judge the files the last server
// left behind.
void Tarrow::launch_game() {
    if (is_busy.get())
        return;
    sharing_->game_started(); // before the switch: nothing shared is read meanwhile
    // This server's mods, not the last server's: switched before anything is counted.
    // The game holds its packages open while it runs, so then nothing is switched.
    QString switched;
    if (!steam_path.get().isEmpty() && !game_library::game_running(get_game_exe_path())) {
        bool held_elsewhere = false;
        // A wait of 0 keeps the window from freezing. A null store with held_elsewhere still false
        // means that opening failed for another reason, and the start goes on without a switch.
        const std::unique_ptr<ModStore> store = open_store(0, &held_elsewhere);
        if (held_elsewhere) {
            dialogs_.show(
                MessageKind::Warning, QStringLiteral("警告"),
                QStringLiteral("另一个启动器正在使用 MOD 目录，请等它完成后再启动游戏。"));
            return;
        }
        if (store) {
            // This server's set as the player left it: what the list shows as not
            // installed (a mod just removed) stays out, even where the store has it.
            // Nothing is read here, on the window's thread: a package the store's
            // index does not vouch for is left to the sync that the start then asks for.
            const ModStore::Switched done = switch_mods(*store, placed_packages, get_mods_path(),
                                                        {}, nullptr, ModStore::Reads::None);
            if (!done.failures.isEmpty()) { // the game would load another server's set
                status_var.set(QStringLiteral("❌ 无法切换到本服务器的 MOD"));
                dialogs_.show(MessageKind::Error, QStringLiteral("错误"),
                              QStringLiteral("无法切换到本服务器的 MOD，游戏未启动。"),
                              done.failures.join(u'\n'));
                return;
            }
            if (done.changed()) {
                // The text is kept as well as shown, because start_game() sets the status again
                // and needs it to mention the switch.
                switched = switched_text(done.active);
                status_var.set(switched);
                // This has to come before mods_out_of_line() below, which reads the statuses that
                // it brings up to date.
                mark_placed_rows();
            }
        }
    }
    // Only a catalogue that stands can say what is out of line; without one the game
    // starts as it is.
    if (const int out = catalogue_current_ && !steam_path.get().isEmpty() ? mods_out_of_line() : 0;
        out > 0 &&
        dialogs_.ask(QStringLiteral("启动游戏"),
                     QStringLiteral("有 %1 个 MOD 需要更新，是否先同步再启动游戏？").arg(out))) {
        start_sync(false);
        // start_sync() can return without starting a job, for example when the table is empty.
        // Only start_job() turns busy on, so this flag is set only if there is a sync to wait for.
        launch_after_sync_ = is_busy.get();
        return;
    }
    start_game(switched);
}

// An entry counts once, for either reason. One marked 最新 whose placed file was changed counts; one
// marked 需修复 whose file is as placed again does not; a parked one counts only through the first
// test, since the switch needs no download for it. Statuses outside those three always count.
int Tarrow::mods_out_of_line() const {
    const QString mods = get_mods_path();
    return int(std::count_if(mod_statuses().entries().begin(), mod_statuses().entries().end(),
                             [&](const StatusEntry& entry) {
                                 // 需修复 at the check counts only while its placed file
                                 // is not as placed: a switch may have put it back since.
                                 return placed_package_changed(placed_packages, mods, entry) ||
                                        (entry.status != u"最新" && entry.status != u"需修复" &&
                                         entry.status != PARKED_STATUS);
                             }));
}

// Brings the table in line with the disk and the records after a switch, without a new check. It
// works on a copy and then swaps the pointer, so whoever still shares the old outcome sees it
// unchanged.
void Tarrow::mark_placed_rows() {
    if (!catalogue_)
        return;
    auto marked = std::make_shared<CatalogueOutcome>(*catalogue_);
    // Each entry is taken by value because follow_records() edits it and put() then takes it over.
    for (StatusEntry entry : marked->table.entries()) {
        follow_records(entry, local_mod_data);
        marked->table.put(std::move(entry));
    }
    mark_placed_packages(marked->table, check_settings());
    // Worked out last, since both the records and the placed files may have changed statuses
    // above.
    marked->needs_update = any_out_of_line(marked->table);
    catalogue_ = std::move(marked);
    for (const StatusEntry& entry : catalogue_->table.entries()) // in place: the selection stays
        if (QTreeWidgetItem* row = entry.id ? row_of_.value(*entry.id) : nullptr) {
            // Columns 2 and 3 hold the local version and the status; the other columns do not
            // depend on what is placed.
            row->setText(2, entry.local_version);
            row->setText(3, entry.status);
        }
}

// Passes on the wish that launch_game() left in launch_after_sync_. Nothing is started here; the
// launch itself waits until the window is idle.
void Tarrow::sync_in_line() {
    launch_when_idle_ = launch_after_sync_;
}

// Expects the switch to be done already; the text passed in is empty when nothing was switched.
void Tarrow::start_game(const QString& switched) {
    const QString exe = get_game_exe_path();
    if (!QFileInfo::exists(exe)) {
        dialogs_.show(MessageKind::Error, QStringLiteral("错误"),
                      QStringLiteral("找不到游戏可执行文件: %1").arg(exe));
        return;
    }
    // An error in building the command and an error in starting it end in the same message. With
    // the first, start_detached() is never called.
    const game_library::LaunchCommand command = game_library::launch_command(exe);
    if (const QString error = command.error.isEmpty()
                                  ? game_library::start_detached(command.program, command.arguments)
                                  : command.error;
        !error.isEmpty()) {
        dialogs_.show(MessageKind::Error, QStringLiteral("错误"),
                      QStringLiteral("启动游戏失败: %1").arg(error));
        return;
    }
    status_var.set(after_switch(switched, QStringLiteral("🎮 游戏启动中...")));
}

// The address, the key and the record file together identify this server in the store. Opening the
// store, checking and installing all take the identity from here, so they speak of the same set;
// building it differently in one place would split that set in two.
ModStore::Server Tarrow::store_server() const {
    return ModStore::server_of(VERSION_CHECK_URL, config_.catalogue_key,
                               QString::fromLatin1(PLACED_FILE));
}

// Returns an open store or null, with the reason printed as a diagnostic. held_elsewhere is
// written only on failure, so callers must set it to false first.
std::unique_ptr<ModStore> Tarrow::open_store(int wait_ms, bool* held_elsewhere) const {
    auto store = std::make_unique<ModStore>(
        get_mods_path(), game_library::store_path(steam_path.get()), store_server());
    // Set before open(), so the choice already holds when the store is first used.
    store->refuse_links(!config_.install.hard_links);
    QElapsedTimer waited;
    waited.start();
    // The callback says whether to go on waiting. With wait_ms at 0 it is false from the first
    // call, as elapsed() is never below 0; with 2000 it stays true for about two seconds.
    if (store->open([&] { return waited.elapsed() < wait_ms; }, 20))
        return store;
    if (held_elsewhere)
        *held_elsewhere = store->held_elsewhere();
    print_diagnostic(store->error());
    return nullptr;
}

// Gathers all a check needs in one value, so the job can work from it while the window's own
// settings change.
CheckSettings Tarrow::check_settings() const {
    CheckSettings settings;
    settings.catalogue_url = QUrl(VERSION_CHECK_URL);
    settings.fallback_mods = BUILT_IN_MODS;
    settings.local_version = QString::fromLatin1(LOCAL_VERSION);
    settings.timeout_ms = config_.check_timeout_ms;
    // Signatures are demanded as soon as a key is configured, whether or not its text can be read
    // as one. A mistyped key therefore does not turn the demand off.
    settings.signed_only = !config_.catalogue_key.isEmpty();
    if (settings.signed_only)
        settings.key = minisign::read_public_key(config_.catalogue_key.toLatin1());
    settings.signed_time_file = QString::fromLatin1(SIGNED_TIME_FILE);
    // Without a library there is no folder to compare with, so the three callbacks stay empty and
    // whoever uses them has to test for that.
    if (!steam_path.get().isEmpty()) {
        // The records are captured by reference and the folder by value. The settings must not
        // outlive this window, and a library chosen later does not redirect a check already under
        // way.
        settings.needs_repair = [&placed = placed_packages,
                                 mods = get_mods_path()](const StatusEntry& entry) {
            return placed_package_changed(placed, mods, entry);
        };
        settings.republished = [&placed = placed_packages,
                                mods = get_mods_path()](const StatusEntry& entry) {
            return placed_package_republished(placed, mods, entry);
        };
        // Two steps: the outer call asks the store once for its parked files, and the function it
        // returns looks up each entry in that result. The store is thus not read again for every
        // row.
        settings.parked = [mods = get_mods_path(),
                           store = game_library::store_path(steam_path.get()),
                           server = store_server()] {
            return [files = ModStore::parked(mods, store, server)](const StatusEntry& entry) {
                // The name is derived from the entry in the same form as the store's keys. An
                // entry that yields no valid file name is never taken as parked.
                const ModFileName file =
                    mod_file_name(entry.url, entry.id.value_or(QString()), entry.cloud_version);
                return file.error.isEmpty() && files.contains(ModStore::key_of(file.name));
            };
        };
    }
    return settings;
}

// Starts from a copy of the configured values and adds what depends on the current library. With
// no library set, the store folder and the server keep their configured values.
InstallSettings Tarrow::install_settings() const {
    InstallSettings settings = config_.install;
    settings.catalogue = check_settings();
    settings.game_exe = get_game_exe_path();
    settings.rate = rate_limit;
    if (!steam_path.get().isEmpty()) {
        settings.store_folder = game_library::store_path(steam_path.get());
        settings.server = store_server();
    }
    return settings;
}

void Tarrow::check_cloud_config_async() {
    start_check(false);
}

// A quiet check differs in that it may send the validators of the catalogue already shown.
void Tarrow::start_check(bool quiet) {
    if (closing_)
        return;
    CheckSettings settings = check_settings();
    settings.quiet = quiet;
    // An answer of "not modified" is of use only if there is a current catalogue to keep. After a
    // failed check the whole document is asked for again.
    if (quiet && catalogue_ && catalogue_current_) {
        settings.if_none_match = catalogue_->etag;
        settings.if_modified_since = catalogue_->last_modified;
    }
    auto* check = new CatalogueCheck(std::move(settings), local_mod_data, this, this);
    // Counted before the worker starts and connected before it can finish, so no check can end
    // unnoticed.
    ++checks_running_;
    // Queued behind the check's own posted tasks, so it comes after all of them.
    connect(check, &Worker::finished, this, [this] {
        // Lowered before the signal goes out: a receiver that calls schedule_check() must find 0
        // after the last check, or no further one would be planned.
        --checks_running_;
        emit catalogue_checked();
    });
    Worker::start_detached(check);
}

void Tarrow::schedule_check() {
    if (closing_ || checks_running_ > 0) // the last check to end decides
        return;
    // A success ends the series of retries: the count goes back to zero, so the next failure
    // begins with the shortest wait listed first.
    if (catalogue_current_) {
        failed_checks_ = 0;
        recheck_countdown_->stop();
        next_check_->start(config_.check_interval_ms);
        return;
    }
    const std::vector<int>& delays = config_.recheck_ms;
    if (delays.empty())
        return;
    // Each failure in a row takes the next delay, and the last one repeats. With delays of 5000
    // and 15000, the first failure waits 5000 ms and the second and all later ones 15000 ms. An
    // empty list means no retry at all.
    recheck_in_ms_ = delays[std::min<size_t>(size_t(failed_checks_++), delays.size() - 1)];
    // Saved before show_recheck() adds its countdown, so the seconds are always put after the bare
    // message and do not pile up.
    failed_status_ = status_var.get();
    recheck_clock_.start();
    next_check_->start(recheck_in_ms_);
    show_recheck();
}

void Tarrow::show_recheck() {
    // Only while the failure is what the status says: a job's words are not replaced.
    if (!next_check_->isActive() || !status_var.get().startsWith(failed_status_)) {
        recheck_countdown_->stop();
        return;
    }
    // Held at 0, because the clock can pass the planned time before the check's timer is served.
    const qint64 left = std::max<qint64>(0, recheck_in_ms_ - recheck_clock_.elapsed());
    // Rounded up to whole seconds: 4200 ms left shows (4200 + 999) / 1000 = 5.
    status_var.set(failed_status_ + QStringLiteral(" · %1 秒后重试").arg((left + 999) / 1000));
    // Waits just until the shown number changes. With 4200 ms left that is 4199 % 1000 + 1 = 200
    // ms, which leaves 4000 and shows 4; from there it is a full 1000 ms.
    if (left > 1000) // "1" stays until the check starts
        recheck_countdown_->start(int((left - 1) % 1000 + 1));
}

// Compares the documents' contents, so a new answer with the same catalogue counts as shown
// already. A catalogue that is no longer current does not count.
bool Tarrow::shows(const CatalogueOutcome& outcome) const {
    return catalogue_ && catalogue_current_ && catalogue_->document == outcome.document;
}

void Tarrow::updates_arrived() {
    taskbar_->alert();
    // The taskbar button of a minimised window is easily missed.
    if (root->isMinimized())
        taskbar_->notify(root->windowTitle(), status_var.get());
}

void Tarrow::_show_update_dialog(const QString& latest_version,
                                 const std::optional<QString>& update_url) {
    if (closing_) // the window is gone: nobody could answer
        return;
    const QString message = QStringLiteral("🚨 启动器有新版本！\n\n当前版本: v%1\n最新版本: v%2\n\n"
                                           "是否立即前往下载？")
                                .arg(LOCAL_VERSION, latest_version);
    // Only a web page is opened: any other address would start whatever it names.
    if (update_url && http::is_web_url(QUrl(*update_url))) {
        if (dialogs_.ask(QStringLiteral("程序更新"), message))
            browser_.open(QUrl(*update_url));
        return;
    }
    dialogs_.show(MessageKind::Information, QStringLiteral("程序更新"),
                  message + QStringLiteral("\n\n（请联系服主获取最新下载链接）"));
}

// The values go in by position, so their order must follow the members of Paths. The folder and
// the name come from the configured program path, or from the running program if none is set. A
// new file that the launcher keeps beside itself belongs in the list at the end.
launcher_update::Paths Tarrow::update_paths() const {
    const QFileInfo program(config_.program_path.isEmpty() ? QCoreApplication::applicationFilePath()
                                                           : config_.program_path);
    return {QString::fromLatin1(launcher_update::JOURNAL_FILE),
            program.absolutePath(),
            program.fileName(),
            {QString::fromLatin1(SETTINGS_FILE), QString::fromLatin1(MOD_VERSION_FILE),
             QString::fromLatin1(PLACED_FILE), QString::fromLatin1(SIGNED_TIME_FILE),
             QString::fromLatin1(SPEED_LIMIT_FILE),
             QString::fromLatin1(launcher_update::JOURNAL_FILE),
             QString::fromLatin1(launcher_update::DOWNLOAD_FILE)}};
}

void Tarrow::offer_launcher_package(const LauncherPackage& package,
                                    const std::optional<QString>& update_url) {
    if (!config_.self_update)
        return _show_update_dialog(package.version, update_url);
    // Offered again by the next check; a question now would interrupt the job. A
    // version declined is not asked again until the next start: each sync checks.
    if (closing_ || is_busy.get() || declined_launcher_ == package.version)
        return;
    // These bytes failed to update this launcher once; other bytes are asked about.
    QFile failed(QString::fromLatin1(launcher_update::FAILED_FILE));
    // The file holds the hash of the package that failed; trimming lets it end in a line break. If
    // it cannot be opened, the question is asked as usual.
    if (failed.open(QIODevice::ReadOnly) && failed.readAll().trimmed() == package.sha256)
        return;
    // Sizes under 1 MiB (1048576 bytes) are shown in the smaller unit, so a small package does not
    // appear as almost nothing.
    const bool in_kb = package.size < (1 << 20);
    const QString message =
        QStringLiteral("🚨 启动器有新版本！\n\n当前版本: v%1\n最新版本: v%2\n大小: %3 %4\n\n"
                       "更新将在本文件夹内直接完成，设置和记录保持不变，完成后自动重新启动。"
                       "是否立即更新？")
            .arg(LOCAL_VERSION, package.version, amount(double(package.size), in_kb), unit(in_kb));
    if (!dialogs_.ask(QStringLiteral("程序更新"), message)) {
        declined_launcher_ = package.version;
        return;
    }
    UpdateSettings settings;
    // Copies only the TransferLimits part of the install settings. The rest of what
    // install_settings() fills in has no place in a launcher update.
    static_cast<TransferLimits&>(settings) = install_settings();
    settings.paths = update_paths();
    settings.download_path = QString::fromLatin1(launcher_update::DOWNLOAD_FILE);
    settings.working_dir = QDir::currentPath();
    // What this program runs with: its slots' values, unless a test set others.
    settings.owner = {{brand::CATALOGUE_URL, config_.version_check_url.toUtf8()},
                      {brand::BUILTIN_MOD_URL, config_.builtin_mod_url.toUtf8()},
                      {brand::CREDIT, config_.credit.toUtf8()},
                      {brand::CATALOGUE_KEY, config_.catalogue_key.toUtf8()}};
    settings.confirm_ms = config_.update_confirm_ms;
    start_job(new LauncherUpdateJob(package, std::move(settings), this, this, cancel_switch_));
}

// closing_ is set before busy is lifted, so start_check(), schedule_check() and the offers already
// turn away whatever the idle window might begin.
void Tarrow::launcher_replaced(const QString& version) {
    set_status(QStringLiteral("✅ 新版启动器 v%1 已启动").arg(version));
    closing_ = true; // nothing more starts here
    set_busy_state(false);
    emit replaced_by_update();
}

void Tarrow::finish_launcher_update() {
    // What a kill during a download left; nothing downloads before the window is up.
    QFile::remove(QString::fromLatin1(launcher_update::DOWNLOAD_FILE));
    // Recovery comes before the confirmation is connected, so an interrupted update is dealt with
    // before a new one can be confirmed. The message is put off to the event loop, as a dialog
    // here would hold up the caller.
    if (const QString recovered = launcher_update::recover(update_paths(), LOCAL_VERSION);
        !recovered.isEmpty())
        QTimer::singleShot(0, this, [this, recovered] {
            set_status(recovered);
            dialogs_.show(MessageKind::Warning, QStringLiteral("程序更新"), recovered);
        });
    // The confirmation waits for the first check to end, whether or not it succeeded, and is tried
    // once only.
    connect(
        this, &Tarrow::catalogue_checked, this,
        [this] {
            if (launcher_update::confirm(update_paths(), LOCAL_VERSION))
                set_status(QStringLiteral("✅ 启动器已更新到 v%1").arg(LOCAL_VERSION));
        },
        Qt::SingleShotConnection);
}

void Tarrow::download_and_install_mod() {
    if (is_busy.get())
        return;
    if (!selected_row()) {
        dialogs_.show(MessageKind::Warning, QStringLiteral("警告"),
                      QStringLiteral("请先在列表中选择一个 MOD。"));
        return;
    }
    const StatusEntry* entry = selected_entry();
    if (!entry) {
        dialogs_.show(MessageKind::Error, QStringLiteral("错误"),
                      QStringLiteral("无法获取选中 MOD 的信息。"));
        return;
    }
    if (steam_path.get().isEmpty()) {
        dialogs_.show(MessageKind::Error, QStringLiteral("错误"),
                      QStringLiteral("请先设置正确的Steam库目录。"));
        return;
    }
    // same_file_as_ runs parallel to the table, so the entry's offset from the first one is its
    // index: the third entry gives 2. This needs the entry to point into the current table, not
    // into a copy.
    QString same_file_as = same_file_as_[size_t(entry - mod_statuses().entries().data())];
    start_job(new InstallJob(*entry, std::move(same_file_as), get_mods_path(), local_mod_data,
                             placed_packages, install_settings(), this, this, cancel_switch_));
}

void Tarrow::sync_all_mods() {
    start_sync(false);
}

void Tarrow::full_check_mods() {
    start_sync(true);
}

void Tarrow::start_sync(bool full_check) {
    // With an empty table there is nothing to sync, and the call returns without a message.
    if (is_busy.get() || mod_statuses().entries().empty())
        return;
    if (steam_path.get().isEmpty()) {
        dialogs_.show(MessageKind::Error, QStringLiteral("错误"),
                      QStringLiteral("请先设置正确的Steam库目录。"));
        return;
    }
    // The sync reads the catalogue first and works from what it says now.
    auto* job = new SyncJob({}, get_mods_path(), local_mod_data, placed_packages,
                            install_settings(), this, this, cancel_switch_);
    // Set before the job starts, since its thread may read the flag at once.
    job->set_full_check(full_check);
    start_job(job);
}

void Tarrow::offer_stale_cleanup(const StaleFiles& stale) {
    // The library changed, or a check failed since: the question no longer fits.
    if (!catalogue_current_ || closing_ || steam_path.get().isEmpty() ||
        stale.folder != get_mods_path())
        return;
    const QStringList names = stale.names() + stale.store.names();
    // Asked once for these files under this catalogue.
    const QByteArray catalogue =
        QCryptographicHash::hash(QByteArray::fromStdString(catalogue_->document.dump()),
                                 QCryptographicHash::Sha256)
            .toHex();
    const PlacedPackages::Declined declined = placed_packages.declined();
    // Silent only if every file was declined before. After declining a and b, finding just a asks
    // nothing, while finding a and c asks again.
    if (declined.catalogue == catalogue &&
        std::all_of(names.begin(), names.end(),
                    [&](const QString& name) { return declined.files.contains(name); }))
        return;
    const auto size_text = [](qint64 bytes) {
        const bool in_kb = bytes < (1 << 20);
        return amount(double(bytes), in_kb) + u' ' + unit(in_kb);
    };
    QString question;
    if (!stale.files.empty())
        question = QStringLiteral("MOD目录中有 %1 个由本启动器安装、但服务器目录已不再使用的"
                                  "MOD文件（共 %2）。\n游戏会加载 MOD 目录中的所有文件，"
                                  "是否删除它们？")
                       .arg(stale.files.size())
                       .arg(size_text(stale.bytes));
    // The question has up to two parts, one for the MOD folder and one for the store; the blank
    // line is added only when both are there.
    if (!stale.store.objects.empty())
        question += (question.isEmpty() ? QString() : QStringLiteral("\n\n")) +
                    QStringLiteral("MOD 仓库中有 %1 个 30 天内没有服务器使用、或其启动器已不在的"
                                   "MOD文件（共 %2，仓库共 %3），是否一并删除？")
                        .arg(stale.store.objects.size())
                        .arg(size_text(stale.store.bytes), size_text(stale.store.store_bytes));
    if (!dialogs_.ask(QStringLiteral("清理旧文件"), question, names.join(u'\n'))) {
        placed_packages.decline({catalogue, names});
        return;
    }
    StaleRemoval removal = remove_stale(stale, placed_packages);
    // Waits up to about two seconds for the store. If it cannot be opened, the files in the MOD
    // folder are gone all the same and only the store's part is left out.
    if (const std::unique_ptr<ModStore> store = open_store(2000)) {
        // The files just deleted first leave this server's set, or the next switch would put them
        // back. Only then are the store's own stale files removed, with their failures added to
        // the same list.
        store->release(removal.removed);
        removal.removed +=
            store->remove(stale.store, QDateTime::currentSecsSinceEpoch(), &removal.failures);
    }
    // The mod is gone from the catalogue too: its record goes with its file.
    for (const QString& id : removal.left_mods)
        local_mod_data.remove(id);
    if (removal.failures.isEmpty())
        status_var.set(
            QStringLiteral("🗑️ 已删除 %1 个旧MOD文件").arg(removal.removed.size()));
    else
        dialogs_.show(MessageKind::Warning, QStringLiteral("警告"),
                      QStringLiteral("已删除 %1 个旧MOD文件，%2 个删除失败。")
                          .arg(removal.removed.size())
                          .arg(removal.failures.size()),
                      removal.failures.join(u'\n'));
}

// Busy comes first, so a second command is turned away, and the cancel switch is armed before the
// worker runs, so that a cancel reaches this job.
void Tarrow::start_job(Worker* job) {
    set_busy_state(true);
    cancel_switch_->arm();
    Worker::start_detached(job);
}

void Tarrow::delete_selected_mod() {
    if (is_busy.get())
        return;
    if (!selected_row()) {
        dialogs_.show(MessageKind::Warning, QStringLiteral("警告"),
                      QStringLiteral("请先在列表中选择一个 MOD。"));
        return;
    }
    const StatusEntry* selected = selected_entry();
    if (!selected) {
        dialogs_.show(MessageKind::Error, QStringLiteral("错误"),
                      QStringLiteral("无法获取选中 MOD 的信息。"));
        return;
    }
    // A check may replace the table while a dialog is open: keep a copy.
    const StatusEntry entry = *selected;
    // Taken together with the copy of the entry: once a dialog has been open, neither the pointer
    // nor its index can be relied on.
    const QString owner = same_file_as_[size_t(selected - mod_statuses().entries().data())];
    if (steam_path.get().isEmpty()) {
        dialogs_.show(MessageKind::Error, QStringLiteral("错误"),
                      QStringLiteral("请先设置Steam库目录"));
        return;
    }
    // The game holds its packages open, and would lose one from under it.
    if (game_library::game_running(get_game_exe_path())) {
        dialogs_.show(MessageKind::Warning, QStringLiteral("警告"),
                      QStringLiteral("游戏正在运行，请先退出游戏后再删除。"));
        return;
    }
    const QString mods_path = get_mods_path();
    // Decides what deleting means here. Refused stops at once; Others and NotThere leave the files
    // alone and go on to drop the record; only Take asks the player, as it alone deletes a file.
    const ModRemoval removal = removal_of(placed_packages, mods_path, entry, owner);
    switch (removal.kind) {
    case ModRemoval::Refused:
        dialogs_.show(MessageKind::Error, QStringLiteral("错误"),
                      QStringLiteral("删除失败: %1").arg(removal.error));
        return;
    case ModRemoval::Others:
        dialogs_.show(MessageKind::Information, QStringLiteral("提示"),
                      QStringLiteral("MOD [%1] 的文件由其他MOD安装，未删除文件，但已删除本地记录。")
                          .arg(entry.name));
        break;
    case ModRemoval::NotThere:
        dialogs_.show(MessageKind::Information, QStringLiteral("提示"),
                      QStringLiteral("MOD 文件 [%1] 不存在于 MOD 目录中，但已删除本地记录。")
                          .arg(entry.name));
        break;
    case ModRemoval::Take:
        if (!dialogs_.ask(QStringLiteral("确认删除"),
                          QStringLiteral("确定要删除 MOD [%1] 吗？\n文件路径: %2\n此操作不可恢复！")
                              .arg(entry.name, QDir::toNativeSeparators(removal.path))))
            return;
        break;
    }

    // The file leaves this server's set with it, or its next start would link it
    // back. The store is not waited for here, on the window's thread.
    std::unique_ptr<ModStore> store;
    if (removal.kind == ModRemoval::Take) {
        bool held_elsewhere = false;
        // Opened before the file is touched, so if another launcher holds the store the player is
        // told while nothing has changed yet.
        store = open_store(0, &held_elsewhere);
        if (held_elsewhere) {
            dialogs_.show(MessageKind::Warning, QStringLiteral("警告"),
                          QStringLiteral("另一个启动器正在使用 MOD 目录，请等它完成后再删除。"));
            return;
        }
    }
    // Set only after the last question, so none of the early returns above has to lift it again.
    set_busy_state(true);
    if (const QString error = remove_mod_file(removal, mods_path, placed_packages);
        !error.isEmpty()) {
        dialogs_.show(MessageKind::Error, QStringLiteral("错误"),
                      QStringLiteral("删除失败: %1").arg(error));
    } else {
        // The set is changed only once the file is really gone; a failed deletion leaves both the
        // set and the record as they were. For the kinds that delete no file there is no store,
        // and the text stays empty.
        const QString unrecorded = store ? store->release({removal.file_name}) : QString();
        // Let go before the dialogs below, which can stay open for as long as the player likes.
        store.reset();
        local_mod_data.remove(entry.id.value_or(QString()));
        load_mod_version();
        status_var.set(QStringLiteral("🗑️ MOD [%1] 已删除").arg(entry.name));
        if (unrecorded.isEmpty())
            dialogs_.show(MessageKind::Information, QStringLiteral("成功"),
                          QStringLiteral("MOD [%1] 文件和记录已删除").arg(entry.name));
        else
            dialogs_.show(MessageKind::Warning, QStringLiteral("警告"),
                          QStringLiteral("MOD [%1] 文件已删除，但无法更新 MOD 仓库索引，"
                                         "下次启动游戏时它可能被重新启用。")
                              .arg(entry.name),
                          unrecorded);
    }
    // Reached after success and failure alike. The check that follows judges the rows afresh
    // against the folder as it now is.
    set_busy_state(false);
    check_cloud_config_async();
}
