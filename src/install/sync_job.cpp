/*
 * Brings a mods folder in line with a list of catalogue entries. If the settings name a catalogue
 * it is fetched first; then a planning pass checks what is already in place and leaves a list of
 * steps, each either to fetch or already failed. A pump starts a few transfers at a time, and each
 * package that ends queues the pump again, until nothing is left or a cancel has drained the
 * transfers. Progress lives in running sums that must be adjusted around each change to a step.
 * The window is reached through posted closures that carry copies of the figures they show.
 */
#include "sync_job.h"

#include "../common/sha256.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <algorithm>

SyncJob::SyncJob(std::vector<StatusEntry> entries, QString mods_path, ModRecords& records,
                 PlacedPackages& placed, InstallSettings settings, UiPort* ui, QObject* ui_context,
                 const CancelSwitch* cancel)
    : PackageJob(std::move(mods_path), records, placed, std::move(settings), ui, ui_context,
                 cancel),
      entries_(std::move(entries)) {}

void SyncJob::run() {
    if (!settings().catalogue)
        return sync();
    post_status(QStringLiteral("🌐 正在检查服务器配置..."));
    auto* fetch = new CatalogueFetch(*settings().catalogue, records(), network(), this);
    connect(fetch, &CatalogueFetch::finished, this, [this](const CatalogueFetch::Outcome& outcome) {
        post(report_fetch(outcome));
        if (outcome.failure != CatalogueFetch::Failure::None) {
            // The reason is copied into the closure because `outcome` is a reference that need not
            // outlive this handler.
            post([reason = outcome.reason](UiPort* ui) {
                ui->show_message(MessageKind::Error, QStringLiteral("错误"),
                                 QStringLiteral("无法读取服务器目录，未同步任何MOD。"), reason);
                ui->set_busy_state(false);
                ui->update_ui_state();
            });
            return finish();
        }
        // The fetched table replaces the entries given to the constructor. The owners must go with
        // the old ones: plan() matches them to entries by index and tests just the length, so an
        // old list of equal length would be taken for the new table's.
        entries_ = outcome.catalogue->table.entries();
        catalogue_names_mods_ = outcome.catalogue->lists_mods;
        launcher_ = outcome.catalogue->launcher_package;
        launcher_url_ = outcome.catalogue->launcher_update_url;
        owners_.clear(); // those of the table the window had
        // Out of the fetch's own signal, which its reply is still in.
        QMetaObject::invokeMethod(this, &SyncJob::sync, Qt::QueuedConnection);
    });
    fetch->start();
}

void SyncJob::sync() {
    if (!enter_store(entries_))
        return cancel_requested() ? cancelled() : clean_up();
    post_status(QStringLiteral("🔍 正在校验已安装的MOD..."));
    plan();
    if (cancel_requested()) // during the check of installed packages
        return cancelled();
    // No steps also means no failures, since plan() keeps an entry that cannot be fetched as a
    // step with its reason.
    if (steps_.empty()) {
        post([switched = switched()](UiPort* ui) {
            const QString text = QStringLiteral("🟢 所有 MOD 已是最新且文件完好。");
            ui->set_status(after_switch(switched, text));
            ui->rows_follow_records(); // packages found in place were recorded
            ui->show_message(MessageKind::Information, QStringLiteral("提示"), text);
            ui->sync_in_line();
        });
        offer_stale();
        post([launcher = launcher_, url = launcher_url_](UiPort* ui) {
            ui->set_busy_state(false);
            if (launcher)
                ui->offer_launcher_package(*launcher, url);
        });
        finish();
        return;
    }
    // A lower bound: a package of unknown size counts as 0. Sizes of 300, unknown and 200 ask for
    // room for 500.
    qint64 bytes = 0;
    for (const Step& step : steps_)
        if (step.failure.isEmpty())
            bytes += std::max<qint64>(0, step.mod.size.value_or(0));
    if (!room_for(bytes))
        return finish();
    // Indexed now because plan() moves steps while it drops the intact ones; from here on steps_
    // keeps its size and order, so the indices hold. Failed steps stay out: one reason for a
    // failure is a missing id, which the dereference needs.
    for (size_t i = 0; i < steps_.size(); ++i)
        if (steps_[i].failure.isEmpty())
            step_of_.insert(*steps_[i].mod.id, i);
    // A package that has arrived keeps its temporary file until it is placed: room
    // for as many waiting as in flight.
    for (int slot = 2 * MAX_TRANSFERS; slot >= 1; --slot)
        free_slots_.push_back(slot);
    pump();
}

// Works in two passes. The first looks at each entry with file stamps alone: it skips it, fails
// it, or adds a step, and notes a check for a step whose file might already be right. The second
// hashes the noted files and drops the steps found intact. As a candidate is a step from the
// start, one that fails its hash simply stays to be fetched. A cancel ends the hashing early, and
// sync() tests for it right after this returns.
void SyncJob::plan() {
    // Holds an index rather than a pointer, as steps_ still grows while checks are collected. The
    // stamp is the one from before the read, compared again afterwards.
    struct Check {
        size_t step;
        QString path;
        FileStamp stamp;
    };
    std::vector<Check> checks;
    std::vector<ModRecords::Record> found; // not recorded, yet in place
    qint64 to_hash = 0;
    const QDir mods(mods_path());
    const std::vector<QString> owners =
        owners_.size() == entries_.size() ? owners_ : same_file_owners(entries_);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const StatusEntry& mod = entries_[i];
        Step step;
        step.mod = mod;
        const ModFileName file =
            mod_file_name(mod.url, mod.id.value_or(QString()), mod.cloud_version);
        // What passes this chain has a link and a non-empty id, which the later uses of *mod.id
        // rely on.
        if (!mod.url || mod.url->isEmpty())
            step.failure = QStringLiteral("缺少下载链接");
        else if (!mod.id || mod.id->isEmpty()) // it could never be recorded as installed
            step.failure = QStringLiteral("缺少 MOD id，无法记录安装");
        else if (const auto failure = unfetchable(mod, file, owners[i]))
            step.failure = failure->message();
        if (!step.failure.isEmpty()) {
            steps_.push_back(std::move(step));
            continue;
        }
        step.file_name = file.name;
        step.kind = install_kind(mod);
        const QString path = mods.filePath(file.name);
        if (step.kind != InstallKind::UpToDate) {
            // Already there byte for byte, though not recorded (a sync killed before
            // it wrote its records): recorded without a transfer.
            const std::optional<FileStamp> stamp =
                mod.size && mod.sha256 ? file_stamp(path) : std::nullopt;
            // A stamp here implies that the catalogue gives both size and hash, so both
            // dereferences hold, also in the hashing pass. The size test spares a useless read: a
            // file of 900 bytes where 1000 are wanted goes straight to fetching.
            if (stamp && stamp->size == *mod.size && QFileInfo(path).isFile()) {
                if (!full_check_ && placed_as_wanted(mod, file.name)) {
                    found.push_back({*mod.id, mod.cloud_version, mod.name});
                    continue;
                }
                // steps_.size() is the index this step gets from the push_back at the end of the
                // loop body, so nothing may be pushed in between.
                checks.push_back({steps_.size(), path, *stamp});
                to_hash += stamp->size;
            }
        } else {
            const std::optional<FileStamp> stamp = file_stamp(path);
            // A file that is missing or of the wrong size fails this test and falls through to
            // become a repair step without being hashed.
            if (stamp && QFileInfo(path).isFile() && (!mod.size || stamp->size == *mod.size)) {
                if (!mod.sha256)
                    continue; // intact as far as the catalogue can tell
                // As Tarrow placed it, with the hash the catalogue gives: not read again.
                const auto placed = placed_.find(mods_path(), file.name);
                if (!full_check_ && placed && placed->stamp == *stamp &&
                    placed->sha256 == *mod.sha256)
                    continue;
                checks.push_back({steps_.size(), path, *stamp});
                to_hash += stamp->size;
            }
        }
        steps_.push_back(std::move(step));
    }

    // The first call posts at once, as the timer is not yet valid; later ones post at most every
    // 100 ms, so that hashing does not flood the window with events.
    qint64 hashed = 0;
    QElapsedTimer since_progress;
    const auto count = [&](qint64 bytes) {
        hashed += bytes;
        if (!since_progress.isValid() || since_progress.elapsed() >= 100) {
            since_progress.restart();
            post([hashed, to_hash](UiPort* ui) { ui->show_progress(hashed, to_hash); });
        }
    };
    // Runs parallel to steps_ and starts all false, so steps without a check, failures among them,
    // are kept.
    std::vector<bool> intact(steps_.size());
    std::vector<PlacedPackages::Package> confirmed;
    if (!checks.empty()) // "⏹ 取消" stops the check too
        post([](UiPort* ui) { ui->set_cancellable(true); });
    for (const Check& check : checks) {
        if (cancel_requested())
            break;
        const Step& step = steps_[check.step];
        intact[check.step] = hash_file(check.path, count, cancel_flag()) == *step.mod.sha256;
        // Found whole: known from now on, unless it changed while it was read.
        if (intact[check.step] && file_stamp(check.path) == check.stamp) {
            confirmed.push_back({mods_path(), step.file_name, *step.mod.id, step.mod.cloud_version,
                                 check.stamp, *step.mod.sha256});
            if (step.kind != InstallKind::UpToDate)
                found.push_back({*step.mod.id, step.mod.cloud_version, step.mod.name});
        } else if (step.kind != InstallKind::UpToDate) {
            // Reached with a matching hash too, if the file's stamp changed during the read: what
            // was hashed may no longer be what is there, and nothing has been recorded yet. An
            // up-to-date package in that case still counts as intact for this sync and is just not
            // remembered as confirmed.
            intact[check.step] = false; // fetched as it would have been
        }
    }
    // Done after a cancelled check as well, so packages proven whole before the cancel need no
    // second proof.
    if (!found.empty())
        records().save(found);
    if (!confirmed.empty())
        found_whole(confirmed);
    if (!checks.empty())
        post([](UiPort* ui) {
            ui->set_cancellable(false);
            ui->hide_progress();
        });
    // Closes the gaps in place and keeps the list order. Of four steps with the second intact,
    // step 2 moves to 1 and step 3 to 2, and kept ends at 3.
    size_t kept = 0;
    for (size_t i = 0; i < steps_.size(); ++i)
        if (!intact[i] && kept++ != i) // a step moved onto itself would lose its vectors
            steps_[kept - 1] = std::move(steps_[i]);
    steps_.resize(kept);
    fetches_ = int(std::count_if(steps_.begin(), steps_.end(),
                                 [](const Step& step) { return step.failure.isEmpty(); }));
    // Counts every step to fetch before the first transfer, so the bar's total covers the whole
    // sync from the beginning.
    for (const Step& step : steps_)
        tally(step, +1);
}

void SyncJob::pump() {
    if (over_) // a queued call after the sync ended
        return;
    // Keeps next_ on a step that can be fetched or at the end. It must run after each start as
    // well: the loop below fetches whatever next_ points at, and the end of the sync is recognised
    // by next_ == steps_.size().
    const auto skip_failures = [this] {
        while (next_ < steps_.size() && !steps_[next_].failure.isEmpty())
            ++next_;
    };
    skip_failures();
    while (!cancel_requested() && transfers() < MAX_TRANSFERS && !free_slots_.empty() &&
           next_ < steps_.size()) {
        Step& step = steps_[next_++];
        // The slot number makes the temporary file's name, so packages under way at once do not
        // share a file. package_ended() gives the number back, but the step keeps its copy, which
        // tally() reads.
        step.slot = free_slots_.back();
        free_slots_.pop_back();
        if (step.kind != InstallKind::UpToDate) // else a repair
            post_status(install_text(step.kind, step.mod.name));
        fetch(step.mod, step.file_name, QStringLiteral("temp_file_for_copy_%1.pak").arg(step.slot));
        skip_failures();
    }
    // After a cancel no transfer is started, but the job waits here for those under way and for
    // any placing. The cancel is tested first, so one that comes as the last package ends is still
    // reported as a cancel.
    if (transfers() == 0 && !placing()) {
        if (cancel_requested())
            return cancelled();
        if (next_ == steps_.size())
            return summarise();
    }
    post_caption();
    if (!placing() && transfers() > 1)
        post_status(QStringLiteral("⬇️ 正在下载 %1 个MOD...").arg(transfers()));
}

// Once ended, a step's size is what it received, so an abandoned remainder does not hold the bar
// back: a package of 1000 that failed at 300 counts as 300 of 300. Before that, the transfer's own
// total goes before the catalogue's size.
SyncJob::Share SyncJob::share(const Step& step) {
    const qint64 size = step.ended        ? step.received
                        : step.total >= 0 ? step.total
                                          : step.mod.size.value_or(-1);
    return {step.received, size};
}

// Calls come in pairs: -1 before a step's received, total or ended changes, +1 after. Otherwise
// the share taken away is not the one that was added, and the sums drift for the rest of the sync.
void SyncJob::tally(const Step& step, int sign) {
    // Steps that were never to be fetched are not counted.
    if (!step.failure.isEmpty() && step.slot == 0)
        return;
    const Share part = share(step);
    received_ += sign * part.received;
    if (part.size < 0)
        unknown_sizes_ += sign;
    else
        known_size_ += sign * part.size;
}

void SyncJob::transfer_progress(const StatusEntry& mod, qint64 received, qint64 total) {
    Step& step = steps_[step_of_.value(*mod.id)];
    tally(step, -1);
    step.received = received;
    step.total = total;
    tally(step, +1);
    // The bytes of all transfers against the whole sync's; unknown while any
    // package that is still to come has no known size.
    const qint64 all_total = unknown_sizes_ > 0 ? -1 : known_size_;
    // With packages of 400 and 600 and 100 bytes in, this shows 100 of 1000; one further package
    // of unknown size makes the total -1.
    post([all_received = received_, all_total](UiPort* ui) {
        ui->show_progress(all_received, all_total);
    });
}

// Replaces the step's old contribution with the new one; `size` counts just while the step's
// figure is above 0. For a package of 1000, going from 0 to 200 gives 200 of 1000, then 500 gives
// 500 of 1000, and 0 removes both. The size must be the same in each call for a step.
void SyncJob::Figure::set(qint64& step, qint64 value, qint64 size) {
    if (step > 0) {
        bytes -= step;
        of -= size;
    }
    step = value;
    if (step > 0) {
        bytes += step;
        of += size;
    }
}

void SyncJob::transfer_planned(const StatusEntry& mod, qint64 reused, qint64) {
    Step& step = steps_[step_of_.value(*mod.id)];
    reused_.set(step.reused, reused, *step.mod.size);
    post_caption();
}

void SyncJob::transfer_from_peers(const StatusEntry& mod, qint64 bytes, qint64) {
    Step& step = steps_[step_of_.value(*mod.id)];
    peers_.set(step.from_peers, bytes, *step.mod.size);
    post_caption();
}

void SyncJob::post_caption() {
    QString caption = QStringLiteral("已完成 %1/%2 个").arg(done_).arg(fetches_);
    // The share of the updated packages that did not have to be fetched.
    if (reused_.bytes > 0)
        caption += QStringLiteral("  ·  ") + reused_text(reused_.bytes, reused_.of);
    if (peers_.bytes > 0)
        caption += QStringLiteral("  ·  ") + peers_text(peers_.bytes, peers_.of);
    post([caption](UiPort* ui) { ui->set_progress_caption(caption); });
}

void SyncJob::package_ended(const StatusEntry& mod, Ending ending, const Failure& failure) {
    Step& step = steps_[step_of_.value(*mod.id)];
    free_slots_.push_back(step.slot);
    tally(step, -1);
    step.ended = true;
    // An installed package counts in full, even if its last progress report came short of the
    // total.
    if (ending == Ending::Installed) {
        ++succeeded_;
        if (step.total >= 0)
            step.received = step.total;
    }
    tally(step, +1);
    // The reuse and players' figures are of the transfers under way.
    reused_.set(step.reused, 0, step.mod.size.value_or(0));
    // A size of 0 for an unknown one does no harm: set() subtracts it just when the step had a
    // figure, and the two methods that give it one require a known size.
    peers_.set(step.from_peers, 0, step.mod.size.value_or(0));
    if (ending == Ending::Failed) {
        step.failure = failure.message();
        // The other hosts' reasons under it, indented.
        for (const QString& line : failure.details.split(u'\n', Qt::SkipEmptyParts))
            step.failure += QStringLiteral("\n    ") + line;
    }
    if (ending != Ending::Cancelled)
        ++done_;
    // Through the event loop, so that a run of failures does not nest calls.
    QMetaObject::invokeMethod(this, &SyncJob::pump, Qt::QueuedConnection);
}

// over_ is set first because several pump() calls may be queued: when two packages end together,
// the first call can finish the sync and the second must do nothing.
void SyncJob::summarise() {
    over_ = true;
    QStringList lines;
    // Gathers failures from planning and from transfers alike, in list order. A failure with
    // several hosts' reasons is still one entry, so lines.size() counts packages.
    for (const Step& step : steps_)
        if (!step.failure.isEmpty())
            lines << QStringLiteral("%1: %2").arg(step.mod.name, step.failure);
    post([lines, succeeded = succeeded_](UiPort* ui) {
        if (lines.isEmpty()) {
            ui->show_message(MessageKind::Information, QStringLiteral("成功"),
                             QStringLiteral("同步完成：已安装/更新 %1 个MOD。").arg(succeeded));
            ui->sync_in_line();
        } else {
            // One line a failure: they scroll below the summary, however many.
            ui->show_message(MessageKind::Warning, QStringLiteral("警告"),
                             QStringLiteral("同步完成：成功 %1 个，失败 %2 个。")
                                 .arg(succeeded)
                                 .arg(lines.size()),
                             lines.join(u'\n'));
        }
    });
    offer_stale();
    clean_up();
}

// The store must be asked for its unused packages before leave_store(). Without a catalogue that
// lists its mods, the mods folder is not searched, and just the store's leftovers can be offered.
void SyncJob::offer_stale() {
    StaleFiles stale;
    if (catalogue_names_mods_)
        stale = find_stale(mods_path(), entries_, placed_, cancel_flag());
    stale.folder = mods_path();
    if (store())
        stale.store = store()->unused(QDateTime::currentSecsSinceEpoch());
    // The question's answer works on the store from the window: this job lets go.
    leave_store();
    if (!stale.empty())
        post([stale = std::make_shared<const StaleFiles>(std::move(stale))](UiPort* ui) {
            ui->offer_stale_cleanup(*stale);
        });
}

void SyncJob::cancelled() {
    over_ = true;
    // Failures that came before the cancel are failures, with their reasons.
    QStringList failures;
    for (const Step& step : steps_)
        if (!step.failure.isEmpty())
            failures << QStringLiteral("%1: %2").arg(step.mod.name, step.failure);
    // Covers steps that were started and cancelled as well as those not reached: of 10 steps with
    // 4 installed and 1 failed, 5 are left. If the cancel came during the check, files not yet
    // hashed are among them; before planning, all counts are 0.
    const int left = int(steps_.size()) - succeeded_ - int(failures.size());
    post([done = succeeded_, left, failures](UiPort* ui) {
        ui->set_status(QStringLiteral("⏹ 同步已取消"));
        if (failures.isEmpty())
            ui->show_message(
                MessageKind::Information, QStringLiteral("提示"),
                QStringLiteral("已取消：完成 %1 个，未完成 %2 个。").arg(done).arg(left));
        else
            ui->show_message(MessageKind::Warning, QStringLiteral("警告"),
                             QStringLiteral("已取消：完成 %1 个，失败 %2 个，未完成 %3 个。")
                                 .arg(done)
                                 .arg(failures.size())
                                 .arg(left),
                             failures.join(u'\n'));
    });
    clean_up();
}
