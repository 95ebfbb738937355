#pragma once

#include <QString>

// Why `name` is not one plain file name that every system can hold, empty when it
// is: empty, "." or "..", a path separator or another character Windows forbids,
// a control character, or a reserved device name. The launcher places packages
// under such names only, and the publisher publishes no other.
QString file_name_refusal(const QString& name);
// What is wrong with the name, for messages of other words than the launcher's.
enum class FileNameProblem { None, Empty, Character, Device };
FileNameProblem file_name_problem(const QString& name);

// A file name as Windows compares names, ignoring case: one file, one key, on every
// system, so that a set that works here works on a player's Windows too.
inline QString file_key(const QString& name) {
    return name.toCaseFolded();
}

// What the publisher writes beside a package and beside the catalogue, and where
// the launcher looks for them: the name with this added.
inline constexpr char CHUNK_INDEX_SUFFIX[] = ".chunks";
inline constexpr char FINE_INDEX_SUFFIX[] = ".fine";
inline constexpr char SIGNATURE_SUFFIX[] = ".minisig";
inline constexpr char TORRENT_SUFFIX[] = ".torrent";
