#include "mod_records.h"

#include "../common/diagnostics.h"
#include "../common/files.h"
#include "json_text.h"

#include <QFile>

using nlohmann::ordered_json;

ModRecords::ModRecords(QString file_path) : path_(std::move(file_path)) {}

void ModRecords::load() {
    std::lock_guard lock(mutex_);
    data_ = ordered_json::object();
    dirty_ = false;
    if (QFile file(path_); file.open(QIODevice::ReadOnly)) {
        auto parsed = parse_json_document(file.readAll());
        if (parsed && parsed->is_object())
            data_ = std::move(*parsed);
    }
    // Always, so that what the file no longer holds is forgotten.
    index_locked();
}

void ModRecords::index_locked() {
    versions_.clear();
    positions_.clear();
    size_t position = 0;
    for (const auto& [id, record] : data_.items()) {
        positions_[id] = position++;
        if (!record.is_object())
            continue;
        const auto version = record.find("version");
        if (version != record.end() && version->is_string())
            versions_[id] = QString::fromStdString(version->get<std::string>());
    }
}

void ModRecords::save(const std::vector<Record>& records) {
    std::lock_guard lock(mutex_);
    set_locked(records);
    flush_locked();
}

void ModRecords::set(const std::vector<Record>& records) {
    std::lock_guard lock(mutex_);
    set_locked(records);
    dirty_ = true;
}

void ModRecords::flush() {
    std::lock_guard lock(mutex_);
    if (dirty_)
        flush_locked();
}

void ModRecords::set_locked(const std::vector<Record>& records) {
    // An ordered object finds a member by looking at each in turn: the index finds
    // it at once, so that recording thousands of mods costs what they are.
    auto& members =
        static_cast<ordered_json::object_t::Container&>(*data_.get_ptr<ordered_json::object_t*>());
    for (const Record& record : records) {
        std::string id = record.mod_id.toStdString();
        ordered_json value = {{"version", record.version.toStdString()},
                              {"name", record.name.toStdString()}};
        versions_[id] = record.version;
        if (const auto it = positions_.find(id); it != positions_.end()) {
            members[it->second].second = std::move(value);
        } else {
            positions_.emplace(id, members.size());
            members.emplace_back(std::move(id), std::move(value));
        }
    }
}

void ModRecords::flush_locked() {
    dirty_ = false;
    if (const QString error = write_locked(); !error.isEmpty())
        print_diagnostic(QStringLiteral("保存MOD版本和名称失败: ") + error);
}

void ModRecords::remove(const QString& mod_id) {
    std::lock_guard lock(mutex_);
    const std::string id = mod_id.toStdString();
    if (data_.erase(id) == 0)
        return;
    index_locked(); // the members after it moved up
    dirty_ = false;
    if (const QString error = write_locked(); !error.isEmpty())
        print_diagnostic(QStringLiteral("移除MOD版本记录失败: ") + error);
}

QString ModRecords::installed_version(const QString& mod_id) const {
    std::lock_guard lock(mutex_);
    const auto it = versions_.find(mod_id.toStdString());
    return it == versions_.end() ? QStringLiteral("未安装") : it->second;
}

ordered_json ModRecords::snapshot() const {
    std::lock_guard lock(mutex_);
    return data_;
}

QString ModRecords::write_locked() const {
    QByteArray bytes;
    try {
        bytes = records_file_bytes(data_);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    // A crash or a full disk mid-write must not leave a truncated file, which
    // would read back as no mods installed at all.
    return write_file_atomically(path_, bytes);
}

QByteArray records_file_bytes(const ordered_json& data) {
    QByteArray bytes = QByteArray::fromStdString(data.dump(4));
#ifdef Q_OS_WIN
    // JSON strings escape their line breaks, so every raw LF is a line end.
    bytes.replace("\n", "\r\n");
#endif
    return bytes;
}
