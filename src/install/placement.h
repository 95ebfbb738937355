#pragma once

// Where packages go in the mods folder: the file operations. What Tarrow placed
// there is in placed_packages.h; what it owns, in mods_folder.h.

#include "../common/files.h"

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
