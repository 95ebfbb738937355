// Records files: load whatever bytes; what loads from a valid file survives
// a save and a second load unchanged.
#include "catalogue/json_text.h"
#include "catalogue/mod_records.h"

#include <QDir>
#include <QFile>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static paths are shared by all runs in this process, so each run overwrites the files
    // the last one left.
    static const QString path =
        QDir::temp().filePath(QStringLiteral("tarrow-fuzz-mod_version.json"));
    static const QString again = QDir::temp().filePath(QStringLiteral("tarrow-fuzz-again.json"));
    // The same bytes go to the file and to parse_json_document() below, so that the two readings
    // can be compared.
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    {
        // The inner scope closes the file, which flushes it, before load() opens it by the same
        // path.
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
    }
    ModRecords records(path);
    records.load();
    const nlohmann::ordered_json loaded = records.snapshot();
    const auto parsed = parse_json_document(bytes);
    const bool valid = parsed && parsed->is_object();
    if (!valid && !loaded.empty())
        std::abort(); // an unusable file reads as no records
    if (!valid)
        return 0;
    {
        QFile file(again);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(records_file_bytes(loaded));
    }
    ModRecords reread(again);
    reread.load();
    if (reread.snapshot() != loaded)
        std::abort();
    // Equal snapshots are not the end of it: the version looked up by each id must agree between
    // the two objects as well.
    for (const auto& [id, record] : loaded.items()) {
        const QString version = records.installed_version(QString::fromStdString(id));
        if (version != reread.installed_version(QString::fromStdString(id)))
            std::abort();
    }
    return 0;
}
