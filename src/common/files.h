#pragma once

#include <QByteArray>
#include <QString>
#include <filesystem>
#include <optional>

// Replaces the file's content in one step: on any failure the old file stays as
// it was. Returns an error description, empty on success.
QString write_file_atomically(const QString& path, const QByteArray& bytes);

// Flushes the file's data to stable storage, so that a rename that follows can
// never publish an empty or partial file after a power loss. Returns an error
// description, empty on success.
QString sync_to_disk(const QString& path);

// Renames `from` over `to` (on one volume) in one step, replacing a file there.
// Returns an error description, empty on success: on Windows the system's own
// message, in the system's language. On Windows the rename is durable when it
// returns; elsewhere after sync_folder() of the destination's folder.
// `held_open`, if given, tells whether it failed because another program holds
// `to` open, which only Windows refuses: a later try may succeed.
QString replace_file(const QString& from, const QString& to, bool* held_open = nullptr);

// Flushes a folder's entries (the names renamed into it) to disk; nothing to do on
// Windows, where the rename itself writes through.
QString sync_folder(const QString& path);

// The path for a Win32 call that must reach past MAX_PATH (260 characters): the
// absolute path in its "\\?\" form on Windows, where a mods folder deep in a
// library can pass that; the path itself elsewhere. Qt's own file calls do this
// themselves.
QString long_path(const QString& path);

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
