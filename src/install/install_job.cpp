#include "install_job.h"

#include "../catalogue/mod_records.h"
#include "../catalogue/version_key.h"
#include "../common/files.h"
#include "../common/http.h"
#include "mod_file_name.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <filesystem>
#include <utility>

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
    if (failure.isEmpty())
        failure = replace_file(staged_path, destination);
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

std::vector<QString> same_file_owners(const std::vector<StatusEntry>& entries) {
    std::vector<QString> owners(entries.size());
    QHash<QString, QString> taken; // case-folded file name -> the entry's name
    for (size_t i = 0; i < entries.size(); ++i) {
        const StatusEntry& mod = entries[i];
        const ModFileName file =
            mod_file_name(mod.url, mod.id.value_or(QString()), mod.cloud_version);
        if (!file.error.isEmpty() || !mod.url || !http::is_web_url(QUrl(*mod.url)))
            continue; // never fetched, so it takes no name
        const QString key = file.name.toCaseFolded();
        if (const auto it = taken.constFind(key); it != taken.constEnd())
            owners[i] = *it;
        else
            taken.insert(key, mod.name);
    }
    return owners;
}

std::optional<PackageJob::Failure> PackageJob::unfetchable(const StatusEntry& mod,
                                                           const ModFileName& file,
                                                           const QString& same_file_as) {
    if (!file.error.isEmpty())
        return Failure{false, file.error};
    if (!http::is_web_url(QUrl(*mod.url)))
        return Failure{false, QStringLiteral("不支持的下载地址: %1").arg(*mod.url)};
    if (!same_file_as.isEmpty())
        return Failure{false, QStringLiteral("与 [%1] 的文件名相同").arg(same_file_as)};
    return std::nullopt;
}

PackageJob::PackageJob(QString mods_path, ModRecords& records, InstallSettings settings, UiPort* ui,
                       QObject* ui_context, const CancelSwitch* cancel)
    : Worker(ui, ui_context), mods_path_(std::move(mods_path)), records_(records),
      settings_(std::move(settings)), cancel_(cancel) {}

QString PackageJob::Failure::message() const {
    return network ? QStringLiteral("下载失败，请检查URL或网络连接: %1").arg(text)
                   : QStringLiteral("安装失败: %1").arg(text);
}

QString PackageJob::download_text() const {
    return QStringLiteral("⬇️ 正在下载: %1 (%2) ...").arg(mod_.name, file_name_);
}

QString PackageJob::temp_file_path() const {
    return QDir(settings_.temp_dir).filePath(QStringLiteral("temp_file_for_copy.pak"));
}

void PackageJob::fetch(const StatusEntry& mod, const QString& file_name) {
    mod_ = mod;
    file_name_ = file_name;
    if (!QDir().mkpath(settings_.temp_dir))
        return end_package(mod_, Ending::Failed,
                           {false, QStringLiteral("无法创建文件夹: %1").arg(settings_.temp_dir)});
    post_status(download_text());

    DownloadOptions options{settings_, mod_.sha256, mod_.size};
    if (download_)
        download_->deleteLater();
    if (!network_)
        network_ = new QNetworkAccessManager(this);
    download_ =
        new PackageDownload(QUrl(*mod_.url), temp_file_path(), std::move(options), network_, this);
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
    connect(download_, &PackageDownload::finished, this, &PackageJob::downloaded);
    if (cancel_)
        connect(cancel_, &CancelSwitch::cancelled, download_, &PackageDownload::cancel);
    post([](UiPort* ui) { ui->set_cancellable(true); });
    // A cancel that came before the connection was made would be lost.
    if (cancel_requested())
        download_->cancel();
    else
        download_->start();
}

void PackageJob::downloaded(PackageDownload::Outcome outcome, const QString& description) {
    // From here on nothing is stopped: a whole package is placed and recorded.
    if (cancel_)
        disconnect(cancel_, nullptr, download_, nullptr);
    file_created_ = file_created_ || download_->file_created();
    post([](UiPort* ui) { ui->set_cancellable(false); });
    switch (outcome) {
    case PackageDownload::Outcome::Done:
        return install();
    case PackageDownload::Outcome::NetworkFailure:
        return end_package(mod_, Ending::Failed, {true, description});
    case PackageDownload::Outcome::FileFailure:
        return end_package(mod_, Ending::Failed, {false, description});
    case PackageDownload::Outcome::Corrupt:
        return end_package(
            mod_, Ending::Failed,
            {false, QStringLiteral("MOD [%1] 下载的文件已损坏或不完整（%2），未安装。")
                        .arg(mod_.name, description)});
    case PackageDownload::Outcome::Cancelled:
        return end_package(mod_, Ending::Cancelled, {});
    }
}

void PackageJob::install() {
    post([](UiPort* ui) { ui->hide_progress(); });
    post_status(QStringLiteral("📁 正在安装 [%1]...").arg(mod_.name));
    if (!QDir().mkpath(mods_path_))
        return end_package(mod_, Ending::Failed,
                           {false, QStringLiteral("无法创建文件夹: %1").arg(mods_path_)});
    // A crash during an earlier copy across volumes may have left a staged file;
    // once a job is enough.
    if (!std::exchange(swept_, true))
        remove_staged_files(mods_path_);
    const QString destination = QDir(mods_path_).filePath(file_name_);
    if (const QString error = place_file(temp_file_path(), destination); !error.isEmpty())
        return end_package(mod_, Ending::Failed, {false, error});
    records_.save(mod_.id.value_or(QString()), mod_.cloud_version, mod_.name);
    end_package(mod_, Ending::Installed, {});
}

void PackageJob::end_package(const StatusEntry& mod, Ending ending, const Failure& failure) {
    QFile::remove(temp_file_path()); // the next download makes its own
    post([ending, failure, name = mod.name](UiPort* ui) {
        ui->hide_progress();
        if (ending == Ending::Installed)
            ui->set_status(QStringLiteral("✅ [%1] 安装/更新完成！").arg(name));
        else if (ending == Ending::Failed)
            ui->set_status(failure.network ? QStringLiteral("❌ [%1] 安装失败: 网络错误").arg(name)
                                           : QStringLiteral("❌ [%1] 安装失败").arg(name));
    });
    package_ended(mod, ending, failure);
}

void PackageJob::clean_up() {
    // The folder goes only with a file that was there: a job that got no answer
    // leaves the empty folder, as it always has.
    QFile::remove(temp_file_path());
    if (file_created_)
        QDir().rmdir(settings_.temp_dir); // only when empty
    post([](UiPort* ui) {
        ui->set_busy_state(false);
        ui->check_cloud_config_async();
    });
    finish();
}

InstallJob::InstallJob(StatusEntry mod, QString same_file_as, QString mods_path,
                       ModRecords& records, InstallSettings settings, UiPort* ui,
                       QObject* ui_context, const CancelSwitch* cancel)
    : PackageJob(std::move(mods_path), records, std::move(settings), ui, ui_context, cancel),
      entry_(std::move(mod)), same_file_as_(std::move(same_file_as)) {}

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
    post_status(install_text(kind, name));

    const ModFileName file =
        mod_file_name(entry_.url, entry_.id.value_or(QString()), entry_.cloud_version);
    if (const auto failure = unfetchable(entry_, file, same_file_as_))
        return end_package(entry_, Ending::Failed, *failure);
    fetch(entry_, file.name);
}

void InstallJob::package_ended(const StatusEntry& mod, Ending ending, const Failure& failure) {
    post([ending, failure, name = mod.name, version = mod.cloud_version](UiPort* ui) {
        switch (ending) {
        case Ending::Installed:
            ui->show_message(
                MessageKind::Information, QStringLiteral("成功"),
                QStringLiteral("MOD安装/更新完成！\n名称: %1\n版本: v%2").arg(name, version));
            break;
        case Ending::Failed:
            ui->show_message(MessageKind::Error, QStringLiteral("错误"), failure.message());
            break;
        case Ending::Cancelled:
            ui->set_status(QStringLiteral("⏹ [%1] 已取消下载").arg(name));
            break;
        }
    });
    clean_up();
}
