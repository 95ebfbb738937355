/*
 * Cuts chunks into finer pieces and keeps them in an index: header, the package's SHA-256, a count
 * byte for each chunk, then the pieces' records in chunk order. read_head checks the front part
 * against the package's chunks and turns the counts into offsets. With these, read_records can
 * decode one chunk's records without the others.
 */
#include "fine_index.h"

#include <QtEndian>
#include <cstring>

namespace fine_index {
namespace {

constexpr char MAGIC[] = "TRWFINE1"; // 8 bytes; the last is the version

} // namespace

std::vector<chunks::Chunk> cut_chunk(const char* data, qint64 length) {
    std::vector<chunks::Chunk> fine;
    chunks::Cutter cutter(FINE);
    // The last piece ends with the chunk, wherever the hash would end it.
    for (qint64 at = 0; at < length;) {
        // next() stops at a boundary or at the end of the chunk, so the last piece may be shorter
        // than FINE.min.
        const qint64 used = cutter.next(data + at, length - at);
        fine.push_back({used, fine_hash(data + at, used)});
        at += used;
    }
    return fine;
}

// `sha256` must be the 32 raw digest bytes, not hex, since read_head compares it in that form. The
// counts take one byte each, so a chunk can have at most 255 pieces.
QByteArray write(const Fine& fine, qint64 size, const QByteArray& sha256) {
    QByteArray out;
    chunks::write_header(out, MAGIC, FINE, HASH_BYTES, {quint64(size), quint32(fine.size())});
    out.append(sha256);
    for (const std::vector<chunks::Chunk>& chunk : fine)
        out.append(char(quint8(chunk.size())));
    for (const std::vector<chunks::Chunk>& chunk : fine)
        for (const chunks::Chunk& piece : chunk) {
            chunks::append_le(out, quint16(piece.length));
            chunks::append_le(out, fine_hash(piece.hash), HASH_BYTES);
        }
    return out;
}

std::optional<Head> read_head(const QByteArray& head, const std::vector<chunks::Chunk>& index,
                              qint64 size, const QByteArray& sha256) {
    if (head.size() != head_bytes(index.size()))
        return std::nullopt;
    const std::optional<chunks::Header> header = chunks::read_header(head, MAGIC, FINE, HASH_BYTES);
    const uchar* p = reinterpret_cast<const uchar*>(head.constData()) + chunks::HEADER_BYTES;
    if (!header || header->size != quint64(size) || header->count != index.size() ||
        sha256.size() != 32 || std::memcmp(p, sha256.constData(), 32) != 0)
        return std::nullopt;
    p += 32;
    Head result;
    result.records.reserve(index.size() + 1);
    result.counts.reserve(index.size());
    qint64 at = head.size();
    for (const chunks::Chunk& chunk : index) {
        // Full fine chunks but the last, none longer than the longest.
        const int count = *p++;
        // Both bounds round up. With a minimum of 100 and a maximum of 1000, a chunk of 2500 bytes
        // has 3 to 25 pieces.
        if (count < (chunk.length + FINE.max - 1) / FINE.max ||
            count > (chunk.length + FINE.min - 1) / FINE.min)
            return std::nullopt;
        result.records.push_back(at);
        result.counts.push_back(count);
        at += count * RECORD_BYTES;
    }
    // One offset past the last chunk, so that chunk i's records run from records[i] to records[i +
    // 1], the last chunk included.
    result.records.push_back(at);
    return result;
}

std::optional<std::vector<chunks::Chunk>> read_records(const char* data, qint64 size, int count,
                                                       qint64 length) {
    // An exact size keeps the reads below within `data`.
    if (size != count * RECORD_BYTES)
        return std::nullopt;
    std::vector<chunks::Chunk> fine(static_cast<size_t>(count));
    const uchar* p = reinterpret_cast<const uchar*>(data);
    qint64 total = 0;
    for (int i = 0; i < count; ++i) {
        const qint64 piece = qFromLittleEndian<quint16>(p);
        quint64 hash = 0;
        // From the highest byte down, so the first stored byte ends up lowest.
        for (int b = HASH_BYTES - 1; b >= 0; --b)
            hash = hash << 8 | p[2 + b];
        p += RECORD_BYTES;
        if (piece == 0 || piece > FINE.max || (piece < FINE.min && i + 1 < count))
            return std::nullopt;
        fine[size_t(i)] = {piece, hash};
        total += piece;
    }
    // Lengths that pass one by one must still add up to the chunk, or piece positions would drift
    // from its bytes.
    if (total != length)
        return std::nullopt;
    return fine;
}

} // namespace fine_index
