#pragma once

// The indexes that the publisher writes beside a package, for packages the tests
// hold in memory.

#include "common/chunks.h"
#include "common/fine_index.h"
#include "window_fixture.h"

#include <QDir>
#include <QTemporaryDir>
#include <utility>

inline chunks::FileChunks cut_of(const QByteArray& bytes, const chunks::Lengths* fine = nullptr) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("package.pak");
    write_file(path, bytes);
    return *chunks::file_chunks(path, fine);
}

inline QByteArray index_of(const QByteArray& bytes) {
    return chunks::write_index(cut_of(bytes).chunks);
}

// The fine index, and the length of its head.
inline std::pair<QByteArray, qint64> fine_index_of(const QByteArray& bytes) {
    const chunks::FileChunks cut = cut_of(bytes, &fine_index::FINE);
    return {fine_index::write(cut.fine, cut.size, QByteArray::fromHex(cut.sha256)),
            fine_index::head_bytes(cut.chunks.size())};
}
