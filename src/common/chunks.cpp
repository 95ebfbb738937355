#include "chunks.h"

#include "sha256.h"

#include <QFile>
#include <QtEndian>
#include <array>
#include <cstring>

namespace chunks {
namespace {

// splitmix64 from a fixed seed: 256 well-mixed words, the same on every machine.
constexpr std::array<quint64, 256> make_gear() {
    std::array<quint64, 256> gear{};
    quint64 state = 0x7461'7272'6f77'0001; // "tarrow", 1
    for (quint64& word : gear) {
        state += 0x9e37'79b9'7f4a'7c15;
        quint64 z = state;
        z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9;
        z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11eb;
        word = z ^ (z >> 31);
    }
    return gear;
}
constexpr std::array<quint64, 256> GEAR = make_gear();

// The top bits of the hash see the most bytes. With 2^12 = 4 KiB on average:
// 13 bits must be zero below the average length, 11 above it.
constexpr quint64 top_bits(int count) {
    return ~quint64(0) << (64 - count);
}
constexpr quint64 STRICT_MASK = top_bits(13);
constexpr quint64 LOOSE_MASK = top_bits(11);
static_assert(AVERAGE_LENGTH == qint64(1) << 12);
static_assert(MAX_LENGTH <= 0xffff);

constexpr qint64 HEADER_SIZE = 8 + 4 * 3 + 4 + 8 + 4; // magic, lengths, hash bytes, size, count
constexpr qint64 ENTRY_SIZE = 2 + HASH_BYTES;

} // namespace

qint64 Cutter::next(const char* data, qint64 size) {
    boundary_ = false;
    for (qint64 i = 0; i < size; ++i) {
        hash_ = (hash_ << 1) + GEAR[quint8(data[i])];
        ++length_;
        if (length_ < MIN_LENGTH)
            continue;
        const quint64 mask = length_ < AVERAGE_LENGTH ? STRICT_MASK : LOOSE_MASK;
        if ((hash_ & mask) == 0 || length_ >= MAX_LENGTH) {
            boundary_ = true;
            length_ = 0;
            hash_ = 0;
            return i + 1;
        }
    }
    return size;
}

QByteArray chunk_hash(const char* data, qint64 size) {
    Sha256 hash;
    hash.add(data, size);
    return hash.digest().left(HASH_BYTES);
}

std::optional<FileChunks> file_chunks(const QString& path, bool whole_sha256,
                                      const std::atomic<bool>* stop) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    FileChunks result;
    Cutter cutter;
    Sha256 hash;
    Sha256 whole;
    qint64 length = 0;
    const auto end_chunk = [&] {
        result.chunks.push_back({length, hash.digest().left(HASH_BYTES)});
        length = 0;
    };
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (qint64 got; (got = file.read(buffer.data(), buffer.size())) != 0;) {
        if (got < 0 || (stop && *stop))
            return std::nullopt;
        if (whole_sha256)
            whole.add(buffer.constData(), got);
        result.size += got;
        for (const char *p = buffer.constData(), *end = p + got; p < end;) {
            const qint64 used = cutter.next(p, end - p);
            hash.add(p, used);
            length += used;
            p += used;
            if (cutter.at_boundary())
                end_chunk();
        }
    }
    if (length > 0)
        end_chunk();
    if (whole_sha256)
        result.sha256 = whole.hex();
    return result;
}

qint64 max_index_size(qint64 file_size) {
    return HEADER_SIZE + (file_size / MIN_LENGTH + 1) * ENTRY_SIZE;
}

QByteArray write_index(const std::vector<Chunk>& chunks) {
    QByteArray index;
    index.reserve(HEADER_SIZE + qint64(chunks.size()) * ENTRY_SIZE);
    const auto put32 = [&](quint32 value) {
        const quint32 le = qToLittleEndian(value);
        index.append(reinterpret_cast<const char*>(&le), 4);
    };
    qint64 file_size = 0;
    for (const Chunk& chunk : chunks)
        file_size += chunk.length;
    index.append(INDEX_MAGIC, 8);
    put32(quint32(MIN_LENGTH));
    put32(quint32(AVERAGE_LENGTH));
    put32(quint32(MAX_LENGTH));
    put32(quint32(HASH_BYTES));
    const quint64 size_le = qToLittleEndian(quint64(file_size));
    index.append(reinterpret_cast<const char*>(&size_le), 8);
    put32(quint32(chunks.size()));
    for (const Chunk& chunk : chunks) {
        const quint16 length_le = qToLittleEndian(quint16(chunk.length));
        index.append(reinterpret_cast<const char*>(&length_le), 2);
        index.append(chunk.hash);
    }
    return index;
}

std::optional<std::vector<Chunk>> read_index(const QByteArray& index, qint64 file_size) {
    if (index.size() < HEADER_SIZE || std::memcmp(index.constData(), INDEX_MAGIC, 8) != 0)
        return std::nullopt;
    const uchar* p = reinterpret_cast<const uchar*>(index.constData()) + 8;
    const auto get32 = [&p] {
        const quint32 value = qFromLittleEndian<quint32>(p);
        p += 4;
        return value;
    };
    if (get32() != MIN_LENGTH || get32() != AVERAGE_LENGTH || get32() != MAX_LENGTH ||
        get32() != quint32(HASH_BYTES))
        return std::nullopt;
    const quint64 size = qFromLittleEndian<quint64>(p);
    p += 8;
    const quint32 count = get32();
    if (size != quint64(file_size) || index.size() != HEADER_SIZE + qint64(count) * ENTRY_SIZE)
        return std::nullopt;
    std::vector<Chunk> chunks(count);
    qint64 total = 0;
    for (quint32 i = 0; i < count; ++i) {
        const qint64 length = qFromLittleEndian<quint16>(p);
        p += 2;
        // Only the last chunk may be shorter than the minimum.
        if (length == 0 || length > MAX_LENGTH || (length < MIN_LENGTH && i + 1 < count))
            return std::nullopt;
        chunks[i] = {length, QByteArray(reinterpret_cast<const char*>(p), HASH_BYTES)};
        p += HASH_BYTES;
        total += length;
    }
    if (total != file_size)
        return std::nullopt;
    return chunks;
}

} // namespace chunks
