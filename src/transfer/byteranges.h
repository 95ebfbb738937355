#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <functional>
#include <optional>

// A multipart/byteranges body, the answer to a request for several ranges at once,
// read as it arrives: each part's bytes go on with where they lie in the resource,
// without being copied or held, so a body of any length needs no more memory than
// one part's headers.
namespace byteranges {

// A Content-Range value "bytes first-last/total", total "*" when unknown (-1);
// nullopt for any other, a number of more than 18 digits, or a range that is
// empty or past the total.
struct ContentRange {
    qint64 first, last, total;
};
std::optional<ContentRange> content_range(QByteArrayView value);

// The boundary of a "multipart/byteranges; boundary=..." content type; nullopt
// for any other type.
std::optional<QByteArray> boundary(const QByteArray& content_type);

class Reader {
public:
    // A part's range, from its Content-Range: false refuses the answer.
    using Part = std::function<bool(qint64 first, qint64 last, qint64 total)>;
    // Bytes of the current part at `offset` of the resource: false stops the answer.
    using Bytes = std::function<bool(qint64 offset, const char* data, qint64 size)>;

    Reader(QByteArray boundary, Part part, Bytes bytes);
    // The next bytes of the body; false once the body is not a well-formed
    // byteranges answer, or a callback refused it. Bytes after the close are ignored.
    bool feed(const char* data, qint64 size);
    // Whether the close delimiter has come: every part is whole.
    bool closed() const { return state_ == State::Closed; }
    // Why feed() failed, if it did.
    const char* error() const { return error_; }

private:
    enum class State { Preamble, AfterBoundary, Headers, Body, Delimiter, Closed, Failed };
    bool fail(const char* why);
    // Works through the bytes held, as far as they go; false on failure.
    bool advance();
    bool take_headers(const QByteArray& headers);

    QByteArray delimiter_; // "--" boundary
    Part part_;
    Bytes bytes_;
    State state_ = State::Preamble;
    QByteArray held_;          // of the delimiters and headers, never of a body
    qint64 at_ = 0, left_ = 0; // the current part's next offset and bytes to come
    const char* error_ = "";
};

} // namespace byteranges
