#include "byteranges_answer.h"

#include <random>

void ByterangesAnswer::add(std::ptrdiff_t from, std::ptrdiff_t to, size_t size,
                           const std::string& type) {
    if (boundary_.empty()) {
        static thread_local std::mt19937_64 random{std::random_device{}()};
        boundary_ = "tarrow-" + std::to_string(random());
    }
    // A suffix is the last bytes; an open range runs to the end.
    const size_t first = from < 0 ? size - std::min(size, size_t(to)) : size_t(from);
    const size_t last = from < 0 || to < 0 ? size - 1 : std::min(size_t(to), size - 1);
    Part part{"\r\n--" + boundary_ + "\r\nContent-Type: " + type + "\r\nContent-Range: bytes " +
                  std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size) +
                  "\r\n\r\n",
              first, last - first + 1};
    length_ += part.headers.size() + part.length;
    parts_.push_back(std::move(part));
}

void ByterangesAnswer::finish() {
    close_ = "\r\n--" + boundary_ + "--\r\n";
    length_ += close_.size();
}

std::string ByterangesAnswer::content_type() const {
    return "multipart/byteranges; boundary=" + boundary_;
}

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
