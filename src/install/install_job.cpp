/*
 * Downloads mod packages into a temporary folder, places them in the mods folder and records those
 * that stand there, telling the window through posted calls. A package travels as a Transfer
 * through three containers: transfers_ while it downloads, arrived_ once it is whole, placing_
 * while the placer thread works on its batch. The placer takes batches from batch_, which
 * placer_mutex_ guards together with placer_stopping_, and queues its results back to the job's
 * own thread, where the package is ended. InstallJob runs this for a single package: it checks the
 * entry, enters the store, and only then hashes or fetches. The placer has to be stopped before
 * the store is left or the job destroyed.
 */
#include "install_job.h"

#include "../catalogue/mod_records.h"
#include "../catalogue/version_key.h"
#include "../common/diagnostics.h"
#include "../common/file_name.h"
#include "../common/files.h"
#include "../common/http.h"
#include "../common/proxy_login.h"
#include "../common/sha256.h"
#include "../library/game_process.h"
#include "disk_space.h"
#include "mod_file_name.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QTimer>
#include <algorithm>
#include <utility>

// A local version equal to or newer than the catalogue's counts as up to date, so a job never
// replaces a package with an older one on the strength of the version alone.
InstallKind install_kind(const StatusEntry& mod) {
    if (mod.local_version == u"未安装")
        return InstallKind::Fresh;
    return version_greater(version_key(mod.cloud_version), version_key(mod.local_version))
               ? InstallKind::Update
               : InstallKind::UpToDate;
}

QString install_text(InstallKind kind, const QString& name) {
    return kind == InstallKind::Fresh ? QStringLiteral("📦 正在执行 [%1] 全新安装...").arg(name)
                                      : QStringLiteral("🔔 正在下载 [%1] 更新版本...").arg(name);
}

// The result runs parallel to the entries, with an empty string where there is no clash. The first
// entry to claim a name keeps it, and a later one is never entered in the table: if A, B and C all
// come to one file, the result is "", "A", "A", not "", "A", "B".
std::vector<QString> same_file_owners(const std::vector<StatusEntry>& entries) {
    std::vector<QString> owners(entries.size());
    QHash<QString, QString> taken; // case-folded file name -> the entry's name
    for (size_t i = 0; i < entries.size(); ++i) {
        const StatusEntry& mod = entries[i];
        const ModFileName file =
            mod_file_name(mod.url, mod.id.value_or(QString()), mod.cloud_version);
        if (!file.error.isEmpty() || !mod.url || !http::is_web_url(QUrl(*mod.url)))
            continue; // never fetched, so it takes no name
        // Compared by key and not by spelling, since two names that differ only in letter case
        // would land on the same file in a folder that ignores case.
        const QString key = file_key(file.name);
        if (const auto it = taken.constFind(key); it != taken.constEnd())
            owners[i] = *it;
        else
            taken.insert(key, mod.name);
    }
    return owners;
}

// The first reason that applies is the one reported; nullopt means the fetch may begin. The entry
// must have a URL by the time the address is looked at, because it is dereferenced there without a
// test; InstallJob::run turns away an entry that lacks one before it calls this.
std::optional<PackageJob::Failure> PackageJob::unfetchable(const StatusEntry& mod,
                                                           const ModFileName& file,
                                                           const QString& same_file_as) const {
    if (!file.error.isEmpty())
        return Failure{false, file.error};
    if (mod.bad_size)
        return Failure{false, QStringLiteral("目录中的文件大小无效: %1").arg(*mod.bad_size)};
    // Both are needed under this setting: a size with no hash, or a hash with no size, is refused
    // as well.
    if (settings_.require_published_hash && !(mod.size && mod.sha256))
        return Failure{false, QStringLiteral("服务器目录未给出此 MOD 的大小和 SHA-256，无法验证")};
    // The one refusal marked as a network failure, so that Failure::message words it as a failed
    // download and points the user to the URL.
    if (!http::is_web_url(QUrl(*mod.url)))
        return Failure{true, QStringLiteral("不支持的下载地址: %1").arg(*mod.url)};
    if (!same_file_as.isEmpty())
        return Failure{false, QStringLiteral("与 [%1] 的文件名相同").arg(same_file_as)};
    return std::nullopt;
}

// The cancel switch may be null; the places that connect to it or disconnect from it test for that
// first.
PackageJob::PackageJob(QString mods_path, ModRecords& records, PlacedPackages& placed,
                       InstallSettings settings, UiPort* ui, QObject* ui_context,
                       const CancelSwitch* cancel)
    : Worker(ui, ui_context), mods_path_(std::move(mods_path)), records_(records), placed_(placed),
      settings_(std::move(settings)), cancel_(cancel) {}

QString PackageJob::Failure::message() const {
    return network ? QStringLiteral("下载失败，请检查URL或网络连接: %1").arg(text)
                   : QStringLiteral("安装失败: %1").arg(text);
}

namespace {
QString download_text(const StatusEntry& mod, const QString& file_name) {
    return QStringLiteral("⬇️ 正在下载: %1 (%2) ...").arg(mod.name, file_name);
}

} // namespace

// The temporary path is noted in temp_paths_ before anything is written, so clean_up removes the
// file however the transfer ends. The transfer has to be in transfers_ before it starts, because
// the handlers look it up there when the download finishes.
void PackageJob::fetch(const StatusEntry& mod, const QString& file_name, const QString& temp_name) {
    if (!QDir().mkpath(settings_.temp_dir))
        return end_package(mod, Ending::Failed,
                           {false, QStringLiteral("无法创建文件夹: %1").arg(settings_.temp_dir)});
    post_status(download_text(mod, file_name));
    const QString temp_path = QDir(settings_.temp_dir).filePath(temp_name);
    temp_paths_.insert(temp_path);
    transfers_.push_back({mod, file_name, temp_path});
    post([](UiPort* ui) { ui->set_cancellable(true); });
    start_fetch(transfers_.back());
}

// Made on first use and then shared by the package fetches and the catalogue fetch of this job.
QNetworkAccessManager* PackageJob::network() {
    if (!network_)
        network_ = proxy_login::watched_network(this);
    return network_;
}

// The download object is the key, whether it is a package fetch or a catalogue fetch. The pointer
// returned is good only until transfers_ next grows or shrinks. The finished handlers use it
// without a null test, so a transfer must stay in the list until its download has reported its
// end.
PackageJob::Transfer* PackageJob::find_transfer(QObject* download) {
    const auto it = std::find_if(transfers_.begin(), transfers_.end(),
                                 [download](const Transfer& t) { return t.download == download; });
    return it == transfers_.end() ? nullptr : &*it;
}

// Serves both the first attempt and the one after a fresh look at the catalogue; the second writes
// to the same temporary path and replaces the transfer's download pointer with the new fetch.
void PackageJob::start_fetch(Transfer& transfer) {
    const StatusEntry& mod = transfer.mod;
    PackageFetch::Package package{QUrl(*mod.url),
                                  mod.mirrors,
                                  mod.chunks,
                                  {},
                                  mod.size,
                                  mod.sha256,
                                  QDir(mods_path_).filePath(transfer.file_name)};
    if (mod.fine_chunks)
        package.fine_chunks = {mod.fine_chunks->url, mod.fine_chunks->head};
    if (mod.swarm)
        package.swarm = {mod.swarm->torrent, mod.swarm->info_hash};
    // The last path in the package is where the old file of that name would stand. The swarm is
    // handed over only for an entry that names one; otherwise the fetch gets null.
    auto* fetch =
        new PackageFetch(std::move(package), transfer.temp_path, settings_, network(), this,
                         &hosts_, mod.swarm ? settings_.swarm : nullptr, settings_.swarm_timing);
    transfer.download = fetch;
    const QString text = download_text(mod, transfer.file_name);
    // These handlers hold their own copy of the entry: the Transfer it came from may move within
    // transfers_, or leave it, while the fetch is still sending signals.
    connect(fetch, &PackageFetch::planned, this,
            [this, mod](qint64 reused, qint64 size) { transfer_planned(mod, reused, size); });
    connect(fetch, &PackageFetch::progress, this, [this, mod](qint64 received, qint64 total) {
        transfer_progress(mod, received, total);
    });
    connect(fetch, &PackageFetch::from_peers, this,
            [this, mod](qint64 bytes, qint64 size) { transfer_from_peers(mod, bytes, size); });
    // The delay comes in milliseconds and is shown in seconds, so 1500 reads as 1.5.
    connect(fetch, &PackageFetch::retrying, this,
            [this, name = mod.name](int attempt, int attempts, int delay) {
                post_status(QStringLiteral("🔁 [%1] 下载中断，%2 秒后重试 (%3/%4)...")
                                .arg(name)
                                .arg(delay / 1000.0)
                                .arg(attempt)
                                .arg(attempts));
            });
    // The retry notice took the place of the download text in the status, so that text is posted
    // again once bytes flow.
    connect(fetch, &PackageFetch::resumed, this, [this, text] { post_status(text); });
    connect(fetch, &PackageFetch::mirror, this, [this, text](const QUrl& url) {
        post_status(text + QStringLiteral(" 来自镜像 ") + http::host_of(url));
    });
    connect(fetch, &PackageFetch::finished, this,
            [this, fetch](PackageFetch::Outcome outcome, const QString& description) {
                // Cut off first, so that a cancel arriving now does not reach a fetch that has
                // already ended. The fetch itself is deleted only when control is back in the
                // event loop, which is why its results can still be read further down.
                if (cancel_)
                    disconnect(cancel_, nullptr, fetch, nullptr);
                fetch->deleteLater();
                Transfer* transfer = find_transfer(fetch);
                // When the main host's bytes do not match the catalogue, the catalogue may be the
                // stale side, so it is read again before the package is given up. read_again_
                // allows this once for an id: a second mismatch goes on to downloaded() as
                // Corrupt, which keeps the two fetches from calling each other without end.
                if (outcome == PackageFetch::Outcome::Corrupt && fetch->main_host_mismatched() &&
                    settings_.catalogue &&
                    !read_again_.contains(transfer->mod.id.value_or(QString()))) {
                    // Moved out before the erase, which leaves the pointer on another element or
                    // past the end.
                    Transfer again = std::move(*transfer);
                    transfers_.erase(transfers_.begin() + (transfer - transfers_.data()));
                    // Kept here because the catalogue fetch later reports false for its own part,
                    // and clean_up would then leave behind the folder this fetch had filled.
                    file_created_ = file_created_ || fetch->file_created();
                    return read_catalogue_again(std::move(again),
                                                {false, description, fetch->other_failures()});
                }
                downloaded(fetch, fetch->file_created(), outcome, description,
                           fetch->other_failures());
            });
    if (cancel_)
        connect(cancel_, &CancelSwitch::cancelled, fetch, &PackageFetch::cancel);
    // A cancel that came before the connection was made would be lost.
    if (cancel_requested())
        fetch->cancel();
    else
        fetch->start();
}

// The transfer goes back into transfers_ with the catalogue fetch as its download. The list is
// therefore not empty while the catalogue is read, and the job does not take its last transfer for
// finished. The failure is carried along, to be reported if the new catalogue does not help.
void PackageJob::read_catalogue_again(Transfer transfer, const Failure& failure) {
    read_again_.insert(transfer.mod.id.value_or(QString()));
    auto* fetch = new CatalogueFetch(*settings_.catalogue, records_, network(), this);
    transfers_.push_back(std::move(transfer));
    transfers_.back().download = fetch;
    connect(
        fetch, &CatalogueFetch::finished, this,
        [this, fetch, failure](const CatalogueFetch::Outcome& outcome) {
            fetch->deleteLater();
            Transfer* transfer = find_transfer(fetch);
            const StatusEntry& old = transfer->mod;
            // An entry without an id cannot be found again, and neither can one the new catalogue
            // has dropped; both end with the failure of the first fetch.
            const StatusEntry* now =
                outcome.catalogue && old.id ? outcome.catalogue->table.find(*old.id) : nullptr;
            // The same package under new bytes: fetched again, as the catalogue has it.
            if (now && now->sha256 && (now->sha256 != old.sha256 || now->size != old.size) &&
                mod_file_name(now->url, *now->id, now->cloud_version).name == transfer->file_name &&
                !cancel_requested()) {
                post(report_fetch(outcome));
                // The old entry is overwritten in place, so the reference to it now shows the new
                // one, and start_fetch checks the download against the new size and hash. The file
                // name was compared beforehand because the transfer goes on under the name it was
                // given at the start.
                transfer->mod = *now;
                return start_fetch(*transfer);
            }
            // The catalogue read afresh still names other bytes than the server sends:
            // most often a CDN that has not taken the republish yet. Never placed.
            const QString text =
                now && now->sha256 == old.sha256 && now->size == old.size
                    ? QStringLiteral("服务器上的 %1 与目录不符（CDN 可能尚未刷新），请稍后重试: %2")
                          .arg(transfer->file_name, failure.text)
                    : failure.text;
            downloaded(fetch, false, PackageFetch::Outcome::Corrupt, text, failure.details);
        });
    fetch->start();
}

void PackageJob::transfer_progress(const StatusEntry&, qint64 received, qint64 total) {
    post([received, total](UiPort* ui) { ui->show_progress(received, total); });
}

// Whole percent, rounded down: 999 bytes of 1000 give 99, so 100 appears only when everything was
// reused. A size of zero or less gives 0 instead of a division by zero.
QString PackageJob::reused_text(qint64 reused, qint64 size) {
    return QStringLiteral("复用 %1%").arg(size > 0 ? reused * 100 / size : 0);
}

QString PackageJob::peers_text(qint64 bytes, qint64 size) {
    return QStringLiteral("来自玩家 %1%").arg(size > 0 ? bytes * 100 / size : 0);
}

// With no bytes from peers the caption is sent empty. It uses the same caption as
// transfer_planned, so the later of the two reports is the one that stays.
void PackageJob::transfer_from_peers(const StatusEntry&, qint64 bytes, qint64 size) {
    post([caption = bytes > 0 ? peers_text(bytes, size) : QString()](UiPort* ui) {
        ui->set_progress_caption(caption);
    });
}

void PackageJob::transfer_planned(const StatusEntry&, qint64 reused, qint64 size) {
    post([caption = reused > 0 ? reused_text(reused, size) : QString()](UiPort* ui) {
        ui->set_progress_caption(caption);
    });
}

// Takes the transfer out of transfers_ and sends it on by outcome: a whole package joins arrived_
// and may be placed at once, anything else is ended here. The download must still be listed in
// transfers_.
void PackageJob::downloaded(QObject* download, bool file_created, PackageFetch::Outcome outcome,
                            const QString& description, const QString& details) {
    Transfer* found = find_transfer(download);
    Transfer transfer = std::move(*found);
    transfers_.erase(transfers_.begin() + (found - transfers_.data()));
    // From here on nothing is stopped: a whole package is placed and recorded.
    file_created_ = file_created_ || file_created;
    transfer.download = nullptr;
    // Only the last running transfer takes the progress bar and the cancel button away; others may
    // still need them. If the package then has to wait for the game, wait_for_game turns
    // cancelling on again.
    if (transfers_.empty())
        post([](UiPort* ui) {
            ui->set_cancellable(false);
            ui->hide_progress();
        });
    switch (outcome) {
    case PackageFetch::Outcome::Done:
        arrived_.push_back(std::move(transfer));
        return place_next();
    case PackageFetch::Outcome::NetworkFailure:
        return finish_package(transfer, Ending::Failed, {true, description, details});
    case PackageFetch::Outcome::FileFailure: {
        // A drive that filled meanwhile (another program wrote) says so as the check
        // before the transfer would have.
        const QStringList full =
            space_shortfalls({{settings_.temp_dir, transfer.mod.size.value_or(0)}});
        // An entry without a size asks for 0 bytes, which space_shortfalls never reports, so it
        // keeps the description the fetch gave.
        return finish_package(transfer, Ending::Failed,
                              {false, full.isEmpty() ? description : full.front(), details});
    }
    case PackageFetch::Outcome::Corrupt:
        return finish_package(transfer, Ending::Failed,
                              {false,
                               QStringLiteral("MOD [%1] 下载的文件已损坏或不完整（%2），未安装。")
                                   .arg(transfer.mod.name, description),
                               details});
    case PackageFetch::Outcome::Cancelled:
        return finish_package(transfer, Ending::Cancelled, {});
    }
}

// On false the user has been told and the busy state lifted. For a package of 300 MiB and two
// drives of 50 GiB, each drive must have 300 MiB plus a margin of 512 MiB free, 812 MiB in all; on
// a drive of 500 GiB the margin stops at 1 GiB. A need of 0 bytes passes.
bool PackageJob::room_for(qint64 bytes) {
    // Each package comes whole into the temporary folder, and is then placed beside the
    // old one, which goes only once its replacement stands; on one drive the
    // placement is a rename and needs nothing more.
    std::vector<SpaceNeed> needs{{settings_.temp_dir, bytes}};
    if (!same_drive(settings_.temp_dir, mods_path_))
        needs.push_back({mods_path_, bytes});
    const QStringList shortfalls = space_shortfalls(needs);
    if (shortfalls.isEmpty())
        return true;
    post([shortfalls](UiPort* ui) {
        ui->set_status(shortfalls.front());
        ui->show_message(MessageKind::Error, QStringLiteral("错误"), shortfalls.join(u'\n'));
        ui->set_busy_state(false);
    });
    return false;
}

// Hands all that has arrived to the placer as one batch, with one batch under way at a time. If B
// and C arrive while A is being placed, their calls return here at once, and the call at the end
// of placed() takes both together.
void PackageJob::place_next() {
    if (!placing_.empty() || arrived_.empty())
        return;
    // The game holds its packages open: a placement now would fail after the whole
    // download, so it waits for the game to exit.
    if (game_wait_ || game_running())
        return wait_for_game();
    // placing_ keeps the transfers until the results are back, in the order of the batch, since
    // placed() matches the two by index.
    placing_.assign(std::make_move_iterator(arrived_.begin()),
                    std::make_move_iterator(arrived_.end()));
    arrived_.clear();
    for (const Transfer& transfer : placing_)
        post_status(QStringLiteral("📁 正在安装 [%1]...").arg(transfer.mod.name));
    // A crash during an earlier copy across volumes may have left a staged file;
    // once a job is enough.
    const bool sweep = !std::exchange(swept_, true);
    // The three lists are filled in step: index i means the same package in each, and place()
    // relies on that.
    std::vector<std::pair<QString, QString>> files; // temporary file, destination
    std::vector<ModRecords::Record> records;
    std::vector<PlacedPackages::Package> packages;
    for (const Transfer& transfer : placing_) {
        files.emplace_back(transfer.temp_path, QDir(mods_path_).filePath(transfer.file_name));
        records.push_back(
            {transfer.mod.id.value_or(QString()), transfer.mod.cloud_version, transfer.mod.name});
        // The hash the download checked, when the catalogue gave one.
        packages.push_back({mods_path_,
                            transfer.file_name,
                            transfer.mod.id.value_or(QString()),
                            transfer.mod.cloud_version,
                            {},
                            transfer.mod.sha256.value_or(QByteArray())});
    }
    {
        // No waiting batch is overwritten here: placing_ is emptied only by placed(), which runs
        // after the placer has taken the batch out.
        const std::lock_guard lock(placer_mutex_);
        batch_ = Batch{sweep, std::move(files), std::move(records), std::move(packages)};
    }
    // The wake is not lost if the thread starts only below, because the placer tests batch_ before
    // it sleeps.
    placer_wake_.notify_one();
    // Flushing to disk takes its time: the transfers go on meanwhile, on one thread
    // for the whole job.
    if (!placer_) {
        placer_.reset(QThread::create([this] { place_batches(); }));
        placer_->start();
    }
}

// False also means "not looked at just now". That is sound for place_next because a look that
// finds the game running leads straight into the wait, so the answer being reused is that it was
// not running.
bool PackageJob::game_running() {
    // A look at every process costs milliseconds: a sync that places thousands of
    // small packages looks a few times a second at most.
    if (settings_.game_exe.isEmpty() ||
        (game_checked_.isValid() && game_checked_.elapsed() < GAME_POLL_MS))
        return false;
    game_checked_.start();
    return game_library::game_running(settings_.game_exe);
}

// May be called again while the wait is on, as each further package arrives. The window is told
// each time, since downloaded() may just have hidden the progress and turned cancelling off, but
// the timer is made once.
void PackageJob::wait_for_game() {
    post([](UiPort* ui) {
        ui->set_status(QStringLiteral("⏸ 游戏正在运行，MOD 将在游戏退出后安装"));
        ui->show_waiting(QStringLiteral("⏸ 等待游戏退出"));
        ui->set_cancellable(true);
    });
    if (game_wait_)
        return;
    game_wait_ = new QTimer(this);
    connect(game_wait_, &QTimer::timeout, this, &PackageJob::game_wait_tick);
    // Connected so that a cancel ends the wait at once. One that came earlier is seen at the next
    // tick, which asks cancel_requested() itself.
    if (cancel_)
        connect(cancel_, &CancelSwitch::cancelled, this, &PackageJob::game_wait_tick);
    game_wait_->start(GAME_POLL_MS);
}

// Runs on the timer and on a cancel. The wait ends when the game is gone or the user cancels;
// until then the call changes nothing. Once the wait is over, a late call finds no timer and
// returns.
void PackageJob::game_wait_tick() {
    if (!game_wait_)
        return;
    const bool cancelled = cancel_requested();
    if (!cancelled && game_library::game_running(settings_.game_exe))
        return;
    // Counts as a fresh look, so place_next below does not search the processes a second time.
    game_checked_.start();
    // Cleared before place_next is called, which would otherwise see a wait still on and go back
    // to it. The timer may be the sender of this very call, hence the deferred delete.
    std::exchange(game_wait_, nullptr)->deleteLater();
    if (cancel_)
        disconnect(cancel_, &CancelSwitch::cancelled, this, &PackageJob::game_wait_tick);
    if (transfers_.empty())
        post([](UiPort* ui) {
            ui->set_cancellable(false);
            ui->hide_progress();
        });
    if (!cancelled)
        return place_next();
    // Nothing was placed: each keeps its old package and record.
    std::deque<Transfer> left = std::move(arrived_);
    // Emptied before the packages are ended, so that nothing reached from package_ended can still
    // find them waiting to be placed.
    arrived_.clear();
    for (const Transfer& transfer : left)
        finish_package(transfer, Ending::Cancelled, {});
}

// The placer thread's loop. It sleeps until there is a batch or it is told to stop, places the
// batch without holding the lock, and queues the results to the job's thread.
void PackageJob::place_batches() {
    QElapsedTimer since_written;
    qint64 writing_ms = 0; // what the last write of the records took
    for (;;) {
        std::unique_lock lock(placer_mutex_);
        placer_wake_.wait(lock, [this] { return batch_ || placer_stopping_; });
        // A batch that is waiting is still placed after a stop was asked for; the loop ends only
        // when there is none.
        if (!batch_)
            break;
        Batch batch = std::move(*batch_);
        batch_.reset();
        lock.unlock();
        std::vector<Placed> results = place(batch);
        // The records name only packages in place. They are written at most a few
        // times a second, and as they grow no more often than keeps their writes to
        // a tenth of the time, and at the end: a kill loses at most the last few,
        // which the next sync finds intact and records.
        if (!since_written.isValid() ||
            since_written.elapsed() >= std::max<qint64>(RECORDS_INTERVAL_MS, 10 * writing_ms)) {
            since_written.restart();
            flush_records();
            // restart() returns how long the flush took and begins the next interval at its end.
            // After a write of 80 ms the next one waits at least 800 ms, or RECORDS_INTERVAL_MS if
            // that is longer.
            writing_ms = since_written.restart();
        }
        // Queued, because placing_ and the ending of packages belong to the job's thread and are
        // touched there without a lock.
        QMetaObject::invokeMethod(
            this, [this, results = std::move(results)] { placed(results); }, Qt::QueuedConnection);
    }
    flush_records();
}

// A store index that cannot be written is only printed as a diagnostic: the packages are in place
// and their records have been flushed by then.
void PackageJob::flush_records() {
    records_.flush();
    placed_.flush();
    // The store's index after the records it may be rebuilt from.
    if (store_)
        if (const QString failure = store_->flush(); !failure.isEmpty())
            print_diagnostic(QStringLiteral("无法存入 MOD 仓库: ") + failure);
}

// Runs on the placer thread and returns one result for each file, in the same order. One package's
// failure does not stop the others. A cancel ends only the waiting for held files: the rest of the
// batch is still handed to place_file.
std::vector<PackageJob::Placed> PackageJob::place(Batch& batch) {
    std::vector<Placed> results(batch.files.size());
    if (!QDir().mkpath(mods_path_)) {
        for (Placed& result : results)
            result.error = QStringLiteral("无法创建文件夹: %1").arg(mods_path_);
        return results;
    }
    if (batch.sweep)
        remove_staged_files(mods_path_);
    // Another program holding a package open may soon let go: the batch waits for
    // it once, for at most held_open_wait_ms, and a cancel ends the wait.
    QElapsedTimer held_since;
    for (size_t i = 0; i < batch.files.size(); ++i) {
        // A rename by letter case replaces the old spelling, as Windows would.
        const QString& name = batch.packages[i].file_name;
        const QString variant = case_variant(placed_, mods_path_, name);
        bool announced = false;
        // Called when the destination is held open: true asks for another try, false gives up.
        // held_since belongs to the whole batch and is not reset between files, so with a limit of
        // 10 s, a first file that was held for 7 s leaves the next ones at most 3 s. The notice is
        // posted once for each package.
        const auto held = [&](const QString& reason) {
            if (!held_since.isValid())
                held_since.start();
            if (!std::exchange(announced, true))
                post([reason, mod = batch.records[i].name](UiPort* ui) {
                    ui->set_status(
                        QStringLiteral("⏸ [%1] 文件正被其他程序占用，等待释放: %2")
                            .arg(mod, reason));
                    ui->show_waiting(QStringLiteral("⏸ 等待文件释放"));
                    ui->set_cancellable(true);
                });
            // Sleeps in short steps instead of one long one, so a cancel or the end of the allowed
            // time is noticed within about CANCEL_POLL_MS.
            for (int slept = 0; slept < HELD_POLL_MS; slept += CANCEL_POLL_MS) {
                if (held_since.elapsed() >= settings_.held_open_wait_ms)
                    return false;
                if (cancel_requested()) {
                    results[i].cancelled = true;
                    return false;
                }
                QThread::msleep(CANCEL_POLL_MS);
            }
            return true;
        };
        results[i].error = place_file(batch.files[i].first, batch.files[i].second, held);
        // Only once the new file stands; a failed placement leaves the old spelling where it was.
        if (results[i].error.isEmpty())
            drop_case_variant(mods_path_, variant, name);
    }
    // Each record only for a package whose new name is on disk.
    const QString unsynced = sync_folder(mods_path_);
    std::vector<ModRecords::Record> in_place;
    std::vector<PlacedPackages::Package> placed;
    for (size_t i = 0; i < batch.files.size(); ++i) {
        // The folder is synced once for the whole batch, so if that fails, every package placed in
        // it is reported as failed and none is recorded.
        if (results[i].error.isEmpty() && !unsynced.isEmpty())
            results[i].error = unsynced;
        if (!results[i].error.isEmpty())
            continue;
        in_place.push_back(std::move(batch.records[i]));
        // Without a stamp the package still gets its version record but no entry in placed_. A
        // later whole_in_place then has to hash the file rather than trust its stamp.
        if (const auto stamp = file_stamp(batch.files[i].second)) {
            batch.packages[i].stamp = *stamp;
            placed.push_back(std::move(batch.packages[i]));
        }
    }
    records_.set(in_place);
    placed_.set(placed);
    if (store_ && !placed.empty())
        store_->adopt_unsaved(store_packages(placed));
    return results;
}

// Blocks until the placer has finished any waiting batch and made its last flush. With no placer
// it returns at once, so clean_up and the destructor may both call it.
void PackageJob::stop_placing() {
    if (!placer_)
        return;
    {
        // Set under the lock: otherwise the placer could test the flag, miss the change and go to
        // sleep after the wake had passed.
        const std::lock_guard lock(placer_mutex_);
        placer_stopping_ = true;
    }
    placer_wake_.notify_one();
    placer_->wait();
    placer_.reset();
}

// Back on the job's thread. placing_ is emptied first, which lets place_next take what arrived in
// the meantime. A cancelled result is tested before its error, so a wait that the user ended is
// not shown as a failed installation.
void PackageJob::placed(const std::vector<Placed>& results) {
    const std::vector<Transfer> done = std::move(placing_);
    placing_.clear();
    for (size_t i = 0; i < done.size(); ++i) {
        const Placed& result = results[i];
        finish_package(done[i],
                       result.cancelled         ? Ending::Cancelled
                       : result.error.isEmpty() ? Ending::Installed
                                                : Ending::Failed,
                       {false, result.error});
    }
    place_next();
}

// For a package that got as far as a transfer. After a placement that renamed the temporary file
// there is nothing left to remove, and the failed removal is ignored. Packages refused before any
// transfer go to end_package directly.
void PackageJob::finish_package(const Transfer& transfer, Ending ending, const Failure& failure) {
    QFile::remove(transfer.temp_path); // the next download into it makes its own
    end_package(transfer.mod, ending, failure);
}

// What is common to the end of any package is posted first, then package_ended adds what the kind
// of job needs, so its messages follow these. A cancelled package gets no status here.
void PackageJob::end_package(const StatusEntry& mod, Ending ending, const Failure& failure) {
    post([ending, failure, name = mod.name, id = mod.id.value_or(QString()),
          version = mod.cloud_version](UiPort* ui) {
        if (ending == Ending::Installed) {
            ui->set_status(QStringLiteral("✅ [%1] 安装/更新完成！").arg(name));
            ui->mod_installed(id, version);
        } else if (ending == Ending::Failed) {
            ui->set_status(failure.network ? QStringLiteral("❌ [%1] 安装失败: 网络错误").arg(name)
                                           : QStringLiteral("❌ [%1] 安装失败").arg(name));
        }
    });
    package_ended(mod, ending, failure);
}

// The placer thread works on this object's members, so it must have ended before they are
// destroyed.
PackageJob::~PackageJob() {
    stop_placing();
}

// False means the job must not go on: the user cancelled, the game is running on another server's
// packages, or the switch failed. True does not promise a store: with no store folder set, or one
// that could not be opened, store_ stays null and its users test for that.
bool PackageJob::enter_store(const std::vector<StatusEntry>& entries) {
    if (settings_.store_folder.isEmpty())
        return true;
    auto store = std::make_unique<ModStore>(mods_path_, settings_.store_folder, settings_.server);
    store->refuse_links(!settings_.hard_links);
    bool waited = false;
    // Called while another launcher holds the store: it posts the notice once, and its false on a
    // cancel ends the wait.
    const bool opened = store->open([&] {
        if (!std::exchange(waited, true))
            post([](UiPort* ui) {
                ui->set_status(QStringLiteral("⏳ 另一个启动器正在使用 MOD 目录，等待其完成..."));
                ui->set_cancellable(true);
            });
        return !cancel_requested();
    });
    if (waited)
        post([](UiPort* ui) { ui->set_cancellable(false); });
    if (!opened) {
        if (cancel_requested())
            return false;
        // Without the store the packages are placed as they always were.
        print_diagnostic(store->error());
        return true;
    }
    // Asked directly, since game_running() may answer false without looking.
    const bool game_runs =
        !settings_.game_exe.isEmpty() && game_library::game_running(settings_.game_exe);
    // A running game is an obstacle only if other servers' packages are active. Otherwise the
    // switch below is skipped and the job goes on; its packages then wait in place_next for the
    // game to exit.
    if (game_runs && store->others_active()) {
        post([](UiPort* ui) {
            const QString text =
                QStringLiteral("⏸ 游戏正在运行，无法切换到本服务器的 "
                               "MOD。请先退出游戏。");
            ui->set_status(text);
            ui->show_message(MessageKind::Warning, QStringLiteral("警告"), text);
        });
        return false;
    }
    if (!game_runs) {
        const ModStore::Switched switched =
            switch_mods(*store, placed_, mods_path_, entries, cancel_flag());
        // Another server's package left in the folder, or this one's not put back:
        // the game would load something other than what the window shows.
        if (!switched.failures.isEmpty()) {
            post([failures = switched.failures](UiPort* ui) {
                ui->set_status(QStringLiteral("❌ 无法切换到本服务器的 MOD"));
                ui->show_message(MessageKind::Error, QStringLiteral("错误"),
                                 QStringLiteral("无法切换到本服务器的 MOD，未同步任何MOD。"),
                                 failures.join(u'\n'));
            });
            return false;
        }
        if (switched.changed()) {
            switched_ = switched_text(switched.active);
            post_status(switched_);
        }
    }
    // Kept only after the checks and the switch have passed, so on a refusal the store is dropped
    // here and store_ stays null.
    store_ = std::move(store);
    return true;
}

// Two stages: the stamp recorded at an earlier placement settles it without reading the file;
// failing that, a file of the published size is hashed. One of another size is rejected unread.
// The entry must have an id, which is dereferenced when the result is recorded.
bool InstallJob::whole_in_place(const StatusEntry& mod, const QString& file_name) {
    if (placed_as_wanted(mod, file_name))
        return true;
    const QString path = QDir(mods_path()).filePath(file_name);
    const std::optional<FileStamp> stamp = file_stamp(path);
    if (!mod.size || !mod.sha256 || !stamp || stamp->size != *mod.size || !QFileInfo(path).isFile())
        return false;
    post_status(QStringLiteral("🔍 正在校验已安装的MOD..."));
    post([](UiPort* ui) { ui->set_cancellable(true); });
    const bool whole = hash_file(path, {}, cancel_flag()) == *mod.sha256 &&
                       file_stamp(path) == stamp; // not changed while it was read
    post([](UiPort* ui) { ui->set_cancellable(false); });
    // Noted with its stamp, so the next check is settled by placed_as_wanted and the file is not
    // hashed again.
    if (whole)
        found_whole({{mods_path(), file_name, *mod.id, mod.cloud_version, *stamp, *mod.sha256}});
    return whole;
}

void PackageJob::found_whole(const std::vector<PlacedPackages::Package>& packages) {
    placed_.put(packages);
    if (store_)
        store_->adopt_unsaved(store_packages(packages));
}

// Reads no contents: the file must still carry the stamp noted when its hash was known, and that
// hash must be the one the catalogue gives now. A file touched since, or a republished package,
// gives false. So does an entry lacking size or hash, as there is nothing to compare with.
bool PackageJob::placed_as_wanted(const StatusEntry& mod, const QString& file_name) const {
    if (!mod.size || !mod.sha256)
        return false;
    const QString path = QDir(mods_path_).filePath(file_name);
    const std::optional<FileStamp> stamp = file_stamp(path);
    const auto placed = placed_.find(mods_path_, file_name);
    return stamp && stamp->size == *mod.size && QFileInfo(path).isFile() && placed &&
           placed->stamp == *stamp && placed->sha256 == *mod.sha256;
}

// The placer is stopped first: it may still be moving temporary files, and its last flush uses the
// store that is left next. finish() comes last, after the window has been released.
void PackageJob::clean_up() {
    stop_placing(); // the records written
    leave_store();
    // The folder goes only with a file that was there: a job that got no answer
    // leaves the empty folder, as it always has.
    temp_paths_.insert(QDir(settings_.temp_dir).filePath(QLatin1String(TEMP_FILE)));
    for (const QString& path : std::as_const(temp_paths_))
        QFile::remove(path);
    if (file_created_)
        QDir().rmdir(settings_.temp_dir); // only when empty
    post([](UiPort* ui) {
        ui->set_busy_state(false);
        ui->check_cloud_config_async();
    });
    finish();
}

InstallJob::InstallJob(StatusEntry mod, QString same_file_as, QString mods_path,
                       ModRecords& records, PlacedPackages& placed, InstallSettings settings,
                       UiPort* ui, QObject* ui_context, const CancelSwitch* cancel)
    : PackageJob(std::move(mods_path), records, placed, std::move(settings), ui, ui_context,
                 cancel),
      entry_(std::move(mod)), same_file_as_(std::move(same_file_as)) {}

// The checks go from cheap to costly: the URL and version first, which end the job before the
// store is touched, then the store, the refusals, a hash of the file in place, the room on the
// drives, and last the transfer. From the refusals on, a package that ends does so through
// end_package, which leads to clean_up.
void InstallJob::run() {
    const QString& name = entry_.name;
    if (!entry_.url || entry_.url->isEmpty()) {
        post([name](UiPort* ui) {
            ui->show_message(MessageKind::Error, QStringLiteral("错误"),
                             QStringLiteral("MOD [%1] 缺少下载链接。").arg(name));
            ui->set_busy_state(false);
        });
        finish();
        return;
    }
    const InstallKind kind = install_kind(entry_);
    if (kind == InstallKind::UpToDate) {
        post([name, version = entry_.cloud_version](UiPort* ui) {
            ui->set_status(QStringLiteral("🟢 [%1] 已是最新版本。").arg(name));
            ui->show_message(
                MessageKind::Information, QStringLiteral("提示"),
                QStringLiteral("[%1] (v%2) 已是最新版本，无需下载。").arg(name, version));
            ui->set_busy_state(false);
        });
        finish();
        return;
    }
    if (!enter_store({entry_}))
        return clean_up();
    post_status(install_text(kind, name));

    const ModFileName file =
        mod_file_name(entry_.url, entry_.id.value_or(QString()), entry_.cloud_version);
    if (const auto failure = unfetchable(entry_, file, same_file_as_))
        return end_package(entry_, Ending::Failed, *failure);
    // Already whole in the folder, as the switch may just have left it from the store:
    // recorded, nothing fetched.
    if (entry_.id && whole_in_place(entry_, file.name)) {
        records().save({{*entry_.id, entry_.cloud_version, entry_.name}});
        return end_package(entry_, Ending::Installed, {});
    }
    // Catches a cancel made while the file in place was being hashed, before anything is fetched.
    if (cancel_requested())
        return end_package(entry_, Ending::Cancelled, {});
    // A missing or negative size counts as 0, which lets the check pass: with no known size there
    // is nothing to hold against the free space.
    if (!room_for(std::max<qint64>(0, entry_.size.value_or(0))))
        return finish();
    fetch(entry_, file.name, QLatin1String(TEMP_FILE));
}

// This job has one package, so its end is the job's end: the result is posted and clean_up follows
// at once. The posted call carries copies, as it may run when the job has moved on.
void InstallJob::package_ended(const StatusEntry& mod, Ending ending, const Failure& failure) {
    post([ending, failure, name = mod.name, version = mod.cloud_version](UiPort* ui) {
        switch (ending) {
        case Ending::Installed:
            ui->show_message(
                MessageKind::Information, QStringLiteral("成功"),
                QStringLiteral("MOD安装/更新完成！\n名称: %1\n版本: v%2").arg(name, version));
            break;
        case Ending::Failed:
            ui->show_message(MessageKind::Error, QStringLiteral("错误"), failure.message(),
                             failure.details);
            break;
        case Ending::Cancelled:
            ui->set_status(QStringLiteral("⏹ [%1] 已取消下载").arg(name));
            break;
        }
    });
    clean_up();
}
