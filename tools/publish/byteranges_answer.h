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
    struct Part {
        std::string headers; // the delimiter line before the part, and its headers
        size_t first = 0, length = 0;
    };

    // `ranges` as httplib parses them (-1 where a bound is not given), each inside a
    // file of `size` bytes.
    template <typename Ranges>
    ByterangesAnswer(const Ranges& ranges, size_t size, const std::string& type) {
        for (const auto& [first, last] : ranges)
            add(std::ptrdiff_t(first), std::ptrdiff_t(last), size, type);
        finish();
    }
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
    void add(std::ptrdiff_t from, std::ptrdiff_t to, size_t size, const std::string& type);
    void finish();

    std::string boundary_;
    std::vector<Part> parts_;
    std::string close_;
    size_t length_ = 0;
};
