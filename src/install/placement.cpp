/*
 * Moves a finished download into place through a staged file in the destination's folder, so that
 * the last step is a replacement within one folder. The stages share one failure text: once it is
 * set, the later ones are skipped and the staged file is removed.
 */
#include "placement.h"

#include "../common/files.h"

#include <QDir>
#include <QFile>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

QString describe(const std::error_code& error) {
    return QString::fromLocal8Bit(error.message());
}
} // namespace

QString place_file(const QString& source, const QString& destination, const HeldOpen& held) {
    const fs::path from = native_path(source);
    const QString staged_path = destination + QLatin1String(STAGED_SUFFIX);
    const fs::path staged = native_path(staged_path);
    std::error_code error;
    // After a successful rename the source no longer exists; after the copy below it is still
    // there.
    fs::rename(from, staged, error);
    if (error) {
        // Another volume: copy, keeping the modification time.
        error.clear();
        fs::copy_file(from, staged, fs::copy_options::overwrite_existing, error);
        const auto modified = error ? fs::file_time_type() : fs::last_write_time(from, error);
        if (!error)
            fs::last_write_time(staged, modified, error);
    }
    QString failure = error ? describe(error) : QString();
    // Flushed before the replacement, or a crash could leave the real name on incomplete contents.
    if (failure.isEmpty())
        failure = sync_to_disk(staged_path);
    // Tries again only while the destination is held open and the callback agrees. Without a
    // callback, or for another kind of refusal, the first reason is returned.
    const auto replace = [&] {
        for (;;) {
            bool held_open = false;
            const QString refusal = replace_file(staged_path, destination, &held_open);
            if (refusal.isEmpty() || !held_open || !held || !held(refusal))
                return refusal;
        }
    };
    if (failure.isEmpty())
        failure = replace();
    if (!failure.isEmpty()) {
        // A failed clean-up must not hide the reason the placement failed.
        std::error_code ignored;
        fs::remove(staged, ignored);
    }
    return failure;
}

void remove_staged_files(const QString& folder) {
    const QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral("*") + QLatin1String(STAGED_SUFFIX)},
                                             QDir::Files | QDir::Hidden | QDir::System))
        if (name.endsWith(QLatin1String(STAGED_SUFFIX))) // the filter ignores case on Windows
            QFile::remove(dir.filePath(name));
}
