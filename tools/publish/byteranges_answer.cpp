/*
 * Builds the text around the parts of a multi-range answer and serves any stretch of the resulting
 * body on demand. Requested ranges are first resolved to spans and merged; the constructor then
 * fixes the headers, the closing delimiter and the total length. After that provide only reads
 * this state, mapping a body offset to text in memory or to bytes of the file.
 */
#include "byteranges_answer.h"

#include <algorithm>
#include <random>

ByterangesAnswer::Span ByterangesAnswer::resolve(std::ptrdiff_t from, std::ptrdiff_t to,
                                                 size_t size) {
    // A suffix is the last bytes; an open range runs to the end.
    const size_t first = from < 0 ? size - std::min(size, size_t(to)) : size_t(from);
    // With 1000 bytes, (-1, 200) gives 800 to 999, (900, -1) gives 900 to 999, and (900, 5000) is
    // cut to the same. The start must lie inside the file, or the length below would wrap.
    const size_t last = from < 0 || to < 0 ? size - 1 : std::min(size_t(to), size - 1);
    return {first, last - first + 1};
}

std::vector<ByterangesAnswer::Span> ByterangesAnswer::merged(std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.first < b.first; });
    std::vector<Span> joined;
    for (const Span& span : spans) {
        // Sorting lets each span be compared with the last joined one alone. 0-99 and 100-149
        // touch, since 100 <= 0 + 100, and become 150 bytes; the max keeps a span that contains
        // the next from shrinking.
        if (!joined.empty() && span.first <= joined.back().first + joined.back().length) {
            Span& last = joined.back();
            last.length = std::max(last.length, span.first + span.length - last.first);
        } else {
            joined.push_back(span);
        }
    }
    return joined;
}

ByterangesAnswer::ByterangesAnswer(const std::vector<Span>& spans, size_t size,
                                   const std::string& type) {
    // One generator per thread, so no lock is needed.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    boundary_ = "tarrow-" + std::to_string(random());
    for (const Span& span : spans) {
        // A span at 100 of length 50 in 1000 bytes reads "bytes 100-149/1000", both ends
        // inclusive. The leading line break ends the previous part's bytes, so it is counted here.
        Part part{"\r\n--" + boundary_ + "\r\nContent-Type: " + type + "\r\nContent-Range: bytes " +
                      std::to_string(span.first) + "-" +
                      std::to_string(span.first + span.length - 1) + "/" + std::to_string(size) +
                      "\r\n\r\n",
                  span.first, span.length};
        length_ += part.headers.size() + part.length;
        parts_.push_back(std::move(part));
    }
    close_ = "\r\n--" + boundary_ + "--\r\n";
    length_ += close_.size();
}

std::string ByterangesAnswer::content_type() const {
    return "multipart/byteranges; boundary=" + boundary_;
}

// Each call sends from one piece only, so it may send less than `length`; the caller goes on from
// the new offset. With 120 bytes of headers and a 50-byte part, offset 130 skips 10 and reads at
// most 40. An offset past the close returns false.
bool ByterangesAnswer::provide(size_t offset, size_t length, const Write& write,
                               const Read& read) const {
    // Where `offset` falls: in a part's headers, its bytes, or the close.
    size_t at = 0;
    const auto text = [&](const std::string& piece) {
        const size_t skip = offset - at;
        return write(piece.data() + skip, std::min(length, piece.size() - skip));
    };
    for (const Part& part : parts_) {
        if (offset < at + part.headers.size())
            return text(part.headers);
        at += part.headers.size();
        if (offset < at + part.length) {
            const size_t skip = offset - at;
            return read(part.first + skip, std::min(length, part.length - skip));
        }
        at += part.length;
    }
    return offset < at + close_.size() && text(close_);
}
