/*
 * Works out which bytes of a new package must be downloaded, and whether finer cuts or ranges are
 * worth their cost on the measured line. match splits the index into copies, repeats and fetches;
 * the other functions join, search or thin those fetches, or weigh bytes against round trips.
 * Nothing is kept between calls. The range functions rely on ranges and chunk numbers in ascending
 * order, because they compare only with the last entry, bisect, or walk two lists once.
 */
#include "delta_plan.h"

#include "../common/fine_index.h"

#include <QByteArray>
#include <algorithm>
#include <cmath>
#include <map>

namespace delta {

// Each index chunk ends up as a copy, a repeat or part of a fetch, tried in that order. Old chunks
// A (10 bytes), B (20) and index A, X (5), X, B give offsets 0, 10, 15, 20, 40, copies of A and B,
// one fetch of bytes 10 to 15, and the repeat (2, 1).
Plan match(const std::vector<chunks::Chunk>& index, const std::vector<chunks::Chunk>& old_file) {
    // Where each chunk of the old file lies, by its hash.
    struct Local {
        quint64 hash;
        qint64 offset, length;
        bool operator<(const Local& other) const { return hash < other.hash; }
    };
    std::vector<Local> local;
    local.reserve(old_file.size());
    qint64 at = 0;
    for (const chunks::Chunk& chunk : old_file) {
        local.push_back({chunk.hash, at, chunk.length});
        at += chunk.length;
    }
    std::sort(local.begin(), local.end());
    std::vector<char> taken(local.size(), false);
    // The first chunk to fetch of each content.
    std::map<std::pair<quint64, qint64>, size_t> fetched;
    Plan plan;
    at = 0;
    // The extra entry lets offsets[last] give the end of a range that reaches the last chunk.
    plan.offsets.resize(index.size() + 1);
    plan.copied.assign(index.size(), false);
    for (size_t i = 0; i < index.size(); ++i) {
        plan.offsets[i] = at;
        const qint64 length = index[i].length;
        const auto found = std::lower_bound(local.begin(), local.end(), Local{index[i].hash, 0, 0});
        if (found != local.end() && found->hash == index[i].hash && found->length == length) {
            taken[size_t(found - local.begin())] = true;
            const qint64 from = found->offset;
            std::vector<Copy>& copies = plan.copies;
            // Both sides must continue: the bytes in the old file and the chunk numbers in the
            // index. In A, X, B the old bytes of A and B touch, but last is 1 at chunk 2, so B
            // starts a new copy.
            if (!copies.empty() && copies.back().from + copies.back().length == from &&
                copies.back().last == i) {
                copies.back().length += length;
                copies.back().last = i + 1;
            } else {
                copies.push_back({from, at, length, i, i + 1});
            }
            plan.copied[i] = true;
            plan.reused += length;
        } else if (const auto [first, fresh] = fetched.try_emplace({index[i].hash, length}, i);
                   !fresh) {
            // try_emplace leaves an existing entry alone, so every repeat points at the first
            // chunk fetched, never at another repeat. A repeat also ends the current fetch, since
            // last no longer equals the next i.
            plan.repeats.emplace_back(i, first->second);
            plan.repeated += length;
        } else if (!plan.fetches.empty() && plan.fetches.back().last == i) {
            plan.fetches.back().end += length; // adjacent missing chunks: one range
            plan.fetches.back().last = i + 1;
        } else {
            plan.fetches.push_back({at, at + length, i, i + 1});
        }
        at += length;
    }
    plan.offsets[index.size()] = at;
    for (size_t i = 0; i < local.size(); ++i)
        if (!taken[i])
            plan.unused.push_back({local[i].offset, local[i].length});
    // local is ordered by hash, so the leftovers must be put back in file order.
    std::sort(plan.unused.begin(), plan.unused.end(),
              [](const Span& a, const Span& b) { return a.offset < b.offset; });
    return plan;
}

// With a gap of 100, ranges 0 to 50 and 120 to 200 become 0 to 200; a distance of exactly 100
// keeps them apart.
void join_close(std::deque<Range>& ranges, qint64 gap) {
    std::deque<Range> joined;
    for (const Range& range : ranges) {
        if (!joined.empty() && joined.back().fine_of == range.fine_of &&
            range.begin - joined.back().end < gap) {
            joined.back().end = range.end;
            joined.back().last = range.last;
        } else {
            joined.push_back(range);
        }
    }
    ranges = std::move(joined);
}

namespace {
// A chunk of fewer fine chunks than this is fetched as it is.
constexpr qint64 worth = 2 * fine_index::FINE.average;
// A longer run is new content but at its edges, or small changes packed close.
constexpr size_t short_run = 4;
} // namespace

std::vector<size_t> fine_middles(const std::deque<Range>& fetches,
                                 const std::vector<chunks::Chunk>& index,
                                 const std::vector<size_t>& candidates, qint64 least) {
    std::vector<size_t> middles;
    for (const Range& run : fetches) {
        // The same limit as in fine_candidates: a run of 4 is wholly candidates there, a run of 5
        // leaves 3 middles here.
        if (run.fine_of >= 0 || run.last - run.first <= short_run)
            continue;
        const size_t from = middles.size();
        qint64 bytes = 0;
        for (size_t chunk = run.first + 1; chunk + 1 < run.last; ++chunk)
            if (index[chunk].length >= worth &&
                !std::binary_search(candidates.begin(), candidates.end(), chunk)) {
                middles.push_back(chunk);
                bytes += index[chunk].length;
            }
        // Cuts back to the size before this run, which drops only its own chunks.
        if (bytes <= least)
            middles.resize(from);
    }
    return middles;
}

// For example, 50 ms at 2000 bytes a millisecond is 100000 bytes.
qint64 round_trip_bytes(const Line& line) {
    return line.round_trip_ms < 0 || line.bytes_per_ms <= 0
               ? 0
               : qint64(double(line.round_trip_ms) * line.bytes_per_ms);
}

bool middles_pay(const Line& line, qint64 held, qint64 records, double found) {
    return found * double(held) > double(records + round_trip_bytes(line));
}

std::vector<size_t> fine_candidates(const std::deque<Range>& fetches,
                                    const std::vector<chunks::Chunk>& index) {
    std::vector<size_t> candidates;
    const auto add = [&](size_t chunk) {
        if (index[chunk].length >= worth && (candidates.empty() || candidates.back() != chunk))
            candidates.push_back(chunk);
    };
    for (const Range& run : fetches) {
        // Here first and last count fine chunks, so they must not be used as positions in index.
        if (run.fine_of >= 0)
            continue;
        if (run.last - run.first <= short_run) {
            for (size_t chunk = run.first; chunk < run.last; ++chunk)
                add(chunk);
        } else {
            add(run.first);
            add(run.last - 1);
        }
    }
    return candidates;
}

// A range of chunks 3 to 8 (8 excluded) with 4 and 7 taken leaves 3 to 4 and 5 to 7. The pieces
// are rebuilt from the index's offsets with fine_of at -1, so call this before fine ranges are
// added.
void remove_chunks(std::deque<Range>& fetches, const std::vector<size_t>& taken,
                   const std::vector<qint64>& offsets) {
    std::deque<Range> left;
    auto next = taken.begin();
    for (const Range& range : fetches) {
        size_t from = range.first;
        for (; next != taken.end() && *next < range.last; ++next) {
            if (*next < from)
                continue;
            if (*next > from)
                left.push_back({offsets[from], offsets[*next], from, *next});
            from = *next + 1;
        }
        if (from < range.last)
            left.push_back({offsets[from], offsets[range.last], from, range.last});
    }
    fetches = std::move(left);
}

// A range needs two numbers of at most this many digits, a dash and a comma: a nine-digit size
// gives 4000 / 20 = 200. The minimum of 1 keeps the result usable as a divisor in
// slower_than_whole.
qsizetype ranges_in_header(qint64 size) {
    const qsizetype digits = QByteArray::number(size).size();
    return std::max<qsizetype>(1, MAX_RANGE_HEADER / (2 * digits + 2));
}

bool slower_than_whole(const Line& line, qint64 size, qint64 to_fetch, size_t ranges,
                       qsizetype per_request) {
    if (line.round_trip_ms < 0 || line.bytes_per_ms <= 0)
        return false; // a line too fast to tell: ranges cost nothing on it
    // 900 ranges at 200 to a request make 5 requests, and with 4 at once 2 rounds, so two round
    // trips are charged.
    const double requests = std::ceil(double(ranges) / double(per_request));
    const double rounds = std::ceil(requests / MAX_REQUESTS);
    const double ranges_ms =
        double(to_fetch) / line.bytes_per_ms + rounds * double(line.round_trip_ms);
    const double whole_ms = double(size) / line.bytes_per_ms + double(line.round_trip_ms);
    return ranges_ms >= whole_ms;
}

bool fine_pays(const Line& line, qint64 candidates, qint64 records, qint64 others,
               int round_trips) {
    if (candidates == 0)
        return false;
    // Bytes are the cost where the line is too fast to tell, but not more of them.
    if (line.round_trip_ms < 0 || line.bytes_per_ms <= 0)
        return records < candidates / 2;
    // Coarse: every byte of the candidates. Fine: their records, half their bytes, and
    // round trips that only the others' transfer can hide.
    const double round_trip_bytes = double(round_trips * line.round_trip_ms) * line.bytes_per_ms;
    // Once the others take longer than the round trips, they cancel out and only the records
    // against half the candidates count. With no others, the round trips weigh in full.
    return double(records) + std::max(double(others), round_trip_bytes) <
           double(candidates) / 2 + double(others);
}

} // namespace delta
