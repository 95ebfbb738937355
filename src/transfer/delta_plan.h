#pragma once

// The pure half of an update from chunks: which chunks the old file has, which
// ranges of the package are still to come, and whether asking for them pays on
// the line measured.

#include "../common/chunks.h"

#include <deque>
#include <vector>

namespace delta {

// Requests in flight at once: no more connections than a browser opens to one host.
inline constexpr int MAX_REQUESTS = 4;
// The ranges of one request fit in a header line that servers take (nginx's and
// Apache's limit is 8 KiB).
inline constexpr qsizetype MAX_RANGE_HEADER = 4000;
// What a range costs in a multipart answer: its part's headers. Ranges closer than
// that are one.
inline constexpr qint64 PART_BYTES = 100;

// Consecutive chunks of the new package, fetched together: chunks of the index, or
// fine chunks of one of them.
struct Range {
    qint64 begin = 0, end = 0;  // bytes of the package
    size_t first = 0, last = 0; // chunks of the index, or fine chunks; last excluded
    qint64 fine_of = -1;        // the chunk whose fine chunks these are; -1: chunks
    bool operator==(const Range&) const = default;
};
// A chunk of the old file.
struct Span {
    qint64 offset = 0, length = 0;
    bool operator==(const Span&) const = default;
};
// Consecutive chunks found in the old file.
struct Copy {
    qint64 from, to, length;
    size_t first, last; // chunks of the index, last excluded
    bool operator==(const Copy&) const = default;
};

struct Plan {
    std::vector<Copy> copies;
    std::deque<Range> fetches;   // in order of the package
    std::vector<qint64> offsets; // of each chunk of the index, and the end
    std::vector<char> copied;    // of each chunk: whether the old file has it
    qint64 reused = 0;           // bytes taken from the old file
    // The old file's chunks that no chunk of the index took, in its order: where
    // the bytes around each change lie.
    std::vector<Span> unused;
    // Chunks not in the old file whose bytes an earlier chunk to fetch also has (a
    // run of zeros, a block repeated): each with that chunk, copied once it came.
    std::vector<std::pair<size_t, size_t>> repeats;
    qint64 repeated = 0; // their bytes
};
// Finds each chunk of the new package's `index` in the old file's chunks, anywhere
// in it, or earlier in the package; the chunks not found, adjacent ones joined, are
// the ranges to fetch.
Plan match(const std::vector<chunks::Chunk>& index, const std::vector<chunks::Chunk>& old_file);

// Ranges that lie closer than `gap` bytes become one: the chunks between come
// too, and are checked as they come. Only ranges of the same chunks are joined.
void join_close(std::deque<Range>& ranges, qint64 gap);

// The chunks to fetch that are worth cutting finer, when they are long enough to
// hold a few fine chunks: the first and the last of each run, a change's edges,
// where the old bytes lie beside the new, and every chunk of a short run. In order
// of the index.
std::vector<size_t> fine_candidates(const std::deque<Range>& fetches,
                                    const std::vector<chunks::Chunk>& index);
// The other chunks of the long runs, long enough to cut finer: changed in place
// (small edits packed close) or new content, which only the old file can tell.
// Only runs whose middle holds more than `least` bytes: less could not pay for the
// round trip a sample costs. In order of the index.
std::vector<size_t> fine_middles(const std::deque<Range>& fetches,
                                 const std::vector<chunks::Chunk>& index,
                                 const std::vector<size_t>& candidates, qint64 least);

// One in this many middles is cut finer first: what the old file holds of them
// decides for the rest.
inline constexpr size_t SAMPLE_EVERY = 8;
// `fetches` without the chunks in `taken` (in order of the index).
void remove_chunks(std::deque<Range>& fetches, const std::vector<size_t>& taken,
                   const std::vector<qint64>& offsets);

// The ranges of one request for a package of `size` bytes, as many as fit in its header.
qsizetype ranges_in_header(qint64 size);

// What the chunk index's transfer showed of the line; unknown (-1) on a line too
// fast to tell.
struct Line {
    qint64 round_trip_ms = -1;
    double bytes_per_ms = -1;
};
// Whether fetching `to_fetch` bytes in `ranges` ranges, `per_request` to a request
// and MAX_REQUESTS at once, takes longer than the whole package of `size` bytes.
bool slower_than_whole(const Line& line, qint64 size, qint64 to_fetch, size_t ranges,
                       qsizetype per_request);

// Whether the fine index pays for `candidates` bytes of chunks: their records cost
// `records` bytes and `round_trips` before the fine chunks can be asked for, which
// the `others` bytes of chunks fetched meanwhile may hide; about half of a changed
// chunk's bytes are found in the old file. On a line too fast to tell, bytes are
// the cost.
bool fine_pays(const Line& line, qint64 candidates, qint64 records, qint64 others,
               int round_trips = 1);

// Whether the records of `held` bytes of middles pay, when the sample found
// `found` of its bytes in the old file: the records cost `records` bytes and a
// round trip, and save about that share of the bytes.
bool middles_pay(const Line& line, qint64 held, qint64 records, double found);
// What the line moves in a round trip; 0 on a line too fast to tell.
qint64 round_trip_bytes(const Line& line);

} // namespace delta
