#include "install_job.h"

#include "../catalogue/mod_records.h"
#include "../catalogue/version_key.h"
#include "../common/files.h"
#include "../common/http.h"
#include "mod_file_name.h"

#include <QDir>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

fs::path to_path(const QString& path) {
    return fs::path(reinterpret_cast<const char16_t*>(path.utf16()),
                    reinterpret_cast<const char16_t*>(path.utf16() + path.size()));
}

QString describe(const std::error_code& error) {
    return QString::fromLocal8Bit(error.message());
}
} // namespace

QString place_file(const QString& source, const QString& destination) {
    const fs::path from = to_path(source);
    const fs::path to = to_path(destination);
    const QString staged_path = destination + QLatin1String(STAGED_SUFFIX);
    const fs::path staged = to_path(staged_path);
    std::error_code error;
    fs::rename(from, staged, error);
    if (error) {
        // Another volume: copy, keeping the modification time.
        error.clear();
        fs::copy_file(from, staged, fs::copy_options::overwrite_existing, error);
        const auto modified = error ? fs::file_time_type() : fs::last_write_time(from, error);
        if (!error)
            fs::last_write_time(staged, modified, error);
    }
    QString failure = error ? describe(error) : QString();
    if (failure.isEmpty())
        failure = sync_to_disk(staged_path);
    if (failure.isEmpty()) {
        fs::rename(staged, to, error);
        if (error)
            failure = describe(error);
    }
    if (!failure.isEmpty()) {
        std::error_code ignored;
        fs::remove(staged, ignored);
    }
    return failure;
}

void remove_staged_files(const QString& folder) {
    const QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral("*") + QLatin1String(STAGED_SUFFIX)},
                                             QDir::Files | QDir::Hidden | QDir::System))
        if (name.endsWith(QLatin1String(STAGED_SUFFIX))) // the filter ignores case on Windows
            QFile::remove(dir.filePath(name));
}

InstallJob::InstallJob(StatusEntry mod, QString mods_path, ModRecords& records,
                       InstallSettings settings, UiPort* ui, QObject* ui_context,
                       const CancelSwitch* cancel)
    : Worker(ui, ui_context), mod_(std::move(mod)), mods_path_(std::move(mods_path)),
      records_(records), settings_(std::move(settings)), cancel_(cancel) {}

QString InstallJob::download_text() const {
    return QStringLiteral("⬇️ 正在下载: %1 (%2) ...").arg(mod_.name, file_name_);
}

QString InstallJob::temp_file_path() const {
    return QDir(settings_.temp_dir).filePath(QStringLiteral("temp_file_for_copy.pak"));
}

void InstallJob::post_status(const QString& text) {
    post([text](UiPort* ui) { ui->set_status(text); });
}

void InstallJob::run() {
    const QString& name = mod_.name;
    if (!mod_.url || mod_.url->isEmpty()) {
        post([name](UiPort* ui) {
            ui->show_message(MessageKind::Error, QStringLiteral("错误"),
                             QStringLiteral("MOD [%1] 缺少下载链接。").arg(name));
            ui->set_busy_state(false);
        });
        finish();
        return;
    }
    // Unlike the list's status, "not installed" comes first: such a mod is always fetched.
    if (mod_.local_version == u"未安装") {
        post_status(QStringLiteral("📦 正在执行 [%1] 全新安装...").arg(name));
    } else if (version_greater(version_key(mod_.cloud_version), version_key(mod_.local_version))) {
        post_status(QStringLiteral("🔔 正在下载 [%1] 更新版本...").arg(name));
    } else {
        post([name, version = mod_.cloud_version](UiPort* ui) {
            ui->set_status(QStringLiteral("🟢 [%1] 已是最新版本。").arg(name));
            ui->show_message(
                MessageKind::Information, QStringLiteral("提示"),
                QStringLiteral("[%1] (v%2) 已是最新版本，无需下载。").arg(name, version));
            ui->set_busy_state(false);
        });
        finish();
        return;
    }

    const ModFileName file =
        mod_file_name(mod_.url, mod_.id.value_or(QString()), mod_.cloud_version);
    if (!file.error.isEmpty())
        return fail({false, file.error});
    file_name_ = file.name;
    const QUrl url(*mod_.url);
    if (!http::is_web_url(url))
        return fail({false, QStringLiteral("不支持的下载地址: %1").arg(*mod_.url)});
    if (!QDir().mkpath(settings_.temp_dir))
        return fail({false, QStringLiteral("无法创建文件夹: %1").arg(settings_.temp_dir)});
    post_status(download_text());
    download();
}

void InstallJob::download() {
    DownloadOptions options;
    options.stall_timeout_ms = settings_.stall_timeout_ms;
    options.slow_bytes = settings_.slow_bytes;
    options.slow_window_ms = settings_.slow_window_ms;
    options.retry_delays_ms = settings_.retry_delays_ms;
    options.sha256 = mod_.sha256;
    options.size = mod_.size;
    download_ = new PackageDownload(QUrl(*mod_.url), temp_file_path(), std::move(options), this);
    connect(download_, &PackageDownload::progress, this, [this](qint64 received, qint64 total) {
        post([received, total](UiPort* ui) { ui->show_progress(received, total); });
    });
    connect(download_, &PackageDownload::retrying, this,
            [this](int attempt, int attempts, int delay) {
                post_status(QStringLiteral("🔁 [%1] 下载中断，%2 秒后重试 (%3/%4)...")
                                .arg(mod_.name)
                                .arg(delay / 1000.0)
                                .arg(attempt)
                                .arg(attempts));
            });
    connect(download_, &PackageDownload::resumed, this, [this] { post_status(download_text()); });
    connect(download_, &PackageDownload::finished, this, &InstallJob::downloaded);
    if (cancel_)
        connect(cancel_, &CancelSwitch::cancelled, download_, &PackageDownload::cancel);
    post([](UiPort* ui) { ui->set_cancellable(true); });
    download_->start();
}

void InstallJob::downloaded(PackageDownload::Outcome outcome, const QString& description) {
    // From here on nothing is stopped: a whole package is placed and recorded.
    if (cancel_)
        disconnect(cancel_, nullptr, download_, nullptr);
    post([](UiPort* ui) { ui->set_cancellable(false); });
    switch (outcome) {
    case PackageDownload::Outcome::Done:
        return install();
    case PackageDownload::Outcome::NetworkFailure:
        return fail({true, description});
    case PackageDownload::Outcome::FileFailure:
        return fail({false, description});
    case PackageDownload::Outcome::Corrupt:
        return fail({false, QStringLiteral("MOD [%1] 下载的文件已损坏或不完整（%2），未安装。")
                                .arg(mod_.name, description)});
    case PackageDownload::Outcome::Cancelled:
        return cancelled();
    }
}

void InstallJob::cancelled() {
    post([name = mod_.name](UiPort* ui) {
        ui->hide_progress();
        ui->set_status(QStringLiteral("⏹ [%1] 已取消下载").arg(name));
    });
    clean_up();
}

void InstallJob::install() {
    post([](UiPort* ui) { ui->hide_progress(); });
    post_status(QStringLiteral("📁 正在安装 [%1]...").arg(mod_.name));
    if (!QDir().mkpath(mods_path_))
        return fail({false, QStringLiteral("无法创建文件夹: %1").arg(mods_path_)});
    // A crash during an earlier copy across volumes may have left a staged file.
    remove_staged_files(mods_path_);
    const QString destination = QDir(mods_path_).filePath(file_name_);
    if (const QString error = place_file(temp_file_path(), destination); !error.isEmpty())
        return fail({false, error});
    records_.save(mod_.id.value_or(QString()), mod_.cloud_version, mod_.name);
    post([name = mod_.name, version = mod_.cloud_version](UiPort* ui) {
        ui->set_status(QStringLiteral("✅ [%1] 安装/更新完成！").arg(name));
        ui->show_message(
            MessageKind::Information, QStringLiteral("成功"),
            QStringLiteral("MOD安装/更新完成！\n名称: %1\n版本: v%2").arg(name, version));
    });
    clean_up();
}

void InstallJob::fail(const Failure& failure) {
    const QString& name = mod_.name;
    post([name, failure](UiPort* ui) {
        ui->hide_progress();
        if (failure.network) {
            ui->set_status(QStringLiteral("❌ [%1] 安装失败: 网络错误").arg(name));
            ui->show_message(MessageKind::Error, QStringLiteral("错误"),
                             QStringLiteral("下载失败，请检查URL或网络连接: %1").arg(failure.text));
        } else {
            ui->set_status(QStringLiteral("❌ [%1] 安装失败").arg(name));
            ui->show_message(MessageKind::Error, QStringLiteral("错误"),
                             QStringLiteral("安装失败: %1").arg(failure.text));
        }
    });
    clean_up();
}

void InstallJob::clean_up() {
    // The folder goes only with a file that was there: a job that got no answer
    // leaves the empty folder, as it always has.
    QFile::remove(temp_file_path());
    if (download_ && download_->file_created())
        QDir().rmdir(settings_.temp_dir); // only when empty
    post([](UiPort* ui) {
        ui->set_busy_state(false);
        ui->check_cloud_config_async();
    });
    finish();
}
