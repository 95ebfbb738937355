#include "chunks.h"

#include "sha256.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>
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

quint64 truncated_hash(const QByteArray& digest) {
    static_assert(HASH_BYTES <= 8);
    quint64 hash = 0;
    for (int i = HASH_BYTES - 1; i >= 0; --i)
        hash = hash << 8 | quint8(digest[i]);
    return hash;
}

quint64 chunk_hash(const char* data, qint64 size) {
    Sha256 hash;
    hash.add(data, size);
    return truncated_hash(hash.digest());
}

namespace {

// Cuts `length` bytes of `file` from its current position into `chunks`, the
// last one ending with them; adds them to `whole` if given.
bool cut_part(QFile& file, qint64 length, std::vector<Chunk>& chunks, Sha256* whole,
              const std::atomic<bool>* stop) {
    Cutter cutter;
    Sha256 hash;
    qint64 chunk_length = 0;
    const auto end_chunk = [&] {
        chunks.push_back({chunk_length, truncated_hash(hash.digest())});
        chunk_length = 0;
    };
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (qint64 left = length; left > 0;) {
        const qint64 got = file.read(buffer.data(), qMin<qint64>(left, buffer.size()));
        if (got <= 0 || (stop && *stop))
            return false;
        left -= got;
        if (whole)
            whole->add(buffer.constData(), got);
        for (const char *p = buffer.constData(), *end = p + got; p < end;) {
            const qint64 used = cutter.next(p, end - p);
            hash.add(p, used);
            chunk_length += used;
            p += used;
            if (cutter.at_boundary())
                end_chunk();
        }
    }
    if (chunk_length > 0)
        end_chunk();
    return true;
}

} // namespace

std::optional<FileChunks> file_chunks(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    FileChunks result;
    result.size = file.size();
    Sha256 whole;
    if (!cut_part(file, result.size, result.chunks, &whole, nullptr))
        return std::nullopt;
    result.sha256 = whole.hex();
    return result;
}

std::optional<std::vector<Chunk>> cut_file(const QString& path, const std::atomic<bool>* stop) {
    const qint64 size = QFileInfo(path).size();
    // Slices of at least 16 MiB, one a processor.
    const size_t count =
        size_t(qBound(qint64(1), size / (16 << 20), qint64(QThread::idealThreadCount())));
    const int slices = int(count);
    std::vector<std::vector<Chunk>> parts(count);
    std::vector<char> ok(count, char(false));
    const auto cut_slice = [&](int k) {
        QFile file(path);
        const qint64 from = size * k / slices;
        ok[size_t(k)] =
            file.open(QIODevice::ReadOnly) && file.seek(from) &&
            cut_part(file, size * (k + 1) / slices - from, parts[size_t(k)], nullptr, stop);
    };
    // Qt threads, not bare ones: the cut uses Qt's files, which want a thread Qt knows.
    std::vector<std::unique_ptr<QThread>> threads;
    for (int k = 1; k < slices; ++k) {
        threads.emplace_back(QThread::create(cut_slice, k));
        threads.back()->start();
    }
    cut_slice(0);
    for (const auto& thread : threads)
        thread->wait();
    std::vector<Chunk> chunks;
    for (int k = 0; k < slices; ++k) {
        if (!ok[size_t(k)])
            return std::nullopt;
        chunks.insert(chunks.end(), parts[size_t(k)].begin(), parts[size_t(k)].end());
    }
    return chunks;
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
        const quint64 hash_le = qToLittleEndian(chunk.hash);
        index.append(reinterpret_cast<const char*>(&hash_le), HASH_BYTES);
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
        chunks[i] = {length, truncated_hash(QByteArray::fromRawData(
                                 reinterpret_cast<const char*>(p), HASH_BYTES))};
        p += HASH_BYTES;
        total += length;
    }
    if (total != file_size)
        return std::nullopt;
    return chunks;
}

} // namespace chunks
