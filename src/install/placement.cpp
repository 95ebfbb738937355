#include "placement.h"

#include "../common/diagnostics.h"
#include "../common/files.h"

#include <QDir>
#include <QFile>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

fs::path to_path(const QString& name) {
    const QString path = long_path(name); // a mods folder deep in a library passes 260 on Windows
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

std::optional<FileStamp> file_stamp(const QString& path) {
    std::error_code error;
    const fs::path file = to_path(path);
    const auto size = fs::file_size(file, error);
    if (error)
        return std::nullopt;
    const auto modified = fs::last_write_time(file, error);
    if (error)
        return std::nullopt;
    return FileStamp{qint64(size), qint64(modified.time_since_epoch().count())};
}

namespace {
// Marks the file as this launcher's, in this shape.
constexpr char FORMAT_KEY[] = "tarrow_placed_packages";
constexpr int FORMAT_VERSION = 1;

QString text_of(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                 : QString();
}
} // namespace

PlacedPackages::PlacedPackages(QString file_path) : path_(std::move(file_path)) {}

void PlacedPackages::load() {
    const std::lock_guard lock(mutex_);
    packages_.clear();
    declined_ = {};
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return;
    try {
        const auto data = nlohmann::json::parse(file.readAll().toStdString());
        if (!data.is_object() || data.value(FORMAT_KEY, 0) != FORMAT_VERSION)
            return;
        for (const auto& entry : data.at("packages")) {
            Package package{text_of(entry, "file"),
                            text_of(entry, "id"),
                            text_of(entry, "version"),
                            {entry.at("size").get<qint64>(), entry.at("modified").get<qint64>()},
                            text_of(entry, "sha256").toLatin1()};
            // A bare name in the mods folder, nothing that could reach outside it.
            const QString& name = package.file_name;
            if (!name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') &&
                !name.contains(u'\\') && !name.contains(u':') && !name.contains(QChar(0)) &&
                package.stamp.size >= 0)
                packages_.insert(package.file_name.toCaseFolded(), std::move(package));
        }
        if (const auto it = data.find("declined"); it != data.end() && it->is_object()) {
            declined_.catalogue = text_of(*it, "catalogue").toLatin1();
            for (const auto& name : it->value("files", nlohmann::json::array()))
                if (name.is_string())
                    declined_.files << QString::fromStdString(name.get<std::string>());
        }
    } catch (const nlohmann::json::exception&) {
        packages_.clear(); // nothing known, rather than a part of it
        declined_ = {};
    }
}

std::optional<PlacedPackages::Package> PlacedPackages::find(const QString& file_name) const {
    const std::lock_guard lock(mutex_);
    const auto it = packages_.constFind(file_name.toCaseFolded());
    return it == packages_.constEnd() ? std::nullopt : std::optional<Package>(*it);
}

std::vector<PlacedPackages::Package> PlacedPackages::all() const {
    const std::lock_guard lock(mutex_);
    std::vector<Package> packages(packages_.begin(), packages_.end());
    std::sort(packages.begin(), packages.end(),
              [](const Package& a, const Package& b) { return a.file_name < b.file_name; });
    return packages;
}

void PlacedPackages::put(const std::vector<Package>& packages) {
    const std::lock_guard lock(mutex_);
    for (const Package& package : packages)
        packages_.insert(package.file_name.toCaseFolded(), package);
    if (const QString error = write_locked(); !error.isEmpty())
        print_diagnostic(QStringLiteral("无法保存已安装文件记录: ") + error);
}

void PlacedPackages::remove(const QStringList& file_names) {
    const std::lock_guard lock(mutex_);
    for (const QString& name : file_names)
        packages_.remove(name.toCaseFolded());
    if (const QString error = write_locked(); !error.isEmpty())
        print_diagnostic(QStringLiteral("无法保存已安装文件记录: ") + error);
}

PlacedPackages::Declined PlacedPackages::declined() const {
    const std::lock_guard lock(mutex_);
    return declined_;
}

void PlacedPackages::decline(const Declined& declined) {
    const std::lock_guard lock(mutex_);
    declined_ = declined;
    if (const QString error = write_locked(); !error.isEmpty())
        print_diagnostic(QStringLiteral("无法保存已安装文件记录: ") + error);
}

QString PlacedPackages::write_locked() const {
    nlohmann::json packages = nlohmann::json::array();
    for (const Package& package : packages_)
        packages.push_back({{"file", package.file_name.toStdString()},
                            {"id", package.mod_id.toStdString()},
                            {"version", package.version.toStdString()},
                            {"size", package.stamp.size},
                            {"modified", package.stamp.modified},
                            {"sha256", package.sha256.toStdString()}});
    nlohmann::json files = nlohmann::json::array();
    for (const QString& name : declined_.files)
        files.push_back(name.toStdString());
    const nlohmann::json data = {
        {FORMAT_KEY, FORMAT_VERSION},
        {"packages", std::move(packages)},
        {"declined",
         {{"catalogue", declined_.catalogue.toStdString()}, {"files", std::move(files)}}}};
    return write_file_atomically(path_, QByteArray::fromStdString(data.dump(1)));
}
