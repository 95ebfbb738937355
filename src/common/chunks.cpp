#include "chunks.h"

#include "sha256.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QtEndian>
#include <array>
#include <cstring>
#include <thread>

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
static_assert(AVERAGE_LENGTH == qint64(1) << COARSE.average_bits);
static_assert(MAX_LENGTH <= 0xffff);

constexpr qint64 ENTRY_SIZE = 2 + HASH_BYTES;

} // namespace

Cutter::Cutter(const Lengths& lengths)
    : min_(lengths.min), average_(lengths.average), max_(lengths.max),
      strict_mask_(top_bits(lengths.average_bits + 1)),
      loose_mask_(top_bits(lengths.average_bits - 1)) {}

qint64 Cutter::next(const char* data, qint64 size) {
    boundary_ = false;
    quint64 hash = hash_;
    qint64 length = length_;
    for (qint64 i = 0; i < size; ++i) {
        hash = (hash << 1) + GEAR[quint8(data[i])];
        ++length;
        if (length < min_)
            continue;
        const quint64 mask = length < average_ ? strict_mask_ : loose_mask_;
        if ((hash & mask) == 0 || length >= max_) {
            boundary_ = true;
            restart();
            return i + 1;
        }
    }
    hash_ = hash;
    length_ = length;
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

// Bytes cut and hashed into pieces as they come; `ended` is told where in the
// bytes given each piece ends.
struct Pieces {
    explicit Pieces(const Lengths& lengths = COARSE) : cutter(lengths) {}
    Cutter cutter;
    Sha256 hash;
    qint64 length = 0;
    std::vector<Chunk> done;

    template <typename Ended> void add(const char* data, qint64 size, Ended ended) {
        for (qint64 at = 0; at < size;) {
            const qint64 used = cutter.next(data + at, size - at);
            hash.add(data + at, used);
            length += used;
            at += used;
            if (cutter.at_boundary()) {
                end();
                ended(at);
            }
        }
    }
    void add(const char* data, qint64 size) {
        add(data, size, [](qint64) {});
    }
    // The piece under way ends with the bytes; whether there was one.
    bool end() {
        if (length == 0)
            return false;
        done.push_back({length, truncated_hash(hash.digest())});
        length = 0;
        cutter.restart();
        return true;
    }
};

// The fine chunks of each chunk, as the chunks are cut.
struct FineCut {
    explicit FineCut(const Lengths& lengths) : pieces(lengths) {}
    Pieces pieces;
    std::vector<std::vector<Chunk>> chunks;

    void add(const char* data, qint64 size) { pieces.add(data, size); }
    void end_chunk() {
        pieces.end();
        chunks.push_back(std::move(pieces.done));
        pieces.done.clear();
    }
};

// Cuts `length` bytes of `file` from its current position into `chunks`, the
// last one ending with them; adds them to `whole` if given.
bool cut_part(QFile& file, qint64 length, std::vector<Chunk>& chunks, Sha256* whole,
              const std::atomic<bool>* stop) {
    Pieces cut;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (qint64 left = length; left > 0;) {
        const qint64 got = file.read(buffer.data(), qMin<qint64>(left, buffer.size()));
        if (got <= 0 || (stop && *stop))
            return false;
        left -= got;
        if (whole)
            whole->add(buffer.constData(), got);
        cut.add(buffer.constData(), got);
    }
    cut.end();
    chunks = std::move(cut.done);
    return true;
}

// The cut, the fine cut and the whole file's hash, each on its own thread, a block
// at a time: while the cut goes through a block and the hash follows it, the fine
// cut goes through the block before, whose chunk ends the cut has found.
bool cut_with_fine(QFile& file, FileChunks& result, Sha256& whole, const Lengths& lengths) {
    constexpr qint64 BLOCK = 8 << 20;
    struct Block {
        QByteArray bytes = QByteArray(BLOCK, Qt::Uninitialized);
        qint64 size = 0;
        std::vector<qint64> ends; // of chunks within it
    };
    Block blocks[2];
    // The fine cut of a chunk depends on its bytes alone: a block's chunks are cut
    // finer in two halves at once, the first going on from the block before.
    std::vector<std::vector<Chunk>> fine_chunks;
    auto fine = std::make_unique<FineCut>(lengths);
    const auto cut_finer = [&](const Block& block) {
        const auto cut = [&block](FineCut& into, size_t from, size_t to, qint64 at) {
            for (size_t i = from; i < to; ++i) {
                into.add(block.bytes.constData() + at, block.ends[i] - at);
                into.end_chunk();
                at = block.ends[i];
            }
            if (to == block.ends.size())
                into.add(block.bytes.constData() + at, block.size - at);
        };
        const size_t half = block.ends.size() / 2;
        if (half == 0)
            return cut(*fine, 0, block.ends.size(), 0);
        auto second = std::make_unique<FineCut>(lengths);
        std::thread other(cut, std::ref(*second), half, block.ends.size(), block.ends[half - 1]);
        cut(*fine, 0, half, 0);
        other.join();
        std::move(fine->chunks.begin(), fine->chunks.end(), std::back_inserter(fine_chunks));
        std::move(second->chunks.begin(), second->chunks.end(), std::back_inserter(fine_chunks));
        second->chunks.clear();
        fine = std::move(second); // with the chunk that goes on into the next block
    };
    Pieces cut;
    int k = 0;
    for (qint64 left = result.size; left > 0; ++k) {
        Block& block = blocks[k % 2];
        block.size = file.read(block.bytes.data(), qMin(left, BLOCK));
        block.ends.clear();
        if (block.size <= 0)
            return false;
        left -= block.size;
        std::thread hashing([&whole, &block] { whole.add(block.bytes.constData(), block.size); });
        std::thread finer;
        if (k > 0)
            finer = std::thread(cut_finer, std::cref(blocks[(k + 1) % 2]));
        cut.add(block.bytes.constData(), block.size,
                [&block](qint64 at) { block.ends.push_back(at); });
        hashing.join();
        if (finer.joinable())
            finer.join();
    }
    if (k > 0) {
        Block& last = blocks[(k + 1) % 2];
        if (cut.end())
            last.ends.push_back(last.size);
        cut_finer(last);
    }
    result.chunks = std::move(cut.done);
    std::move(fine->chunks.begin(), fine->chunks.end(), std::back_inserter(fine_chunks));
    result.fine = std::move(fine_chunks);
    return true;
}

} // namespace

std::optional<FileChunks> file_chunks(const QString& path, const Lengths* fine) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    FileChunks result;
    result.size = file.size();
    Sha256 whole;
    if (fine ? !cut_with_fine(file, result, whole, *fine)
             : !cut_part(file, result.size, result.chunks, &whole, nullptr))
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
    return HEADER_BYTES + (file_size / MIN_LENGTH + 1) * ENTRY_SIZE;
}

void write_header(QByteArray& out, const char* magic, const Lengths& lengths, int hash_bytes,
                  const Header& header) {
    out.append(magic, 8);
    for (const qint64 value : {lengths.min, lengths.average, lengths.max, qint64(hash_bytes)})
        append_le(out, quint32(value));
    append_le(out, header.size);
    append_le(out, header.count);
}

std::optional<Header> read_header(const QByteArray& bytes, const char* magic,
                                  const Lengths& lengths, int hash_bytes) {
    if (bytes.size() < HEADER_BYTES || std::memcmp(bytes.constData(), magic, 8) != 0)
        return std::nullopt;
    const uchar* p = reinterpret_cast<const uchar*>(bytes.constData()) + 8;
    for (const qint64 value : {lengths.min, lengths.average, lengths.max, qint64(hash_bytes)}) {
        if (qFromLittleEndian<quint32>(p) != quint64(value))
            return std::nullopt;
        p += 4;
    }
    return Header{qFromLittleEndian<quint64>(p), qFromLittleEndian<quint32>(p + 8)};
}

QByteArray write_index(const std::vector<Chunk>& chunks) {
    QByteArray index;
    index.reserve(HEADER_BYTES + qint64(chunks.size()) * ENTRY_SIZE);
    quint64 file_size = 0;
    for (const Chunk& chunk : chunks)
        file_size += quint64(chunk.length);
    write_header(index, INDEX_MAGIC, COARSE, HASH_BYTES, {file_size, quint32(chunks.size())});
    for (const Chunk& chunk : chunks) {
        append_le(index, quint16(chunk.length));
        append_le(index, chunk.hash, HASH_BYTES);
    }
    return index;
}

std::optional<std::vector<Chunk>> read_index(const QByteArray& index, qint64 file_size) {
    const std::optional<Header> header = read_header(index, INDEX_MAGIC, COARSE, HASH_BYTES);
    if (!header || header->size != quint64(file_size) ||
        index.size() != HEADER_BYTES + qint64(header->count) * ENTRY_SIZE)
        return std::nullopt;
    const quint32 count = header->count;
    const uchar* p = reinterpret_cast<const uchar*>(index.constData()) + HEADER_BYTES;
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
