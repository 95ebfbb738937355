// Catalogue documents: decode, parse and evaluate against fixed records, as a
// check does. Whatever the bytes, no crash, and a usable result is consistent.
#include "catalogue/catalogue.h"
#include "catalogue/mod_records.h"

#include <QDir>
#include <QFile>
#include <cstdlib>

namespace {
const ModRecords& records() {
    static ModRecords* instance = [] {
        const QString path = QDir::temp().filePath(QStringLiteral("tarrow-fuzz-records.json"));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(R"({"a":{"version":"1.0","name":"A"},"b":{"version":"未知/未安装"},"c":3})");
        file.close();
        auto* loaded = new ModRecords(path);
        loaded->load();
        return loaded;
    }();
    return *instance;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const nlohmann::ordered_json fallback = built_in_mods(QStringLiteral("http://h/b.pak"));
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    const CatalogueOutcome outcome = evaluate_catalogue(body, records(), fallback, "1.1.0");
    if (!outcome.error.isEmpty()) {
        if (!outcome.table.entries().empty())
            std::abort(); // a failed document must leave nothing to show
        return 0;
    }
    bool needs_update = false;
    for (const StatusEntry& entry : outcome.table.entries()) {
        if (entry.status == u"更新可用" || entry.status == u"未安装")
            needs_update = true;
        else if (entry.status != u"最新")
            std::abort();
        if (entry.id && outcome.table.find(*entry.id) != &entry)
            std::abort(); // one place per id
    }
    if (needs_update != outcome.needs_update)
        std::abort();
    return 0;
}
