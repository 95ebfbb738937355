/*
 * Carries a launcher update from download to confirmation, one stage starting the next. run() only
 * starts the fetch; its finished signal leads to downloaded(), then install(), and from there a
 * timer calls wait_tick() until the new process confirms, exits or runs out of time. swapped_
 * decides what a failure costs: before the swap fail() only reports, after it fail() also ends the
 * new process and reverts the files. Failures and a cancel leave through end(), which lifts the
 * busy state, while success calls finish() directly.
 */
#include "update_job.h"

#include "../common/files.h"
#include "../common/proxy_login.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTimer>

namespace {
constexpr int WAIT_POLL_MS = 100;
}

LauncherUpdateJob::LauncherUpdateJob(LauncherPackage package, UpdateSettings settings, UiPort* ui,
                                     QObject* ui_context, const CancelSwitch* cancel)
    : Worker(ui, ui_context), package_(std::move(package)), settings_(std::move(settings)),
      cancel_(cancel) {}

void LauncherUpdateJob::run() {
    // The folder is looked at before any byte comes: a player in Program Files is
    // told where to move it, not after the download.
    if (const QString refusal = launcher_update::folder_refusal(settings_.paths.program_dir);
        !refusal.isEmpty())
        return fail(refusal);
    post_status(QStringLiteral("⬇️ 正在下载新版启动器 v%1...").arg(package_.version));
    fetch_ = new PackageFetch({QUrl(package_.url), package_.mirrors, std::nullopt, std::nullopt,
                               package_.size, package_.sha256, QString()},
                              settings_.download_path, settings_,
                              proxy_login::watched_network(this), this, nullptr);
    connect(fetch_, &PackageFetch::progress, this, [this](qint64 received, qint64 total) {
        post([received, total](UiPort* ui) { ui->show_progress(received, total); });
    });
    connect(fetch_, &PackageFetch::retrying, this, [this](int attempt, int attempts, int delay) {
        // The delay comes in milliseconds and is divided as a floating number, so 1500 reads as
        // 1.5 seconds.
        post_status(QStringLiteral("🔁 [启动器 v%1] 下载中断，%2 秒后重试 (%3/%4)...")
                        .arg(package_.version)
                        .arg(delay / 1000.0)
                        .arg(attempt)
                        .arg(attempts));
    });
    connect(fetch_, &PackageFetch::finished, this, &LauncherUpdateJob::downloaded);
    post([](UiPort* ui) {
        ui->set_progress_caption(QStringLiteral("启动器"));
        ui->set_cancellable(true);
    });
    // cancel_ may be null. The signal is connected before the flag is read: the other way round, a
    // request arriving between the two steps would be lost.
    if (cancel_) {
        connect(cancel_, &CancelSwitch::cancelled, fetch_, &PackageFetch::cancel);
        if (cancel_->requested())
            return fetch_->cancel();
    }
    fetch_->start();
}

void LauncherUpdateJob::downloaded(PackageFetch::Outcome outcome, const QString& description) {
    post([](UiPort* ui) {
        ui->set_cancellable(false);
        ui->hide_progress();
    });
    // A cancel goes to end() and not to fail(), so the hash is not written to the failed file and
    // the same release can be offered again. Outcomes other than Done and Cancelled count as
    // failures.
    switch (outcome) {
    case PackageFetch::Outcome::Done:
        return install();
    case PackageFetch::Outcome::Cancelled:
        post_status(QStringLiteral("⏹ 已取消程序更新"));
        return end();
    default:
        return fail(QStringLiteral("下载失败: ") + description);
    }
}

void LauncherUpdateJob::install() {
    post_status(QStringLiteral("📁 正在安装新版启动器 v%1...").arg(package_.version));
    QFile file(settings_.download_path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    const QByteArray zip = file.readAll();
    file.close();
    const launcher_update::Unpacked unpacked =
        launcher_update::unpack(zip, settings_.paths, settings_.owner);
    if (!unpacked.error.isEmpty())
        return fail(unpacked.error);
    if (const QString error =
            launcher_update::swap_in(settings_.paths, unpacked.files, package_.version);
        !error.isEmpty())
        return fail(error);
    // Set only once swap_in() has succeeded, since on an error it has already put the files back
    // itself. From here on every fail() must revert.
    swapped_ = true;
    program_ = std::make_unique<NewProgram>();
    const QString program = QDir(settings_.paths.program_dir).filePath(settings_.paths.program);
    if (const QString error = program_->start(program, {}, settings_.working_dir); !error.isEmpty())
        return fail(QStringLiteral("无法启动新程序: ") + error);
    post_status(QStringLiteral("🔄 正在启动新版启动器 v%1...").arg(package_.version));
    // The clock starts after the new process does, so unpacking and swapping do not use up its
    // time to confirm.
    waited_.start();
    wait_ = new QTimer(this);
    connect(wait_, &QTimer::timeout, this, &LauncherUpdateJob::wait_tick);
    wait_->start(WAIT_POLL_MS);
}

void LauncherUpdateJob::wait_tick() {
    // The journal is the channel between the two processes: the new one writes Confirmed there. It
    // is read before running() is asked, so a program that confirmed and then exited between two
    // ticks still counts as a success.
    const auto journal = launcher_update::read_journal(settings_.paths.journal);
    if (journal && journal->step == launcher_update::Step::Confirmed) {
        wait_->stop();
        // end() is not reached on this path, so the zip is removed here.
        QFile::remove(settings_.download_path);
        // The new program works: this one steps aside, still busy, so that nothing
        // else starts in it meanwhile.
        post([version = package_.version](UiPort* ui) { ui->launcher_replaced(version); });
        return finish();
    }
    if (!program_->running())
        return fail(QStringLiteral("新程序启动后退出 (the new program exited)"));
    if (waited_.elapsed() >= settings_.confirm_ms)
        return fail(QStringLiteral("新程序 %1 秒内未确认启动 (no confirmation in time)")
                        .arg(settings_.confirm_ms / 1000));
}

void LauncherUpdateJob::fail(const QString& reason) {
    if (wait_)
        wait_->stop();
    QString told = reason;
    // The new process is ended before revert(), which has to rename the files it runs from. The
    // exchange clears the flag, so the revert cannot run twice for one swap.
    if (std::exchange(swapped_, false)) {
        if (program_)
            program_->end();
        if (const QString unrestored = launcher_update::revert(settings_.paths);
            !unrestored.isEmpty())
            told += u'\n' + unrestored;
    }
    // Not asked again for these bytes: each try would fetch and fail the same way.
    write_file_atomically(
        QDir(settings_.working_dir).filePath(QLatin1String(launcher_update::FAILED_FILE)),
        package_.sha256 + '\n');
    post([advice = launcher_update::failure_advice(package_.version), told](UiPort* ui) {
        ui->set_status(advice.section(u'\n', 0, 0));
        ui->show_message(MessageKind::Error, QStringLiteral("程序更新"), advice, told);
    });
    end();
}

void LauncherUpdateJob::end() {
    QFile::remove(settings_.download_path);
    post([](UiPort* ui) { ui->set_busy_state(false); });
    finish();
}
