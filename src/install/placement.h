#pragma once

// Where packages go in the mods folder: the file operations. What Tarrow placed
// there is in placed_packages.h; what it owns, in mods_folder.h.

#include <QByteArray>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>

// Puts the downloaded file at the destination in one step: the old file stays
// until the new one is complete beside it, under a temporary name in the same folder.
// Returns an error description, empty on success.
// The staged copy is flushed to disk before it takes the real name; the new name is
// durable after sync_folder() of the destination's folder.
// While another program holds the destination open, `held` is asked, with the
// system's reason, whether to try again; the staged copy waits meanwhile.
using HeldOpen = std::function<bool(const QString& reason)>;
QString place_file(const QString& source, const QString& destination, const HeldOpen& held = {});

// What a package is staged as beside its destination.
inline constexpr char STAGED_SUFFIX[] = ".tarrow-part";
// Removes staged files that a crash left in the folder; nothing else is touched.
void remove_staged_files(const QString& folder);

// A file's size and modification time, as precisely as its file system keeps them.
struct FileStamp {
    qint64 size = -1;
    qint64 modified = 0; // in the file system's own ticks
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const QString& path);

// The path as the standard library's file calls take it, past 260 characters on
// Windows too.
std::filesystem::path native_path(const QString& path);
