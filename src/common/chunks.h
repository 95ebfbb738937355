#pragma once

#include <QByteArray>
#include <QString>
#include <QtEndian>
#include <QtGlobal>
#include <atomic>
#include <optional>
#include <vector>

// Content-defined chunks of a package, and the chunk index that the publisher
// writes beside it, so that an update can fetch only the chunks that changed.
// The cut is FastCDC's (a gear hash over the last 64 bytes, normalised chunking
// with a stricter mask below the average length and a looser one above it); its
// parameters and the gear table are part of the index format: a client that
// cuts differently finds nothing to reuse.
namespace chunks {

// Chosen by measuring the bytes an update moves, index included, against zsync's
// (see docs/transfers.md): smaller chunks lose less around each change, larger ones make
// a smaller index.
inline constexpr qint64 MIN_LENGTH = 1024;
inline constexpr qint64 AVERAGE_LENGTH = 4 * 1024;
inline constexpr qint64 MAX_LENGTH = 32 * 1024;   // a chunk's length fits in 16 bits
inline constexpr int HASH_BYTES = 6;              // of each chunk's SHA-256
inline constexpr char INDEX_MAGIC[] = "TRWCHNK2"; // 8 bytes; the last is the version

// The lengths a cut aims at. The gear hash at a byte depends on the 64 bytes before
// it alone, and no cut looks at it before its minimum length: two cuts of the same
// bytes agree on the hash wherever either looks, whatever boundaries the other drew.
struct Lengths {
    qint64 min, average, max;
    int average_bits; // average == 2^average_bits
};
inline constexpr Lengths COARSE{MIN_LENGTH, AVERAGE_LENGTH, MAX_LENGTH, 12};

// Finds the chunk boundaries of a stream fed to it piece by piece.
class Cutter {
public:
    explicit Cutter(const Lengths& lengths = COARSE);
    // How many of the `size` bytes belong to the current chunk; at_boundary()
    // then says whether the chunk ends after them.
    qint64 next(const char* data, qint64 size);
    bool at_boundary() const { return boundary_; }
    // The current chunk ends here, whatever the hash says.
    void restart() { hash_ = 0, length_ = 0; }

private:
    qint64 min_, average_, max_;
    quint64 strict_mask_, loose_mask_;
    quint64 hash_ = 0;
    qint64 length_ = 0;
    bool boundary_ = false;
};

struct Chunk {
    qint64 length = 0;
    quint64 hash = 0; // the first HASH_BYTES bytes of its SHA-256, little-endian
};

// The index's hash of a chunk's bytes.
quint64 chunk_hash(const char* data, qint64 size);
// The same from a whole SHA-256 digest (32 bytes).
quint64 truncated_hash(const QByteArray& digest);

struct FileChunks {
    std::vector<Chunk> chunks;
    // Each chunk cut again with the finer lengths, when asked for.
    std::vector<std::vector<Chunk>> fine;
    QByteArray sha256; // of the whole file, lower-case hex
    qint64 size = 0;
};

// The chunks of a whole file and its SHA-256, in one read, and with `fine` given
// each chunk's fine chunks, restarting at every chunk; nullopt when it cannot be
// read.
std::optional<FileChunks> file_chunks(const QString& path, const Lengths* fine = nullptr);

// The chunks of a file cut for matching against an index, in slices on several
// threads: a slice's first chunks may differ from a cut in one piece, so a few
// chunks near the slice edges may go unmatched, and the cut takes a fraction of the
// time. Nullopt when the file cannot be read or `stop` was set.
std::optional<std::vector<Chunk>> cut_file(const QString& path,
                                           const std::atomic<bool>* stop = nullptr);

// The head both index files open with: a magic (8 bytes; the last is the version),
// the cut's lengths and hash bytes (u32 each), the package's size (u64) and its
// chunks (u32). All little-endian.
inline constexpr qint64 HEADER_BYTES = 8 + 4 * 4 + 8 + 4;
struct Header {
    quint64 size;
    quint32 count;
};
void write_header(QByteArray& out, const char* magic, const Lengths& lengths, int hash_bytes,
                  const Header& header);
// Nullopt unless `bytes` open with `magic`, `lengths` and `hash_bytes`.
std::optional<Header> read_header(const QByteArray& bytes, const char* magic,
                                  const Lengths& lengths, int hash_bytes);
// `value`'s low `bytes` bytes, little-endian.
template <typename Value> void append_le(QByteArray& out, Value value, int bytes = sizeof(Value)) {
    const Value le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&le), bytes);
}

QByteArray write_index(const std::vector<Chunk>& chunks);
// The most any index is read: 8 million chunks, a package of 32 GiB at the average
// chunk, whatever size a catalogue claims.
inline constexpr qint64 MAX_INDEX_BYTES = 64 << 20;
// The chunks of an index cut with these parameters for a file of `file_size`
// bytes; nullopt for anything else (other parameters, a damaged or short index).
std::optional<std::vector<Chunk>> read_index(const QByteArray& index, qint64 file_size);
// The largest index a file of `file_size` bytes can have.
qint64 max_index_size(qint64 file_size);

} // namespace chunks
