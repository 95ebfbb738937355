#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The body of a multipart/byteranges answer to a request for several ranges.
// httplib 0.11 makes one itself for a content provider, but its parts say the
// file is 0 bytes long, so the answer is made here: each part's headers in memory,
// its bytes read where they lie.
class ByterangesAnswer {
public:
    // A run of bytes of the file.
    struct Span {
        size_t first = 0, length = 0;
    };
    // More ranges than a request may ask for in one answer: Apache gives up past
    // about 200, nginx at its max_ranges.
    static constexpr size_t MAX_RANGES = 200;
    // What to send for `ranges` as httplib parses them (-1 where a bound is not
    // given), each starting inside a file of `size` bytes: overlapping and adjacent
    // ranges merged, in the file's order. Empty where the whole file is the answer:
    // too many ranges, or together more bytes than the file, so that no request
    // makes the answer larger than the file.
    template <typename Ranges> static std::vector<Span> spans(const Ranges& ranges, size_t size) {
        std::vector<Span> asked;
        size_t total = 0;
        for (const auto& [from, to] : ranges) {
            const Span span = resolve(std::ptrdiff_t(from), std::ptrdiff_t(to), size);
            total += span.length;
            asked.push_back(span);
        }
        if (asked.size() > MAX_RANGES || total > size)
            return {};
        return merged(std::move(asked));
    }

    struct Part {
        std::string headers; // the delimiter line before the part, and its headers
        size_t first = 0, length = 0;
    };

    // The parts of `spans`, in a file of `size` bytes.
    ByterangesAnswer(const std::vector<Span>& spans, size_t size, const std::string& type);
    const std::vector<Part>& parts() const { return parts_; }
    const std::string& close() const { return close_; }
    std::string content_type() const;
    size_t length() const { return length_; }
    // Sends the body's bytes from `offset`, at most `length`: its own text through
    // `write`, the file's bytes with `read`, which sends `length` of them from `first`.
    using Write = std::function<bool(const char* data, size_t length)>;
    using Read = std::function<bool(size_t first, size_t length)>;
    bool provide(size_t offset, size_t length, const Write& write, const Read& read) const;

private:
    static Span resolve(std::ptrdiff_t from, std::ptrdiff_t to, size_t size);
    static std::vector<Span> merged(std::vector<Span> spans);

    std::string boundary_;
    std::vector<Part> parts_;
    std::string close_;
    size_t length_ = 0;
};
