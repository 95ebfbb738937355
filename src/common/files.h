#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file's content in one step: on any failure the old file stays as
// it was. Returns an error description, empty on success.
QString write_file_atomically(const QString& path, const QByteArray& bytes);

// Flushes the file's data to stable storage, so that a rename that follows can
// never publish an empty or partial file after a power loss. Returns an error
// description, empty on success.
QString sync_to_disk(const QString& path);

// Renames `from` over `to` (on one volume) in one step, replacing a file there,
// and makes the new name durable before it returns. Returns an error
// description, empty on success: on Windows the system's own message, in the
// system's language.
QString replace_file(const QString& from, const QString& to);
