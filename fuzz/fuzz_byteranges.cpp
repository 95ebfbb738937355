// Multipart byteranges answers from a server, under the boundary "XyZ". Whatever
// is read goes on with offsets inside the part that announced them, in order, and
// reading the body in one piece, byte by byte or in odd pieces makes no difference.
#include "transfer/byteranges.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {
struct Trace {
    std::vector<qint64> parts; // first, last, total of each
    std::string bytes;
    bool ok = true, closed = false;
    bool operator==(const Trace&) const = default;
};

Trace read(const char* data, qint64 size, qint64 step) {
    Trace trace;
    qint64 next = 0, last = -1;
    byteranges::Reader reader(
        "XyZ",
        [&](qint64 first, qint64 end, qint64 total) {
            if (first > end)
                std::abort();
            trace.parts.insert(trace.parts.end(), {first, end, total});
            next = first, last = end;
            return true;
        },
        [&](qint64 offset, const char* bytes, qint64 n) {
            if (offset != next || n <= 0 || offset + n - 1 > last)
                std::abort();
            next += n;
            trace.bytes.append(bytes, size_t(n));
            return true;
        });
    for (qint64 at = 0; at < size && trace.ok; at += step)
        trace.ok = reader.feed(data + at, std::min(step, size - at));
    trace.closed = reader.closed();
    if (trace.closed && !trace.ok)
        std::abort();
    return trace;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* body = reinterpret_cast<const char*>(data);
    const Trace whole = read(body, qint64(size), qint64(size) + 1);
    if (whole.bytes.size() > size)
        std::abort();
    for (const qint64 step : {1, 7, 4096})
        if (read(body, qint64(size), step) != whole)
            std::abort();
    return 0;
}
