#include "catalogue_check.h"

#include "../common/diagnostics.h"
#include "../common/http.h"
#include "catalogue.h"

#include <QNetworkAccessManager>

namespace {
// A 10,000-mod catalogue is about 3 MB: far more than this is not a catalogue,
// and a server streaming without end must not hold the check or fill memory.
constexpr qint64 max_catalogue_bytes = 32 << 20;
} // namespace

CatalogueCheck::CatalogueCheck(CheckSettings settings, const ModRecords& records, UiPort* ui,
                               QObject* ui_context)
    : Worker(ui, ui_context), settings_(std::move(settings)), records_(records) {}

void CatalogueCheck::report_unreadable(const QString& error) {
    print_diagnostic(QStringLiteral("云端配置解析失败: ") + error);
    post_status(QStringLiteral("❌ 服务器配置解析失败。"));
}

void CatalogueCheck::run() {
    post_status(QStringLiteral("🌐 正在检查服务器配置..."));
    if (!http::is_web_url(settings_.catalogue_url)) {
        post_status(QStringLiteral("❌ 无法连接到服务器，MOD信息获取失败。"));
        conclude();
        return;
    }
    auto* network = new QNetworkAccessManager(this);
    QNetworkReply* reply =
        network->get(http::get_request(settings_.catalogue_url, settings_.timeout_ms));
    reply->setReadBufferSize(1 << 20); // else Qt reads ahead without bound
    http::watch(reply);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { take(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        take(reply);
        if (too_large_)
            report_unreadable(
                QStringLiteral("文档过大：超过 %1 MiB").arg(max_catalogue_bytes >> 20));
        else
            switch (http::failure(reply)) {
            case http::Failure::Unreachable:
                post_status(QStringLiteral("❌ 无法连接到服务器，MOD信息获取失败。"));
                break;
            case http::Failure::Broken:
                report_unreadable(http::reason(reply));
                break;
            case http::Failure::None:
                evaluate(std::exchange(body_, QByteArray()));
                break;
            }
        reply->deleteLater();
        conclude();
    });
}

void CatalogueCheck::take(QNetworkReply* reply) {
    if (too_large_ || !reply->isOpen())
        return;
    // Counted decoded, so the cap holds for an inflated body too.
    if (body_.size() + reply->bytesAvailable() > max_catalogue_bytes) {
        too_large_ = true;
        body_ = QByteArray();
        reply->abort();
        return;
    }
    body_ += reply->readAll();
}

void CatalogueCheck::evaluate(const QByteArray& body) {
    auto outcome = std::make_shared<const CatalogueOutcome>(
        evaluate_catalogue(body, records_, settings_.fallback_mods, settings_.local_version));
    if (!outcome->error.isEmpty()) {
        report_unreadable(outcome->error);
        return;
    }
    post([outcome](UiPort* ui) { ui->apply_catalogue(outcome); });
    post_status(outcome->needs_update ? QStringLiteral("🔔 发现一个或多个 MOD 需要更新/安装。")
                                      : QStringLiteral("🟢 所有 MOD 已是最新版本。"));
    if (!outcome->launcher_error.isEmpty())
        report_unreadable(outcome->launcher_error);
    else if (outcome->newer_launcher)
        post([latest = *outcome->newer_launcher, url = outcome->launcher_update_url](UiPort* ui) {
            ui->_show_update_dialog(latest, url);
        });
}

void CatalogueCheck::conclude() {
    post([](UiPort* ui) { ui->update_ui_state(); });
    finish();
}
