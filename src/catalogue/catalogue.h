#pragma once

#include <QHash>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

class ModRecords;

// What a catalogue check knows of one mod.
struct StatusEntry {
    std::optional<QString> id;
    QString name;
    QString cloud_version;
    QString local_version;
    std::optional<QString> url;
    QString status;
    // What the publisher says the package is, when it says so: checked on download.
    std::optional<QByteArray> sha256; // lower-case hex
    std::optional<qint64> size;
    // The address of the package's chunk index, for an update that fetches only
    // the chunks that changed.
    std::optional<QString> chunks;
    // Its second level, each chunk cut finer: an update that lacks a chunk fetches
    // only the fine chunks it lacks. The head's bytes are fetched with the index.
    struct FineChunks {
        QString url;
        qint64 head = 0;
    };
    std::optional<FineChunks> fine_chunks;
    // Other addresses of the very same package, tried in this order after `url`.
    std::vector<QString> mirrors = {};
    // The package's torrent, for a whole package fetched from other players too: the
    // info-hash vouches for the torrent, as the catalogue's signature vouches for it.
    struct Swarm {
        QString torrent;
        QByteArray info_hash; // 40 lower-case hex digits
    };
    std::optional<Swarm> swarm = {};
    // A "size" that no package can have (negative, fractional, beyond 2^53): the
    // entry is not fetched.
    std::optional<QString> bad_size = {};
};

// Status entries by mod id, in the order their ids first appeared. Entries
// without an id share one place.
class StatusTable {
public:
    void put(StatusEntry entry);
    const StatusEntry* find(const QString& id) const;
    const std::vector<StatusEntry>& entries() const { return entries_; }

private:
    std::vector<StatusEntry> entries_;
    QHash<QString, size_t> index_;
    std::optional<size_t> anonymous_;
};

// The zip of a newer launcher, as the catalogue names it: whole only with its
// size and SHA-256, which make it authentic under a signed catalogue.
struct LauncherPackage {
    QString version;
    QString url;
    qint64 size = 0;
    QByteArray sha256; // lower-case hex
    std::vector<QString> mirrors = {};
};

struct CatalogueOutcome {
    // Set when the document cannot be used; nothing else is then.
    QString error;
    nlohmann::ordered_json document;
    StatusTable table;
    // The document has its own "mods", not the built-in fallback.
    bool lists_mods = false;
    bool needs_update = false;
    // The launcher version is read after the table stands: its own failure.
    QString launcher_error;
    std::optional<QString> newer_launcher;
    std::optional<QString> launcher_update_url;
    std::optional<LauncherPackage> launcher_package;
    // The document's validators from its host (ETag, Last-Modified), where it gave them.
    QByteArray etag, last_modified;
};

// The fallback catalogue used when a document has no "mods".
nlohmann::ordered_json built_in_mods(const QString& package_url);

// The entry's installed version and status as the records say.
void follow_records(StatusEntry& entry, const ModRecords& records);
// Whether any row is other than "最新": an update or a repair to offer.
bool any_out_of_line(const StatusTable& table);

// Decodes, parses and evaluates a catalogue document against the records.
CatalogueOutcome evaluate_catalogue(const QByteArray& body, const ModRecords& records,
                                    const nlohmann::ordered_json& fallback_mods,
                                    const QString& local_version);
