#pragma once

// The launcher replacing itself with a newer release whose zip a signed catalogue
// names: the verified zip unpacked beside the program, the files swapped with the
// running ones, and all of it put back when the new program does not confirm that
// it works. Each step is in a journal in the working folder, so that a launcher
// started after a kill at any step finds one program whole and finishes or reverts.

#include "../common/brand_slots.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace launcher_update {

inline constexpr char JOURNAL_FILE[] = "launcher_update.json";
// The zip as it is downloaded, in the working folder.
inline constexpr char DOWNLOAD_FILE[] = "launcher_update.zip";
// The SHA-256 of the last launcher zip that failed to update this one, in the working
// directory: it is not offered again until the catalogue names other bytes.
inline constexpr char FAILED_FILE[] = "launcher_update_failed.txt";
// Beside the program, so that the swap is a rename on one volume.
inline constexpr char STAGING_FOLDER[] = ".tarrow-update";
inline constexpr char OLD_SUFFIX[] = ".old";
// How long the old program waits for the new one to say that it works.
inline constexpr int CONFIRM_MS = 30'000;

struct Paths {
    QString journal;     // in the working folder
    QString program_dir; // the running program's folder
    QString program;     // its file name there, which the new program takes
    // The player's files, which the working folder (most often the program's) holds:
    // no update replaces them, whatever its zip holds.
    QStringList kept = {};
    QString staging() const;
};

// Why the program's folder cannot take the new files (Program Files, a read-only
// share), empty when it can: found before anything is downloaded.
QString folder_refusal(const QString& program_dir);

// Why a zip entry may not be unpacked, empty when it may: a name that is absolute,
// climbs with "..", or names a device or another stream on Windows.
QString entry_refusal(const QByteArray& name);

struct Unpacked {
    QStringList files; // relative to the program's folder, the program last
    QString error;
};
// Unpacks a release zip into the staging folder, made anew, but for the kept files.
// Its program takes the running program's name and, when its owner's slots hold a
// release build's values, the running program's `owner` values; a branded one keeps
// its own.
Unpacked unpack(const QByteArray& zip, const Paths& paths, const brand::OwnerValues& owner);

enum class Step { Swapping, Swapped, Confirmed };
struct Journal {
    Step step = Step::Swapping;
    QString version;      // the new program's
    QStringList files;    // as unpacked, the program last
    QStringList replaced; // those that had a copy of the old program's
};
std::optional<Journal> read_journal(const QString& path);

// Renames one file over another; the seam where a test makes a rename fail.
using Rename = std::function<QString(const QString& from, const QString& to)>;

// Moves the running program's files aside (name + ".old") and the staged ones in,
// the program last. On a failure everything is put back and the reason returned.
QString swap_in(const Paths& paths, const QStringList& files, const QString& version,
                const Rename& rename = {});
// Puts the old program's files back, removes the new ones, the staging folder and
// the journal. Returns what could not be put back, empty when all was.
QString revert(const Paths& paths);
// The new program works: called by it once its window shows and its first catalogue
// check has ended. Whether there was a swap of `running_version` to confirm.
bool confirm(const Paths& paths, const QString& running_version);

// At start, before the window: finishes or reverts what an update left, and says
// which; empty when there was nothing to say.
QString recover(const Paths& paths, const QString& running_version);

// The reason the player reads when the old program is back.
QString failure_text(const QString& reason);
// What the player reads when the update to `version` failed: what happened and what
// to do, in Chinese; the reason goes beside it for the server owner.
QString failure_advice(const QString& version);

} // namespace launcher_update
