#pragma once

#include <QString>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

// The installed version and name of each mod, mirrored in a JSON file. Shared by
// the UI thread, the install worker and catalogue checks: one lock guards the map
// and is held for each whole operation, file access included.
class ModRecords {
public:
    explicit ModRecords(QString file_path);

    // Replaces the map with the file's object; a missing or unreadable file, or one
    // that is not a UTF-8 JSON object, gives an empty map.
    void load();
    struct Record {
        QString mod_id, version, name;
    };
    // Sets the records and rewrites the file once; a write failure is reported on stdout.
    void save(const std::vector<Record>& records);
    // Sets the records in memory only, for a later flush(): many records a file.
    // Any write (a flush, a save, a removal) then writes them too.
    void set(const std::vector<Record>& records);
    void flush();
    void save(const QString& mod_id, const QString& version, const QString& name) {
        save({{mod_id, version, name}});
    }
    // Drops the record and rewrites the file; does nothing when there is none.
    void remove(const QString& mod_id);
    // The record's "version", or "未安装" when there is none (or it is not a string).
    QString installed_version(const QString& mod_id) const;

    nlohmann::ordered_json snapshot() const;

private:
    // Returns an error description, empty on success.
    QString write_locked() const;

    QString path_;
    mutable std::mutex mutex_;
    // Members of other shapes than {"version", "name"} are kept as read, so a
    // rewrite never drops what a person put there; lookups treat them as absent.
    nlohmann::ordered_json data_ = nlohmann::ordered_json::object();
    // The readable versions by id: an ordered object looks members up one by one,
    // which a catalogue of thousands of mods would pay for on every check.
    std::unordered_map<std::string, QString> versions_;
    std::unordered_map<std::string, size_t> positions_; // of every member, by id
    bool dirty_ = false;                                // set() since the last write
    void index_locked();
    void set_locked(const std::vector<Record>& records);
    void flush_locked();
};

// Serialised records: 4-space indent, non-ASCII as itself, the platform's line ends.
QByteArray records_file_bytes(const nlohmann::ordered_json& data);
