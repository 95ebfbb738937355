#include "install_job.h"

#include "../catalogue/mod_records.h"
#include "../catalogue/version_key.h"
#include "../common/http.h"
#include "mod_file_name.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <filesystem>

namespace fs = std::filesystem;

namespace {
constexpr qint64 read_buffer_bytes = 1 << 20;
constexpr qint64 progress_interval_ms = 200;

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
    fs::path staged = to;
    staged += ".tarrow-part";
    std::error_code error;
    fs::rename(from, staged, error);
    if (error) {
        // Another volume: copy, keeping the modification time.
        error.clear();
        fs::copy_file(from, staged, fs::copy_options::overwrite_existing, error);
        if (!error)
            fs::last_write_time(staged, fs::last_write_time(from, error), error);
    }
    if (!error)
        fs::rename(staged, to, error);
    if (error) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        return describe(error);
    }
    return {};
}

InstallJob::InstallJob(StatusEntry mod, QString mods_path, ModRecords& records,
                       InstallSettings settings, UiPort* ui, QObject* ui_context)
    : Worker(ui, ui_context), mod_(std::move(mod)), mods_path_(std::move(mods_path)),
      records_(records), settings_(std::move(settings)) {}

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
            ui->show_message(MessageKind::Information, QStringLiteral("提示"),
                             QStringLiteral("[%1] (v%2) 已是最新版本，无需下载。").arg(name, version));
            ui->set_busy_state(false);
        });
        finish();
        return;
    }

    const ModFileName file = mod_file_name(mod_.url, mod_.id.value_or(QString()), mod_.cloud_version);
    if (!file.error.isEmpty())
        return fail({false, file.error});
    file_name_ = file.name;
    const QUrl url(*mod_.url);
    if (!http::is_web_url(url))
        return fail({false, QStringLiteral("不支持的下载地址: %1").arg(*mod_.url)});
    if (!QDir().mkpath(settings_.temp_dir))
        return fail({false, QStringLiteral("无法创建文件夹: %1").arg(settings_.temp_dir)});
    post_status(QStringLiteral("⬇️ 正在下载: %1 (%2) ...").arg(name, file_name_));
    download();
}

void InstallJob::download() {
    temp_file_.setFileName(temp_file_path());
    auto* network = new QNetworkAccessManager(this);
    QNetworkRequest request = http::get_request(QUrl(*mod_.url), settings_.stall_timeout_ms);
    // Packages are stored byte for byte, and the announced length must stay checkable.
    request.setRawHeader("Accept-Encoding", "identity");
    reply_ = network->get(request);
    reply_->setReadBufferSize(read_buffer_bytes);
    http::watch(reply_);
    connect(reply_, &QNetworkReply::readyRead, this, &InstallJob::on_data);
    connect(reply_, &QNetworkReply::finished, this, &InstallJob::on_finished);
}

// The temporary file is created when a good answer starts to arrive.
bool InstallJob::open_temp_file() {
    if (temp_file_.isOpen())
        return true;
    if (temp_file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        temp_created_ = true;
        return true;
    }
    write_error_ = temp_file_.errorString();
    return false;
}

void InstallJob::on_data() {
    const QByteArray chunk = reply_->readAll();
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!write_error_.isEmpty() || chunk.isEmpty() || !status.isValid() || status.toInt() >= 400)
        return;
    if (!open_temp_file() || temp_file_.write(chunk) != chunk.size()) {
        if (write_error_.isEmpty())
            write_error_ = temp_file_.errorString();
        write_error_ = temp_file_.errorString();
        reply_->abort();
        return;
    }
    received_ += chunk.size();
    if (!since_progress_.isValid() || since_progress_.elapsed() >= progress_interval_ms) {
        since_progress_.restart();
        post([received = received_, total = reply_->header(QNetworkRequest::ContentLengthHeader)
                                                .toLongLong()](UiPort* ui) {
            ui->show_progress(received, total > 0 ? total : -1);
        });
    }
}

void InstallJob::on_finished() {
    on_data();
    reply_->deleteLater();
    if (!write_error_.isEmpty())
        return fail({false, write_error_});
    if (http::failure(reply_) != http::Failure::None)
        return fail({true, http::reason(reply_)});
    const QVariant announced = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && announced.toLongLong() != received_)
        return fail({true, QStringLiteral("传输不完整：收到 %1 字节，应为 %2 字节")
                               .arg(received_)
                               .arg(announced.toLongLong())});
    if (!open_temp_file())
        return fail({false, write_error_});
    if (!temp_file_.flush())
        return fail({false, temp_file_.errorString()});
    temp_file_.close();
    install();
}

void InstallJob::install() {
    post([](UiPort* ui) { ui->hide_progress(); });
    post_status(QStringLiteral("📁 正在安装 [%1]...").arg(mod_.name));
    if (!QDir().mkpath(mods_path_))
        return fail({false, QStringLiteral("无法创建文件夹: %1").arg(mods_path_)});
    const QString destination = QDir(mods_path_).filePath(file_name_);
    if (const QString error = place_file(temp_file_.fileName(), destination); !error.isEmpty())
        return fail({false, error});
    records_.save(mod_.id.value_or(QString()), mod_.cloud_version, mod_.name);
    post([name = mod_.name, version = mod_.cloud_version](UiPort* ui) {
        ui->set_status(QStringLiteral("✅ [%1] 安装/更新完成！").arg(name));
        ui->show_message(MessageKind::Information, QStringLiteral("成功"),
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
    temp_file_.close();
    // The folder goes only with a file that was there: a job that got no answer
    // leaves the empty folder, as it always has.
    QFile::remove(temp_file_path());
    if (temp_created_)
        QDir().rmdir(settings_.temp_dir); // only when empty
    post([](UiPort* ui) {
        ui->set_busy_state(false);
        ui->check_cloud_config_async();
    });
    finish();
}
