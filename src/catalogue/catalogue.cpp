/*
 * Turns the bytes of a catalogue document into a CatalogueOutcome: status rows judged against the
 * installed versions in the records, plus news of a newer launcher. evaluate_catalogue drives it,
 * passing the members of "mods" through evaluate_entry into a StatusTable. A text member of the
 * wrong type is thrown as BadDocument and caught there, while optional extras of a wrong shape do
 * not fail the document. The launcher part runs last under its own catch, so a bad launcher
 * version leaves the rows standing.
 */
#include "catalogue.h"

#include "../common/chunks.h"
#include "../common/http.h"
#include "json_text.h"
#include "mod_records.h"
#include "version_key.h"

#include <algorithm>

using nlohmann::ordered_json;

// A second entry with the same id takes the first one's place, not the end: putting A, B, A leaves
// two rows, the newer A first. Entries without an id replace one another the same way through
// anonymous_.
void StatusTable::put(StatusEntry entry) {
    std::optional<size_t>* slot = nullptr;
    std::optional<size_t> found;
    if (entry.id) {
        if (auto it = index_.constFind(*entry.id); it != index_.constEnd())
            found = *it;
    } else {
        slot = &anonymous_;
        found = anonymous_;
    }
    if (found) {
        entries_[*found] = std::move(entry);
        return;
    }
    // The position is noted before push_back, while size() still equals the index the new row will
    // get, and before the move, which may empty the id used as key.
    if (slot)
        *slot = entries_.size();
    else
        index_.insert(*entry.id, entries_.size());
    entries_.push_back(std::move(entry));
}

// The pointer leads into the vector, so a later put that appends may leave it dangling. A row
// without an id cannot be found here.
const StatusEntry* StatusTable::find(const QString& id) const {
    const auto it = index_.constFind(id);
    return it == index_.constEnd() ? nullptr : &entries_[*it];
}

ordered_json built_in_mods(const QString& package_url) {
    return ordered_json::array({{{"id", "builtin_mod_01"},
                                 {"name", "内置示例MOD (后备)"},
                                 {"version", "0.0.1"},
                                 {"url", package_url.toStdString()}}});
}

namespace {

struct BadDocument {
    QString what;
};

// A string member, its default when absent; any other type is a bad document.
std::optional<QString> text_member(const ordered_json& object, const char* key,
                                   const QString& where) {
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    // A JSON null is present but no string, so it throws too instead of taking the default.
    if (!it->is_string())
        throw BadDocument{QStringLiteral("%1\"%2\" is not a string").arg(where, key)};
    return QString::fromStdString(it->get<std::string>());
}

// Optional checks; a value of another shape is no check at all.
void read_checks(const ordered_json& object, std::optional<QByteArray>& sha256,
                 std::optional<qint64>& size, std::optional<QString>& bad_size,
                 std::vector<QString>& mirrors) {
    if (const auto hash = object.find("sha256"); hash != object.end() && hash->is_string()) {
        const QByteArray hex = QByteArray::fromStdString(hash->get<std::string>()).toLower();
        // fromHex skips characters that are not hex digits, so length alone proves nothing: with
        // one "g" among the 64 the round trip comes back different and the hash is ignored.
        if (hex.size() == 64 && QByteArray::fromHex(hex).toHex() == hex)
            sha256 = hex;
    }
    // The parser stores a whole number without a sign as unsigned, so -1 and 1.5 both end in
    // bad_size, kept as text. A string such as "12" leaves both unset.
    if (const auto n = object.find("size"); n != object.end() && n->is_number()) {
        // Beyond 2^53 no JSON reader keeps it exact, and no package is that large.
        if (n->is_number_unsigned() && n->get<uint64_t>() <= (uint64_t(1) << 53))
            size = qint64(n->get<uint64_t>());
        else
            bad_size = QString::fromStdString(n->dump());
    }
    if (const auto list = object.find("mirrors"); list != object.end() && list->is_array())
        for (const auto& mirror : *list)
            if (mirror.is_string())
                mirrors.push_back(QString::fromStdString(mirror.get<std::string>()));
}

// The newer launcher's zip; none unless its web address, size and SHA-256 are all there.
std::optional<LauncherPackage> launcher_package(const ordered_json& document,
                                                const QString& version) {
    const auto it = document.find("launcher_package");
    if (it == document.end() || !it->is_object())
        return std::nullopt;
    const auto url = it->find("url");
    if (url == it->end() || !url->is_string())
        return std::nullopt;
    LauncherPackage package;
    package.version = version;
    package.url = QString::fromStdString(url->get<std::string>());
    if (!http::is_web_url(QUrl(package.url)))
        return std::nullopt;
    std::optional<QByteArray> sha256;
    std::optional<qint64> size;
    std::optional<QString> bad_size;
    read_checks(*it, sha256, size, bad_size, package.mirrors);
    if (!sha256 || !size)
        return std::nullopt;
    package.sha256 = *sha256;
    package.size = *size;
    return package;
}

// The records are consulted last, because follow_records needs the id and cloud version read
// before it.
StatusEntry evaluate_entry(const ordered_json& mod, size_t index, const ModRecords& records) {
    const QString where = QStringLiteral("mods[%1]: ").arg(index);
    StatusEntry entry;
    entry.id = text_member(mod, "id", where);
    entry.name = text_member(mod, "name", where).value_or(QStringLiteral("未知MOD"));
    entry.cloud_version = text_member(mod, "version", where).value_or(QStringLiteral("0.0.0"));
    entry.url = text_member(mod, "url", where);
    read_checks(mod, entry.sha256, entry.size, entry.bad_size, entry.mirrors);
    if (const auto index = mod.find("chunks"); index != mod.end() && index->is_string())
        entry.chunks = QString::fromStdString(index->get<std::string>());
    // Taken only when `chunks` was. The head is compared as unsigned before it is read as qint64,
    // so a huge number is dropped, not wrapped.
    if (const auto fine = mod.find("fine_chunks");
        entry.chunks && fine != mod.end() && fine->is_object()) {
        const auto url = fine->find("url");
        const auto head = fine->find("head");
        if (url != fine->end() && url->is_string() && head != fine->end() &&
            head->is_number_unsigned() && head->get<quint64>() <= quint64(chunks::MAX_INDEX_BYTES))
            entry.fine_chunks = {QString::fromStdString(url->get<std::string>()),
                                 head->get<qint64>()};
    }
    if (const auto swarm = mod.find("swarm"); swarm != mod.end() && swarm->is_object()) {
        const auto torrent = swarm->find("torrent");
        const auto hash = swarm->find("info_hash");
        if (torrent != swarm->end() && torrent->is_string() && hash != swarm->end() &&
            hash->is_string()) {
            const QByteArray hex = QByteArray::fromStdString(hash->get<std::string>()).toLower();
            if (hex.size() == 40 && QByteArray::fromHex(hex).toHex() == hex)
                entry.swarm = {QString::fromStdString(torrent->get<std::string>()), hex};
        }
    }
    follow_records(entry, records);
    return entry;
}

} // namespace

bool any_out_of_line(const StatusTable& table) {
    return std::ranges::any_of(table.entries(),
                               [](const StatusEntry& e) { return e.status != u"最新"; });
}

void follow_records(StatusEntry& entry, const ModRecords& records) {
    entry.local_version =
        entry.id ? records.installed_version(*entry.id) : QStringLiteral("未安装");
    // The comparison comes first, so a mod that is not installed still gets "更新可用" when the cloud
    // version ranks above the key made from "未安装". An installed version that the cloud's does not
    // exceed counts as "最新".
    if (version_greater(version_key(entry.cloud_version), version_key(entry.local_version))) {
        entry.status = QStringLiteral("更新可用");
    } else if (entry.local_version == u"未安装") {
        entry.status = QStringLiteral("未安装");
    } else {
        entry.status = QStringLiteral("最新");
    }
}

CatalogueOutcome evaluate_catalogue(const QByteArray& body, const ModRecords& records,
                                    const ordered_json& fallback_mods,
                                    const QString& local_version) {
    CatalogueOutcome outcome;
    auto document = parse_json_document(body, &outcome.error);
    if (!document)
        return outcome;
    try {
        if (!document->is_object())
            throw BadDocument{QStringLiteral("the document is not a JSON object")};
        const auto mods_member = document->find("mods");
        outcome.lists_mods = mods_member != document->end();
        // A reference, not a copy: it may point into `document`, which is therefore moved into the
        // outcome only after the loop.
        const ordered_json& mods = outcome.lists_mods ? *mods_member : fallback_mods;
        if (!mods.is_array())
            throw BadDocument{QStringLiteral("\"mods\" is not an array")};
        for (size_t i = 0; i < mods.size(); ++i) {
            if (!mods[i].is_object())
                throw BadDocument{QStringLiteral("mods[%1] is not an object").arg(i)};
            outcome.table.put(evaluate_entry(mods[i], i, records));
        }
        // Judged on the rows that stand: an entry replaced by a later one of its id
        // must not announce an update that no row shows.
        outcome.needs_update = any_out_of_line(outcome.table);
    } catch (const BadDocument& bad) {
        // Rows put before the bad one go too: a fault in mods[2] also drops mods[0] and mods[1],
        // so no partial table gets out.
        outcome.error = bad.what;
        outcome.table = {};
        return outcome;
    }
    outcome.document = std::move(*document);
    try {
        const QString latest =
            text_member(outcome.document, "launcher_version", {}).value_or(QStringLiteral("0.0.0"));
        // Strictly greater: for an equal version nothing is announced, and the address and package
        // are not read.
        if (version_greater(version_key(latest), version_key(local_version))) {
            outcome.newer_launcher = latest;
            // An address of another type is no address.
            const auto url = outcome.document.find("launcher_update_url");
            if (url != outcome.document.end() && url->is_string())
                outcome.launcher_update_url = QString::fromStdString(url->get<std::string>());
            outcome.launcher_package = launcher_package(outcome.document, latest);
        }
    } catch (const BadDocument& bad) {
        outcome.launcher_error = bad.what;
    }
    return outcome;
}
