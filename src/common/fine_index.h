#pragma once

#include "chunks.h"

#include <QByteArray>
#include <optional>
#include <vector>

// The second level of the chunk index: every chunk of the index cut again, finer,
// so that an update fetches only the parts of a changed chunk that it lacks. The
// file beside the package (+ ".fine") holds a head, which a launcher fetches with
// the chunk index (a large package's only once its plan shows that it pays), and
// the fine chunks of every chunk, which it fetches by byte range for the chunks it
// lacks alone. Launchers that do not know it never ask
// for it: the chunk index stays as it was.
//
//   head:    magic "TRWFINE1", the fine lengths and hash bytes (u32 each), the
//            package's size (u64), its chunks (u32), its SHA-256 (32 bytes); then
//            each chunk's count of fine chunks (u8)
//   records: each chunk's fine chunks in order: length (u16), hash (4 bytes)
// All little-endian.
namespace fine_index {

// Fine chunks restart at every chunk boundary: each chunk's cut depends on its own
// bytes alone, wherever it lies in either file.
inline constexpr chunks::Lengths FINE{256, 512, 8 * 1024, 9};
inline constexpr int HASH_BYTES = 4; // of each fine chunk's SHA-256
inline constexpr qint64 RECORD_BYTES = 2 + HASH_BYTES;
inline constexpr qint64 HEADER_BYTES = chunks::HEADER_BYTES + 32;
// A chunk's fine chunks: all of them full but the last.
inline constexpr qint64 MOST_PER_CHUNK =
    (chunks::MAX_LENGTH + FINE.min - 1) / FINE.min; // fits the head's u8
static_assert(MOST_PER_CHUNK <= 0xff);

// The hash of a fine chunk: the low bytes of the index's hash of it.
inline quint64 fine_hash(quint64 chunk_hash) {
    return chunk_hash & ((quint64(1) << (8 * HASH_BYTES)) - 1);
}
inline quint64 fine_hash(const char* data, qint64 size) {
    return fine_hash(chunks::chunk_hash(data, size));
}

// The fine chunks of each chunk, in order.
using Fine = std::vector<std::vector<chunks::Chunk>>;

// Cuts `length` bytes, one chunk of the index, into fine chunks.
std::vector<chunks::Chunk> cut_chunk(const char* data, qint64 length);

// The file for a package of `size` bytes whose SHA-256 is `sha256` (32 bytes).
QByteArray write(const Fine& fine, qint64 size, const QByteArray& sha256);
inline qint64 head_bytes(size_t chunk_count) {
    return HEADER_BYTES + qint64(chunk_count);
}

// The head read against the chunk index it goes with: where each chunk's records
// lie in the file.
struct Head {
    std::vector<qint64> records; // of each chunk, and the end of the last
    std::vector<int> counts;     // of each chunk
};
// Nullopt unless `head` is the whole head of the fine index of this very package
// (`sha256` 32 bytes), cut with these lengths, for these chunks.
std::optional<Head> read_head(const QByteArray& head, const std::vector<chunks::Chunk>& index,
                              qint64 size, const QByteArray& sha256);
// One chunk's fine chunks from its records; nullopt unless there are `count`
// and they add up to `length`.
std::optional<std::vector<chunks::Chunk>> read_records(const char* data, qint64 size, int count,
                                                       qint64 length);

} // namespace fine_index
