/*
 * Keeps the packages of several servers in one store folder and makes the mods folder hold one
 * server's set of them, by hard links or, where linking fails, by moving the files. An index
 * records the stored objects, the links made in the mods folder and the set of each server; a file
 * counts as the recorded one while its size and time match. open() comes first, except for the
 * static parked(): it takes the lock file and loads the index, which later calls change in memory
 * and save() writes back. The lock file keeps other launchers out, the mutex keeps threads of this
 * one apart.
 */
#include "mod_store.h"

#include "../catalogue/json_text.h"
#include "../common/diagnostics.h"
#include "../common/file_name.h"
#include "../common/files.h"
#include "../common/sha256.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {
constexpr char FORMAT_KEY[] = "tarrow_store";
// An index with another number, or with none (read as 0), is treated like a damaged one: set
// aside, and the store starts with nothing known.
constexpr int FORMAT_VERSION = 1;
constexpr char OBJECTS_FOLDER[] = "objects";
constexpr char LOCK_FILE[] = "store.lock";
constexpr char DAMAGED_SUFFIX[] = ".damaged";
constexpr char LINK_SUFFIX[] = ".tarrow-link";

// Lower-case digits only. A hash in capitals does not pass as SHA-256, so object_id() files its
// package under the server's own id and switch_to() passes over such a catalogue entry.
bool is_hex(const QString& text, qsizetype length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

bool is_sha256(const QString& id) {
    return is_hex(id, 64);
}

// A content hash, or a server's id and a file name: nothing that reaches outside
// the objects folder.
bool valid_object_id(const QString& id) {
    if (is_sha256(id))
        return true;
    const qsizetype slash = id.indexOf(u'/');
    // The first slash has to follow exactly 16 digits, the length server_of() cuts its ids to:
    // "0123456789abcdef/a.pak" has it at index 16. The rest has to pass as a plain file name.
    return slash == 16 && is_hex(id.left(16), 16) && file_name_refusal(id.mid(slash + 1)).isEmpty();
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

// True for two hard links to one file as well as for one path given twice. A missing file or a
// failed query counts as not the same.
bool same_file(const QString& a, const QString& b) {
    std::error_code error;
    return fs::equivalent(native_path(a), native_path(b), error) && !error;
}

QString describe(const std::error_code& error) {
    return QString::fromLocal8Bit(error.message());
}
} // namespace

ModStore::Server ModStore::server_of(const QString& catalogue_url, const QString& key,
                                     const QString& launcher_file) {
    // The newline keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give
    // one identity. Another address or key makes another server, whose set starts empty.
    const QByteArray identity = (catalogue_url + u'\n' + key).toUtf8();
    const QByteArray hash = QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex();
    // 16 hex digits are 64 bits of the hash; valid_object_id() expects this very length. The
    // launcher's path is made absolute because in_use() later looks for that file, possibly from
    // another working directory.
    return {QString::fromLatin1(hash.left(16)), catalogue_url,
            QFileInfo(launcher_file).absoluteFilePath()};
}

QStringList ModStore::Unused::names() const {
    QStringList names;
    for (const Object& object : objects)
        names << object.name;
    return names;
}

ModStore::ModStore(QString mods_folder, QString store_folder, Server server)
    : mods_(std::move(mods_folder)), store_(std::move(store_folder)), server_(std::move(server)) {}

// Runs while lock_ still exists, so batches left by adopt_unsaved() are written before another
// launcher can take the store. With nothing unsaved no file is written, which keeps the temporary
// store in parked() read-only.
ModStore::~ModStore() {
    flush();
}

// After each failed try `waiting` is asked whether to go on; an absent one means a single try.
// Only a lock held by someone else is waited for and sets held_elsewhere_; any other lock error
// ends the call at once.
bool ModStore::open(const std::function<bool()>& waiting, int poll_ms) {
    if (!QDir().mkpath(QDir(store_).filePath(QLatin1String(OBJECTS_FOLDER)))) {
        error_ =
            QStringLiteral("无法创建 MOD 仓库文件夹: %1").arg(QDir::toNativeSeparators(store_));
        return false;
    }
    lock_ = std::make_unique<QLockFile>(QDir(store_).filePath(QLatin1String(LOCK_FILE)));
    // A sync holds the store for minutes: only a lock whose process is gone is stale.
    lock_->setStaleLockTime(0);
    // tryLock(0) returns without blocking, so that `waiting` gets its turn every `poll_ms`
    // milliseconds and can end the wait.
    while (!lock_->tryLock(0)) {
        if (lock_->error() != QLockFile::LockFailedError) {
            error_ = QStringLiteral("无法锁定 MOD 仓库: %1").arg(QDir::toNativeSeparators(store_));
            lock_.reset();
            return false;
        }
        if (!waiting || !waiting()) {
            error_ = QStringLiteral("另一个启动器正在使用 MOD 目录");
            held_elsewhere_ = true;
            lock_.reset();
            return false;
        }
        QThread::msleep(poll_ms);
    }
    load();
    return true;
}

void ModStore::load() {
    const QString path = QDir(store_).filePath(QLatin1String(INDEX_FILE));
    if (const QString damage = read_index(); !damage.isEmpty()) {
        // Nothing known, rather than a part of it; the damaged file stays for a look.
        print_diagnostic(QStringLiteral("MOD 仓库索引已损坏，将重新校验: ") + damage);
        // QFile::rename() does not replace an existing file, so the one set aside earlier has to
        // go first.
        QFile::remove(path + QLatin1String(DAMAGED_SUFFIX));
        QFile::rename(path, path + QLatin1String(DAMAGED_SUFFIX));
    }
}

// Returns what is wrong with the index, empty when it was read. A file that cannot be opened also
// gives an empty text and an empty store, as on first use.
QString ModStore::read_index() {
    objects_.clear();
    links_.clear();
    servers_.clear();
    QFile file(QDir(store_).filePath(QLatin1String(INDEX_FILE)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    file.close();
    try {
        const auto data = nlohmann::json::parse(bytes.toStdString());
        // Thrown as a JSON error so that a wrong layout ends in the same handler as text that does
        // not parse.
        if (!data.is_object() || data.value(FORMAT_KEY, 0) != FORMAT_VERSION ||
            !data.at("objects").is_object() || !data.at("links").is_array() ||
            !data.at("servers").is_object())
            throw nlohmann::json::other_error::create(501, "not a store index", nullptr);
        // Objects are read first because links and sets are accepted only when they name a known
        // object. An entry with a bad id or a negative size is left out without condemning the
        // whole index.
        for (const auto& [id_text, entry] : data.at("objects").items()) {
            const QString id = QString::fromStdString(id_text);
            const qint64 size = integer_member(entry, "size");
            if (valid_object_id(id) && size >= 0)
                objects_.insert(
                    id, {{size, integer_member(entry, "modified")}, string_member(entry, "name")});
        }
        for (const auto& entry : data.at("links")) {
            Link link{string_member(entry, "file"),
                      string_member(entry, "object"),
                      {integer_member(entry, "size"), integer_member(entry, "modified")}};
            if (file_name_refusal(link.file_name).isEmpty() && objects_.contains(link.object))
                links_.insert(key_of(link.file_name), std::move(link));
        }
        for (const auto& [id_text, entry] : data.at("servers").items()) {
            ServerRecord server{string_member(entry, "catalogue"),
                                string_member(entry, "launcher"),
                                integer_member(entry, "used"),
                                {}};
            // A server without a "set" member throws here, and the whole index then counts as
            // damaged.
            for (const auto& item : entry.at("set")) {
                const QString name = string_member(item, "file"),
                              object = string_member(item, "object");
                if (file_name_refusal(name).isEmpty() && objects_.contains(object))
                    server.set.insert(key_of(name), {name, object});
            }
            servers_.insert(QString::fromStdString(id_text), std::move(server));
        }
        return {};
    } catch (const nlohmann::json::exception& error) {
        // The error may come halfway through, so what was already read is dropped too.
        objects_.clear();
        links_.clear();
        servers_.clear();
        return QString::fromUtf8(error.what());
    }
}

// Keys of this server's packages that wait in the store while another server's set is in the mods
// folder. The index is read without the lock, and a damaged one gives an empty answer and is left
// where it is.
QSet<QString> ModStore::parked(const QString& mods_folder, const QString& store_folder,
                               const Server& server) {
    ModStore store(mods_folder, store_folder, server);
    QSet<QString> parked;
    if (!store.read_index().isEmpty())
        return parked;
    const ServerRecord mine = store.servers_.value(server.id);
    if (!store.others_active()) // this server's set is in: what is missing is missing
        return parked;
    for (const auto& [key, member] : mine.set.asKeyValueRange()) {
        // The name free in the mods folder, or held by another object's link: a file
        // of any other kind there is what the game loads, and asks for a repair.
        const auto link = store.links_.constFind(key);
        const bool linked = link != store.links_.cend() && store.link_stands(*link);
        // With this server's a.pak being object Y, a standing link of a.pak to X counts as free
        // and a link to Y does not. Without a standing link, the name is free only if no file has
        // it.
        const bool free = linked ? link->object != member.object
                                 : !QFileInfo::exists(store.mods_file(member.file_name));
        if (free && QFileInfo(store.object_path(member.object)).isFile())
            parked.insert(key);
    }
    return parked;
}

// The caller holds the mutex. Objects without a file are pruned first, so the sets written below
// name only objects that are in the index.
QString ModStore::save() {
    unsaved_ = false;
    // An object whose file is gone from the store and from the mods folder is no more.
    QSet<QString> linked;
    for (const Link& link : std::as_const(links_))
        linked.insert(link.object);
    // A linked object stays even without a file in the store: where links cannot be made, its only
    // copy stands in the mods folder. erase() returns the next entry, so only the other branch
    // advances.
    for (auto it = objects_.begin(); it != objects_.end();)
        if (!linked.contains(it.key()) && !file_stamp(object_path(it.key())))
            it = objects_.erase(it);
        else
            ++it;
    nlohmann::ordered_json objects = nlohmann::ordered_json::object();
    for (auto it = objects_.cbegin(); it != objects_.cend(); ++it)
        objects[utf8(it.key())] = {
            {"size", it->stamp.size}, {"modified", it->stamp.modified}, {"name", utf8(it->name)}};
    nlohmann::ordered_json links = nlohmann::ordered_json::array();
    for (const Link& link : std::as_const(links_))
        links.push_back({{"file", utf8(link.file_name)},
                         {"object", utf8(link.object)},
                         {"size", link.stamp.size},
                         {"modified", link.stamp.modified}});
    nlohmann::ordered_json servers = nlohmann::ordered_json::object();
    for (auto it = servers_.cbegin(); it != servers_.cend(); ++it) {
        nlohmann::ordered_json set = nlohmann::ordered_json::array();
        // Members whose object was pruned above are left out of the file; the set in memory keeps
        // them.
        for (const Member& member : it->set)
            if (objects_.contains(member.object))
                set.push_back({{"file", utf8(member.file_name)}, {"object", utf8(member.object)}});
        servers[utf8(it.key())] = {{"catalogue", utf8(it->catalogue)},
                                   {"launcher", utf8(it->launcher)},
                                   {"used", it->used},
                                   {"set", std::move(set)}};
    }
    const nlohmann::ordered_json data = {{FORMAT_KEY, FORMAT_VERSION},
                                         {"objects", std::move(objects)},
                                         {"links", std::move(links)},
                                         {"servers", std::move(servers)}};
    return write_file_atomically(QDir(store_).filePath(QLatin1String(INDEX_FILE)),
                                 QByteArray::fromStdString(data.dump(1)));
}

// Servers that publish the same hash share one object, whatever file name each uses. An id built
// from the server's own id cannot meet another server's.
QString ModStore::object_id(const Package& package) const {
    const QString sha = QString::fromLatin1(package.sha256);
    // Without a published hash a package is this server's own.
    return is_sha256(sha) ? sha : server_.id + u'/' + key_of(package.file_name);
}

// The slash in a server's own id makes a subfolder here, which is why take_out() and store_link()
// create the parent folder before they move or link a file into place.
QString ModStore::object_path(const QString& id) const {
    return QDir(store_).filePath(QLatin1String(OBJECTS_FOLDER) + u'/' + id);
}

QString ModStore::mods_file(const QString& file_name) const {
    return QDir(mods_).filePath(file_name);
}

// Compares size and time only and reads no content, so it is cheap enough to ask for every
// package.
bool ModStore::stands(const QString& file_name, const FileStamp& stamp) const {
    const QString path = mods_file(file_name);
    return QFileInfo(path).isFile() && file_stamp(path) == stamp;
}

// Whether the object's file can be used. A matching stamp is enough unless `read_anyway` is set;
// otherwise the file is hashed and has to give its own id. An object under a server's own id has
// no hash to compare with, so once its stamp differs it counts as absent.
bool ModStore::object_present(const QString& id, const std::atomic<bool>* stop, Reads reads,
                              bool read_anyway) {
    const QString path = object_path(id);
    const std::optional<FileStamp> stamp = file_stamp(path);
    if (!stamp || !QFileInfo(path).isFile())
        return false;
    if (const auto it = objects_.constFind(id);
        !read_anyway && it != objects_.constEnd() && it->stamp == *stamp)
        return true;
    // Unknown to the index, or changed since: only its content can vouch for it.
    if (reads == Reads::None || !is_sha256(id) || hash_file(path, {}, stop) != id.toLatin1())
        return false;
    // The new stamp spares the next call the read. This also enters an object that lay in the
    // store but was unknown to the index.
    objects_[id].stamp = *stamp;
    return true;
}

QString ModStore::take_out(const Link& link) {
    const QString path = mods_file(link.file_name), object = object_path(link.object);
    std::error_code error;
    // Two names of one file: removing the one in the mods folder leaves the content in the store.
    if (same_file(path, object)) {
        fs::remove(native_path(path), error);
        return error ? describe(error) : QString();
    }
    // The mods folder holds the only copy (a drive without links): it goes home.
    QDir().mkpath(QFileInfo(object).absolutePath());
    if (QString failure = replace_file(path, object); !failure.isEmpty())
        return failure;
    // The file in the store is now the one that stood in the mods folder, so it takes over the
    // link's stamp; with the old one, object_present() would see a changed object.
    objects_[link.object].stamp = link.stamp;
    return {};
}

// Expects the name to be free in the mods folder, which switch_to() checks: the rename used as
// fallback would replace a file there.
QString ModStore::link_in(const QString& object, const QString& file_name, FileStamp* stamp) {
    const QString from = object_path(object), to = mods_file(file_name);
    std::error_code error;
    if (!refuse_links_)
        fs::create_hard_link(native_path(from), native_path(to), error);
    // Any failure to link leads to the move, not just a drive that lacks links. The object then
    // has no file in the store until take_out() brings it back.
    if (refuse_links_ || error) {
        // No links on this drive: the object moves, still one rename.
        error.clear();
        fs::rename(native_path(from), native_path(to), error);
    }
    if (error)
        return describe(error);
    // Read from the finished file; when that fails, the caller's stamp stays as it was.
    if (const auto found = file_stamp(to))
        *stamp = *found;
    return {};
}

QString ModStore::store_link(const QString& file_name, const QString& object) {
    const QString from = mods_file(file_name), to = object_path(object);
    // The text is not shown; being non-empty, it tells adopt_locked() that the package has no
    // second name in the store.
    if (refuse_links_)
        return QStringLiteral("links refused");
    // A new object at once: one call a package, which a sync of thousands feels.
    std::error_code error;
    // Fails when the object already exists or its folder does not; both cases go on to the slower
    // way below.
    fs::create_hard_link(native_path(from), native_path(to), error);
    if (!error)
        return {};
    QDir().mkpath(QFileInfo(to).absolutePath());
    // Else beside the object first, so that a stored object is replaced in one step.
    const QString staged = to + QLatin1String(LINK_SUFFIX);
    error.clear();
    // A staged link left by an interrupted run would make the new one fail.
    fs::remove(native_path(staged), error);
    fs::create_hard_link(native_path(from), native_path(staged), error);
    if (error)
        return describe(error);
    if (QString failure = replace_file(staged, to); !failure.isEmpty()) {
        fs::remove(native_path(staged), error);
        return failure;
    }
    return {};
}

// Creates the record on first use and renews the time from which in_use() counts how long a server
// has been idle.
ModStore::ServerRecord& ModStore::my_record() {
    ServerRecord& me = servers_[server_.id];
    me.catalogue = server_.catalogue;
    me.launcher = server_.launcher;
    me.used = QDateTime::currentSecsSinceEpoch();
    return me;
}

// The set is rebuilt from the links, not added to: a member that switch_to() did not link leaves
// it. `others` holds the keys of links that could not be taken out.
void ModStore::record_set(const QSet<QString>& others) {
    ServerRecord& me = my_record();
    me.set.clear();
    for (auto it = links_.cbegin(); it != links_.cend(); ++it)
        if (!others.contains(it.key()))
            me.set.insert(it.key(), {it->file_name, it->object});
}

QString ModStore::adopt(const std::vector<Package>& placed) {
    adopt_unsaved(placed);
    return flush();
}

// Changes the index in memory only, so that many batches cost one write. The next flush() makes
// it, or any other call that saves, at the latest the destructor.
void ModStore::adopt_unsaved(const std::vector<Package>& placed) {
    const std::lock_guard lock(mutex_);
    adopt_locked(placed);
    unsaved_ = true;
}

QString ModStore::flush() {
    const std::lock_guard lock(mutex_);
    return unsaved_ ? save() : QString();
}

// The caller holds the mutex. Each package is given a name in the store where possible, then
// becomes its file name's link and a member of this server's set.
void ModStore::adopt_locked(const std::vector<Package>& placed) {
    QSet<QString> replaced;
    ServerRecord& me = my_record();
    for (const Package& package : placed) {
        const QString id = object_id(package), path = mods_file(package.file_name);
        const QString object = object_path(id);
        FileStamp stored = package.stamp; // where the object lives: here, or in the store
        // Three outcomes. A link just made takes the stamp of the stored file. If linking failed
        // but the store has a copy of its own, that copy's stamp stays. Otherwise the file in the
        // mods folder is the object, and the package's stamp holds.
        if (!same_file(path, object) && store_link(package.file_name, id).isEmpty())
            stored = file_stamp(object).value_or(package.stamp);
        else if (const auto it = objects_.constFind(id);
                 it != objects_.constEnd() && !same_file(path, object) && file_stamp(object))
            stored = it->stamp; // a copy stays in the store until this one goes home
        objects_.insert(id, {stored, package.file_name});
        const QString key = key_of(package.file_name);
        // When a.pak goes from object X to Y, X becomes a candidate for removal. The same object
        // placed again replaces nothing.
        if (const auto old = links_.constFind(key); old != links_.constEnd() && old->object != id)
            replaced.insert(old->object);
        links_.insert(key, {package.file_name, id, package.stamp});
        me.set.insert(key, {package.file_name, id}); // one batch of many: not the whole set again
    }
    // Only after the loop, when links and set name the new objects: before that, in_use() would
    // still count the old ones and keep them.
    drop_unused(replaced);
}

void ModStore::drop_unused(const QSet<QString>& ids) {
    if (ids.isEmpty())
        return;
    // The version a package replaced goes as it did before there was a store, unless
    // another server still counts on it.
    const QSet<QString> used = in_use(QDateTime::currentSecsSinceEpoch());
    for (const QString& id : ids) {
        // A file whose stamp differs from the recorded one is not deleted. The index entry stays
        // here and goes in the next save(), once the file is found missing.
        const auto object = objects_.constFind(id);
        if (!used.contains(id) && object != objects_.constEnd() &&
            file_stamp(object_path(id)) == object->stamp)
            QFile::remove(object_path(id));
    }
}

// Works in a fixed order: adopts known files, collects the wanted names, takes out links that do
// not fit, links in what is missing, then records the set and saves. Taking out comes first
// because a name has to be free before it can be linked. A failure with one package is noted and
// the others go on.
ModStore::Switched ModStore::switch_to(const std::vector<Package>& placed,
                                       const std::vector<Wanted>* catalogue,
                                       const std::atomic<bool>* stop, Reads reads) {
    const std::lock_guard lock(mutex_);
    Switched result;
    // What this launcher placed before it had a store, or while the index was
    // damaged, joins the store as it stands.
    std::vector<Package> unknown;
    for (const Package& package : placed) {
        const auto link = links_.constFind(key_of(package.file_name));
        if ((link == links_.constEnd() || link->stamp != package.stamp) &&
            stands(package.file_name, package.stamp))
            unknown.push_back(package);
    }
    if (!unknown.empty())
        adopt_locked(unknown);
    struct Choice {
        QString file_name;
        QStringList objects; // the first that is present is taken
        QString own;         // the one of this server's set, if any
    };
    // By key. Each entry has at least one object, since both loops below add one with the name;
    // the call to front() further down relies on that.
    QHash<QString, Choice> wanted;
    const ServerRecord me = servers_.value(server_.id);
    for (auto it = me.set.cbegin(); it != me.set.cend(); ++it)
        wanted.insert(it.key(), {it->file_name, {it->object}, it->object});
    if (catalogue)
        for (const Wanted& want : *catalogue) {
            const QString sha = QString::fromLatin1(want.sha256);
            // A version that is neither in the index nor in the store cannot be linked, so the
            // name keeps this server's recorded object, if it has one.
            if (!is_sha256(sha) || (!objects_.contains(sha) && !file_stamp(object_path(sha))))
                continue;
            Choice& choice = wanted[key_of(want.file_name)];
            choice.file_name = want.file_name;
            // The catalogue's version goes before the recorded one. With X in the set and Y in the
            // catalogue, the list is Y, X and `own` is X: X serves only if Y turns out not to be
            // present.
            choice.objects.prepend(sha);
        }
    QSet<QString> replaced, left_in;
    // Loops over a copy, because entries are removed from links_ on the way.
    for (const Link& link : std::vector<Link>(links_.cbegin(), links_.cend())) {
        const QString key = key_of(link.file_name);
        if (!link_stands(link)) { // not as Tarrow made it: no longer Tarrow's
            links_.remove(key);
            continue;
        }
        const auto choice = wanted.constFind(key);
        if (choice != wanted.constEnd() && choice->file_name == link.file_name &&
            choice->objects.front() == link.object)
            continue;
        if (const QString failure = take_out(link); !failure.isEmpty()) {
            result.failures << QStringLiteral("%1: %2").arg(link.file_name, failure);
            left_in.insert(key); // still another server's, never this one's
            continue;
        }
        links_.remove(key);
        // An older package of this server may be deleted from the store below. Another server's is
        // only counted as taken out, and its object stays.
        if (me.set.value(key).object == link.object && choice != wanted.constEnd())
            replaced.insert(link.object); // this server's older package under the name
        else
            ++result.taken_out;
    }
    // A player may clean up by deleting the folder: the set comes back into a new one.
    if (!wanted.isEmpty() && !QDir().mkpath(mods_))
        result.failures << QStringLiteral("%1: 无法创建文件夹").arg(mods_);
    // A stop ends only the linking; what has been linked so far is still recorded and saved.
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        if (stop && *stop)
            break;
        // Kept, or a file of the player's under the name: never touched.
        if (links_.contains(it.key()) || QFileInfo::exists(mods_file(it->file_name)))
            continue;
        // Goes on to the next object only when one is not present. Once linking has failed, the
        // name is given up for this switch.
        for (const QString& object : it->objects) {
            // Another server's object is read on its first use here: its size and time,
            // all the index knows, are kept by a program that edits a link in place.
            if (!object_present(object, stop, reads, object != it->own))
                continue;
            FileStamp stamp;
            if (const QString failure = link_in(object, it->file_name, &stamp);
                !failure.isEmpty()) {
                result.failures << QStringLiteral("%1: %2").arg(it->file_name, failure);
                break;
            }
            // An object shared by servers may have been stored under another file name; the latest
            // one is what unused() and remove() report.
            objects_[object].name = it->file_name;
            links_.insert(it.key(), {it->file_name, object, stamp});
            result.linked.push_back(
                {it->file_name, is_sha256(object) ? object.toLatin1() : QByteArray(), stamp});
            break;
        }
    }
    record_set(left_in);
    // After record_set(), so that an older object linked again as the fallback counts as in use
    // and stays.
    drop_unused(replaced);
    // Links that could not be taken out are still in links_ but belong to another server: 12 links
    // with 2 of them left in make 10 active.
    result.active = int(links_.size() - left_in.size());
    if (const QString failure = save(); !failure.isEmpty())
        result.failures << failure;
    return result;
}

// For packages whose files have already left the mods folder. The link is dropped only if the file
// is really gone, while the name leaves this server's set in either case.
QString ModStore::release(const QStringList& file_names) {
    const std::lock_guard lock(mutex_);
    ServerRecord& me = servers_[server_.id];
    QSet<QString> released;
    for (const QString& name : file_names) {
        const QString key = key_of(name);
        if (const auto link = links_.constFind(key);
            link != links_.constEnd() && !QFileInfo::exists(mods_file(link->file_name))) {
            released.insert(link->object);
            links_.remove(key);
        }
        me.set.remove(key);
    }
    // Has to follow the removal from the set, which would otherwise keep the object in use. One
    // that another server still counts on stays.
    drop_unused(released);
    const QString failure = save();
    if (!failure.isEmpty())
        print_diagnostic(QStringLiteral("无法保存 MOD 仓库索引: ") + failure);
    return failure;
}

// Takes no lock itself; drop_unused(), unused() and remove() call it with the mutex held. An
// object is in use through a standing link, or through the set of a server that still counts.
QSet<QString> ModStore::in_use(qint64 now_seconds) const {
    QSet<QString> used;
    for (const Link& link : std::as_const(links_))
        if (link_stands(link))
            used.insert(link.object);
    for (auto it = servers_.cbegin(); it != servers_.cend(); ++it) {
        const qint64 idle = now_seconds - it->used;
        const bool there = !it->launcher.isEmpty() && QFileInfo::exists(it->launcher);
        // This server counts however long it was idle. For others the limit depends on whether the
        // launcher's file exists; an empty path is taken as gone, and idle time equal to the limit
        // no longer counts.
        const bool counts =
            it.key() == server_.id || idle < (there ? UNUSED_SECONDS : GONE_SECONDS);
        if (counts)
            for (const Member& member : it->set)
                used.insert(member.object);
    }
    return used;
}

ModStore::Unused ModStore::unused(qint64 now_seconds) const {
    const std::lock_guard lock(mutex_);
    Unused unused;
    const QSet<QString> used = in_use(now_seconds);
    for (auto it = objects_.cbegin(); it != objects_.cend(); ++it) {
        const std::optional<FileStamp> stamp = file_stamp(object_path(it.key()));
        const bool stored = stamp && *stamp == it->stamp;
        // An object in use counts even when its file stands only in the mods folder. With 100
        // bytes in use and 50 stored but unused, store_bytes is 150 and bytes is 50.
        if (stored || used.contains(it.key()))
            unused.store_bytes += it->stamp.size;
        if (stored && !used.contains(it.key())) {
            unused.objects.push_back({it.key(), it->name, it->stamp.size, *stamp});
            unused.bytes += it->stamp.size;
        }
    }
    std::sort(unused.objects.begin(), unused.objects.end(),
              [](const Unused::Object& a, const Unused::Object& b) { return a.name < b.name; });
    return unused;
}

// Takes the list that unused() gave and checks each entry again, as time may have passed since.
// `failures` must not be null. A failed index write is added there too, and the names of files
// already deleted are still returned.
QStringList ModStore::remove(const Unused& unused, qint64 now_seconds, QStringList* failures) {
    const std::lock_guard lock(mutex_);
    QStringList removed;
    const QSet<QString> used = in_use(now_seconds);
    for (const Unused::Object& object : unused.objects) {
        const QString path = object_path(object.id);
        if (used.contains(object.id) || file_stamp(path) != object.stamp)
            continue; // taken up or changed since it was offered
        QFile file(path);
        if (!file.remove()) {
            *failures << QStringLiteral("%1: %2").arg(object.name, file.errorString());
            continue;
        }
        removed << object.name;
        // Before the loop over the servers, which drops members by asking whether their object is
        // still known.
        objects_.remove(object.id);
    }
    // Servers whose launchers are gone and that hold nothing more are forgotten.
    for (auto it = servers_.begin(); it != servers_.end();) {
        for (auto item = it->set.begin(); item != it->set.end();)
            if (!objects_.contains(item->object))
                item = it->set.erase(item);
            else
                ++item;
        // This server's own record stays even with an empty set.
        if (it.key() != server_.id && it->set.isEmpty())
            it = servers_.erase(it);
        else
            ++it;
    }
    if (const QString failure = save(); !failure.isEmpty())
        *failures << failure;
    return removed;
}

// Can be fewer than the index lists: a link whose file was changed or removed since is not
// counted.
int ModStore::links() const {
    const std::lock_guard lock(mutex_);
    return int(std::count_if(links_.cbegin(), links_.cend(),
                             [this](const Link& link) { return link_stands(link); }));
}

// True at the first standing link whose object is not the one this server's set has under that
// key; a key missing from the set differs from every object. A package that both servers share is
// no sign of the other.
bool ModStore::others_active() const {
    const std::lock_guard lock(mutex_);
    const ServerRecord me = servers_.value(server_.id);
    for (auto it = links_.cbegin(); it != links_.cend(); ++it)
        if (me.set.value(it.key()).object != it->object && link_stands(*it))
            return true;
    return false;
}
