/*
 * Replaces the program's files with those of a release zip so that an interruption at any step can
 * be undone or completed at the next start. unpack() checks the zip and fills the staging folder,
 * then swap_in() moves each present file aside to an old copy and the staged one into its place.
 * The journal on disk is the state they share: it is written before the first move, and revert(),
 * confirm() and recover() act on what it says. recover() belongs at the start of the program,
 * confirm() once the new version works; old copies are deleted only after that.
 */
#include "launcher_update.h"

#include "../common/file_name.h"
#include "../common/files.h"
#include "../common/release_zip.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>
#include <QTemporaryFile>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace launcher_update {

namespace {

// A release is some tens of MB; this only keeps a hostile zip from filling memory.
constexpr qint64 MAX_ENTRY_SIZE = 512 << 20;

// These words are the journal's format: read_journal() compares against them, so a change here
// needs the same change there.
const char* step_name(Step step) {
    switch (step) {
    case Step::Swapping:
        return "swapping";
    case Step::Swapped:
        return "swapped";
    case Step::Confirmed:
        return "confirmed";
    }
    return "";
}

QString write_journal(const QString& path, const Journal& journal) {
    nlohmann::json document = {{"step", step_name(journal.step)},
                               {"version", journal.version.toStdString()},
                               {"files", nlohmann::json::array()},
                               {"replaced", nlohmann::json::array()}};
    for (const QString& file : journal.files)
        document["files"].push_back(file.toStdString());
    for (const QString& file : journal.replaced)
        document["replaced"].push_back(file.toStdString());
    // Replaced as a whole, so that a kill during the write does not leave half a journal, which
    // read_journal() would refuse.
    return write_file_atomically(path, QByteArray::fromStdString(document.dump(1)));
}

QString path_in(const QString& folder, const QString& relative) {
    return QDir(folder).filePath(relative);
}

QString old_of(const QString& path) {
    return path + QLatin1String(OLD_SUFFIX);
}

// Removes the staging folder and the journal: the update is over.
void forget(const Paths& paths) {
    QDir(paths.staging()).removeRecursively();
    QFile::remove(paths.journal);
}

} // namespace

QString Paths::staging() const {
    return path_in(program_dir, QLatin1String(STAGING_FOLDER));
}

QString folder_refusal(const QString& program_dir) {
    // Creating a real file is the test, as permission flags on Windows do not tell the whole truth
    // about a folder. The probe is deleted when it goes out of scope.
    QTemporaryFile probe(path_in(program_dir, QStringLiteral("tarrow-write-check-XXXXXX")));
    if (probe.open())
        return {};
    return QStringLiteral("程序文件夹无法写入: %1 (%2)。请把整个 Tarrow 文件夹移到可以写入的位置"
                          "（例如 D:\\Games\\Tarrow 或桌面），从那里启动后再更新。")
        .arg(QDir::toNativeSeparators(program_dir), probe.errorString());
}

// Returns an empty string for a name that may be joined to a folder, otherwise the reason against
// it. Absolute paths, backslashes and colons (drive letters, alternate streams) are refused
// outright, then each part is checked by itself. read_journal() holds its names to the same rule.
QString entry_refusal(const QByteArray& name) {
    const QString path = QString::fromUtf8(name);
    if (path.isEmpty() || path.startsWith(u'/') || path.contains(u'\\') || path.contains(u':'))
        return QStringLiteral("zip 中的路径不安全 (unsafe path in the zip): %1").arg(path);
    QStringList parts = path.split(u'/');
    // "data/" splits into "data" and an empty part; only that last empty part is dropped, so
    // "a//b" still has its empty middle part checked.
    if (parts.size() > 1 && parts.back().isEmpty()) // a folder's own entry
        parts.removeLast();
    for (const QString& part : parts)
        if (!file_name_refusal(part).isEmpty())
            return QStringLiteral("zip 中的路径不安全 (unsafe path in the zip): %1").arg(path);
    return {};
}

namespace {

// The files of the zip into the staging folder; unpack() takes the folder away again
// on an error.
Unpacked unpack_into_staging(const QByteArray& zip, const Paths& paths,
                             const brand::OwnerValues& owner) {
    const auto read = release_zip::read(zip);
    if (const QString* error = std::get_if<QString>(&read))
        return {{}, *error};
    const release_zip::Archive& archive = std::get<release_zip::Archive>(read);
    const auto found = release_zip::program_entry(archive);
    if (const QString* error = std::get_if<QString>(&found))
        return {{}, *error};
    const size_t program = std::get<size_t>(found);
    // The other entries are placed relative to the zip's top, so a program inside a subfolder
    // would mean that all of them land one level too deep.
    if (archive.entries[program].name.contains('/'))
        return {{}, QStringLiteral("zip 的程序不在根目录 (the program is not at the zip's top)")};
    // Every name first: a zip with one bad entry unpacks nothing.
    QSet<QString> seen;
    for (const release_zip::Entry& entry : archive.entries) {
        if (const QString refusal = entry_refusal(entry.name); !refusal.isEmpty())
            return {{}, refusal};
        // Windows ignores case: two such names would overwrite each other.
        const QString key = file_key(QString::fromUtf8(entry.name));
        // Folder entries may repeat, since creating a folder twice does no harm.
        if (!entry.name.endsWith('/') && seen.contains(key))
            return {{},
                    QStringLiteral("zip 中有重复的文件 (a file twice in the zip): %1")
                        .arg(QString::fromUtf8(entry.name))};
        seen.insert(key);
    }
    // What the entries say they hold, against the drive: a small zip may unpack to
    // gigabytes, each entry within its own cap.
    qint64 needed = 0;
    // Counts just what will be written: folders and kept files are skipped, as in the loop below.
    // An entry that claims more than the cap adds only the cap, so claims of 30 MiB and 600 MiB
    // make 542 MiB.
    for (const release_zip::Entry& entry : archive.entries)
        if (!entry.name.endsWith('/') &&
            !paths.kept.contains(QString::fromUtf8(entry.name), Qt::CaseInsensitive))
            needed += std::min(entry.size, MAX_ENTRY_SIZE);
    // What an earlier attempt left goes before the drive is measured, so its space counts as
    // available and none of its files mix with the new ones.
    QDir(paths.staging()).removeRecursively();
    // The drive is asked about the parent folder because the staging folder does not exist at this
    // point. If the drive cannot be determined, the check is passed over.
    if (const QStorageInfo drive(QFileInfo(paths.staging()).absolutePath());
        drive.isValid() && needed > drive.bytesAvailable())
        return {{},
                QStringLiteral("磁盘空间不足：解压需要 %1 MiB，可用 %2 MiB (not enough disk "
                               "space to unpack)")
                    .arg(double(needed) / (1 << 20), 0, 'f', 1)
                    .arg(double(drive.bytesAvailable()) / (1 << 20), 0, 'f', 1)};
    if (!QDir().mkpath(paths.staging()))
        return {{}, QStringLiteral("无法创建文件夹 %1").arg(paths.staging())};
    Unpacked unpacked;
    for (size_t i = 0; i < archive.entries.size(); ++i) {
        const release_zip::Entry& entry = archive.entries[i];
        if (entry.name.endsWith('/') ||
            paths.kept.contains(QString::fromUtf8(entry.name), Qt::CaseInsensitive))
            continue;
        auto content = release_zip::extract(zip, entry, MAX_ENTRY_SIZE);
        if (const QString* error = std::get_if<QString>(&content))
            return {{}, *error};
        QByteArray& bytes = std::get<QByteArray>(content);
        QString relative = QString::fromUtf8(entry.name);
        // The program is patched in memory, before anything is written, and takes the name it has
        // in this installation, whatever the zip calls it.
        if (i == program) {
            auto slots_found = brand::find_slots(bytes);
            if (const QString* error = std::get_if<QString>(&slots_found))
                return {{}, *error};
            const brand::Slots& found_slots = std::get<brand::Slots>(slots_found);
            // A plain release serves the server its owner set here; a branded one
            // moves the players to what it names.
            if (!brand::is_branded(found_slots))
                if (const QString error = brand::write_owner_values(bytes, found_slots, owner);
                    !error.isEmpty())
                    return {{}, error};
            relative = paths.program;
        }
        const QString target = path_in(paths.staging(), relative);
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile file(target);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
            return {{}, QStringLiteral("无法写入 %1: %2").arg(target, file.errorString())};
        file.close();
        // The bytes must be on the disk before swap_in() renames the file into place: after a
        // power cut, a rename could otherwise survive while the content does not.
        if (const QString error = sync_to_disk(target); !error.isEmpty())
            return {{}, error};
        if (i == program)
            file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeGroup |
                                QFile::ExeOther);
        else
            unpacked.files << relative;
    }
    // The program goes last, wherever it stood in the zip. swap_in() keeps this order, and
    // recover() relies on it: once the program is in, every other file is in too.
    unpacked.files << paths.program;
    return unpacked;
}

} // namespace

// On success the staging folder stays, for swap_in() to move its files out; on an error it is
// removed here, whichever step failed.
Unpacked unpack(const QByteArray& zip, const Paths& paths, const brand::OwnerValues& owner) {
    Unpacked unpacked = unpack_into_staging(zip, paths, owner);
    if (!unpacked.error.isEmpty())
        QDir(paths.staging()).removeRecursively();
    return unpacked;
}

// Gives nothing for a file that is absent, is not a JSON object or holds a refused name. Missing
// or mistyped fields are tolerated and read as empty.
std::optional<Journal> read_journal(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // With exceptions off, broken JSON becomes a discarded value, which is not an object and so is
    // refused by the next check.
    const auto document = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (!document.is_object())
        return std::nullopt;
    Journal journal;
    const auto text = [&](const char* key) {
        const auto it = document.find(key);
        return it != document.end() && it->is_string()
                   ? QString::fromStdString(it->get<std::string>())
                   : QString();
    };
    const auto list = [&](const char* key) {
        QStringList names;
        const auto it = document.find(key);
        if (it != document.end() && it->is_array())
            for (const auto& name : *it)
                if (name.is_string())
                    names << QString::fromStdString(name.get<std::string>());
        return names;
    };
    const QString step = text("step");
    // Any other word, "swapping" included, leaves the step that Journal starts with.
    if (step == u"swapped")
        journal.step = Step::Swapped;
    else if (step == u"confirmed")
        journal.step = Step::Confirmed;
    journal.version = text("version");
    journal.files = list("files");
    journal.replaced = list("replaced");
    // Names that did not come from unpack() are none of the journal's business.
    const auto unsafe = [](const QString& name) { return !entry_refusal(name.toUtf8()).isEmpty(); };
    // One bad name refuses the whole journal: revert() deletes and renames by these names, so they
    // must stay inside the program folder.
    if (std::ranges::any_of(journal.files, unsafe) || std::ranges::any_of(journal.replaced, unsafe))
        return std::nullopt;
    return journal;
}

// Moves the staged files into the program folder, in the order given, which must have the program
// last. Returns an empty string once all are in and the journal says so; a failed move or a failed
// last write is undone through revert(). `rename_file` stands in for replace_file() when given,
// and reports success by an empty string.
QString swap_in(const Paths& paths, const QStringList& files, const QString& version,
                const Rename& rename_file) {
    const Rename rename = rename_file ? rename_file : [](const QString& from, const QString& to) {
        return replace_file(from, to);
    };
    Journal journal{Step::Swapping, version, files, {}};
    for (const QString& file : files) {
        const QString target = path_in(paths.program_dir, file);
        // An old copy of an earlier update would be taken for this one's.
        if (QFileInfo::exists(old_of(target)) && !QFile::remove(old_of(target)))
            return QStringLiteral("无法删除 %1").arg(QDir::toNativeSeparators(old_of(target)));
        // Tells revert() what to do with each file: one listed here gets its old copy back, one
        // not listed is new and is deleted.
        if (QFileInfo::exists(target))
            journal.replaced << file;
    }
    // Must be on disk before the first move, as revert() reads its list from there. A failure up
    // to here has moved nothing.
    if (const QString error = write_journal(paths.journal, journal); !error.isEmpty())
        return error;
    for (const QString& file : files) {
        const QString target = path_in(paths.program_dir, file);
        QDir().mkpath(QFileInfo(target).absolutePath());
        QString error;
        // If moving the present file aside fails, the staged one is not moved, so the present file
        // is not overwritten without an old copy.
        if (journal.replaced.contains(file))
            error = rename(target, old_of(target));
        if (error.isEmpty())
            error = rename(path_in(paths.staging(), file), target);
        if (!error.isEmpty()) {
            revert(paths);
            return QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(target), error);
        }
    }
    journal.step = Step::Swapped;
    if (const QString error = write_journal(paths.journal, journal); !error.isEmpty()) {
        revert(paths);
        return error;
    }
    return {};
}

// Undoes a swap from any point, whatever step the journal names, and returns the files it could
// not restore, one a line. It can be repeated: a file already restored has no old copy left and is
// passed over.
QString revert(const Paths& paths) {
    QStringList unrestored;
    if (const auto journal = read_journal(paths.journal)) {
        // Backwards, so the program, swapped in last, is the first to be restored.
        for (auto file = journal->files.crbegin(); file != journal->files.crend(); ++file) {
            const QString target = path_in(paths.program_dir, *file);
            if (!journal->replaced.contains(*file)) {
                QFile::remove(target); // new with this update
            } else if (QFileInfo::exists(old_of(target))) {
                // Without an old copy a replaced file was never moved aside, or is already back,
                // so it is left as it stands.
                if (const QString error = replace_file(old_of(target), target); !error.isEmpty())
                    unrestored << QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(target),
                                                               error);
            }
        }
    }
    // A journal that cannot be acted on in full stays, for the next start to try again.
    if (unrestored.isEmpty())
        forget(paths);
    return unrestored.join(u'\n');
}

// True only when this call recorded the confirmation. The old copies stay for now: a later
// recover() finds the confirmed step and deletes them.
bool confirm(const Paths& paths, const QString& running_version) {
    std::optional<Journal> journal = read_journal(paths.journal);
    if (!journal || journal->step != Step::Swapped || journal->version != running_version)
        return false;
    journal->step = Step::Confirmed;
    return write_journal(paths.journal, *journal).isEmpty();
}

// Settles whatever an earlier run left behind. Returns an empty string when there is nothing to
// report, otherwise the text about an update that was undone.
QString recover(const Paths& paths, const QString& running_version) {
    std::optional<Journal> journal = read_journal(paths.journal);
    if (!journal) {
        // A kill while unpacking, or a journal that is not one: nothing was swapped
        // that it could undo.
        QDir(paths.staging()).removeRecursively();
        QFile::remove(paths.journal);
        return {};
    }
    const QString program = path_in(paths.program_dir, paths.program);
    // Say the journal names 1.3 and is still at swapping. If 1.3 is running and the program has an
    // old copy, the last move was done and only the journal lagged behind; if the older version is
    // running, the update is reverted below.
    if (journal->step == Step::Swapping && QFileInfo::exists(old_of(program)) &&
        journal->version == running_version) {
        // Killed after the program, the last file, was in: the swap is whole.
        journal->step = Step::Swapped;
        // Written back because confirm() reads the step from disk and accepts only a swapped one.
        write_journal(paths.journal, *journal);
    }
    switch (journal->step) {
    case Step::Confirmed: {
        // The old program may still be ending: what it holds goes next time.
        bool all_gone = true;
        for (const QString& file : std::as_const(journal->replaced)) {
            const QString old = old_of(path_in(paths.program_dir, file));
            // The removal stands before `&& all_gone`, so a file that cannot be deleted does not
            // keep the following ones from being tried.
            all_gone = (!QFileInfo::exists(old) || QFile::remove(old)) && all_gone;
        }
        if (all_gone)
            forget(paths);
        return {};
    }
    case Step::Swapped:
        // With another version running, the new program is not the one in use, so the swap is
        // undone like an unfinished one.
        if (journal->version == running_version)
            return {}; // this is the new program: it confirms once it works
        [[fallthrough]];
    case Step::Swapping:
        break;
    }
    const QString unrestored = revert(paths);
    return failure_text(unrestored.isEmpty()
                            ? QStringLiteral("更新被中断 (the update was interrupted)")
                            : unrestored);
}

QString failure_text(const QString& reason) {
    return QStringLiteral("❌ 程序更新失败，已恢复原版本: %1").arg(reason);
}

// The last sentence points to a reason below this text; only the version is filled in here, so the
// caller has to add the reason.
QString failure_advice(const QString& version) {
    return QStringLiteral(
               "❌ 程序更新失败，已恢复原版本。\n\n新版启动器 v%1 无法安装，本启动器可以照常使用，"
               "在服务器重新发布之前不会再次提示。\n请把下面的原因告诉服务器管理员（服主）。")
        .arg(version);
}

} // namespace launcher_update
