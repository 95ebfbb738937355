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

// Consecutive chunks of the new package, fetched together.
struct Range {
    qint64 begin = 0, end = 0;  // bytes of the package
    size_t first = 0, last = 0; // chunks of the index, last excluded
    bool operator==(const Range&) const = default;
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
};
// Finds each chunk of the new package's `index` in the old file's chunks, anywhere
// in it; the chunks not found, adjacent ones joined, are the ranges to fetch.
Plan match(const std::vector<chunks::Chunk>& index, const std::vector<chunks::Chunk>& old_file);

// Ranges that lie closer than `gap` bytes become one: the chunks between come
// too, and are checked as they come.
void join_close(std::deque<Range>& ranges, qint64 gap);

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

} // namespace delta
