#include "delta_plan.h"

#include <QByteArray>
#include <algorithm>
#include <cmath>

namespace delta {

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
    Plan plan;
    at = 0;
    plan.offsets.resize(index.size() + 1);
    plan.copied.assign(index.size(), false);
    for (size_t i = 0; i < index.size(); ++i) {
        plan.offsets[i] = at;
        const qint64 length = index[i].length;
        const auto found = std::lower_bound(local.begin(), local.end(), Local{index[i].hash, 0, 0});
        if (found != local.end() && found->hash == index[i].hash && found->length == length) {
            const qint64 from = found->offset;
            std::vector<Copy>& copies = plan.copies;
            if (!copies.empty() && copies.back().from + copies.back().length == from &&
                copies.back().last == i) {
                copies.back().length += length;
                copies.back().last = i + 1;
            } else {
                copies.push_back({from, at, length, i, i + 1});
            }
            plan.copied[i] = true;
            plan.reused += length;
        } else if (!plan.fetches.empty() && plan.fetches.back().last == i) {
            plan.fetches.back().end += length; // adjacent missing chunks: one range
            plan.fetches.back().last = i + 1;
        } else {
            plan.fetches.push_back({at, at + length, i, i + 1});
        }
        at += length;
    }
    plan.offsets[index.size()] = at;
    return plan;
}

void join_close(std::deque<Range>& ranges, qint64 gap) {
    std::deque<Range> joined;
    for (const Range& range : ranges) {
        if (!joined.empty() && range.begin - joined.back().end < gap) {
            joined.back().end = range.end;
            joined.back().last = range.last;
        } else {
            joined.push_back(range);
        }
    }
    ranges = std::move(joined);
}

qsizetype ranges_in_header(qint64 size) {
    const qsizetype digits = QByteArray::number(size).size();
    return std::max<qsizetype>(1, MAX_RANGE_HEADER / (2 * digits + 2));
}

bool slower_than_whole(const Line& line, qint64 size, qint64 to_fetch, size_t ranges,
                       qsizetype per_request) {
    if (line.round_trip_ms < 0 || line.bytes_per_ms <= 0)
        return false; // a line too fast to tell: ranges cost nothing on it
    const double requests = std::ceil(double(ranges) / double(per_request));
    const double rounds = std::ceil(requests / MAX_REQUESTS);
    const double ranges_ms =
        double(to_fetch) / line.bytes_per_ms + rounds * double(line.round_trip_ms);
    const double whole_ms = double(size) / line.bytes_per_ms + double(line.round_trip_ms);
    return ranges_ms >= whole_ms;
}

} // namespace delta
