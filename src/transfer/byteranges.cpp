/*
 * Reads the answer to a request for several byte ranges. Two free functions parse header values,
 * and Reader turns the body into callbacks. feed() passes body bytes straight on while nothing is
 * held; otherwise it gathers them in held_ for advance(), which steps from delimiter to headers to
 * body and back to a delimiter. take_headers() sets at_ and left_, which both paths then count
 * along. A failure lasts: after fail() each further feed() of bytes returns false.
 */
#include "byteranges.h"

#include <QList>

namespace byteranges {

namespace {
// Part headers are a line or two; a delimiter line is short.
constexpr qsizetype MAX_HELD = 8 * 1024;
constexpr QByteArrayView CRLF = "\r\n";

// A decimal number of at most 18 digits, so that it fits without overflow.
std::optional<qint64> number(QByteArrayView text) {
    // Eighteen nines are below the largest qint64 (about 9.2e18), so the sum below cannot
    // overflow. The empty text is refused too, which is what makes "bytes -5/10" fail: nothing
    // stands before its dash.
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}
} // namespace

std::optional<ContentRange> content_range(QByteArrayView value) {
    value = value.trimmed();
    const qsizetype dash = value.indexOf('-'), slash = value.indexOf('/');
    // "bytes " holds neither a dash nor a slash, so past this test dash is at least 6 and the
    // slices below have no negative length. A missing slash is -1 and so fails as less than dash.
    if (!value.startsWith("bytes ") || dash < 0 || slash < dash)
        return std::nullopt;
    const auto first = number(value.sliced(6, dash - 6).trimmed());
    const auto last = number(value.sliced(dash + 1, slash - dash - 1));
    const QByteArrayView length = value.sliced(slash + 1);
    const bool star = length == "*";
    const auto total = star ? std::optional<qint64>(-1) : number(length);
    // Both ends are inclusive: "bytes 0-99/100" passes, "bytes 0-100/100" does not. With "*" there
    // is no total to compare with.
    if (!first || !last || !total || *last < *first || (!star && *last >= *total))
        return std::nullopt;
    return ContentRange{*first, *last, *total};
}

std::optional<QByteArray> boundary(const QByteArray& content_type) {
    const QList<QByteArray> fields = content_type.split(';');
    if (fields.front().trimmed().toLower() != "multipart/byteranges")
        return std::nullopt;
    for (qsizetype i = 1; i < fields.size(); ++i) {
        const QByteArray field = fields[i].trimmed();
        if (!field.toLower().startsWith("boundary="))
            continue;
        // Cut from the field itself, not its lower-case copy: the delimiter is matched byte for
        // byte.
        QByteArray value = field.mid(9);
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        // RFC 2046: 1 to 70 characters.
        if (value.isEmpty() || value.size() > 70)
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

Reader::Reader(QByteArray boundary, Part part, Bytes bytes)
    : delimiter_("--" + boundary), part_(std::move(part)), bytes_(std::move(bytes)) {}

bool Reader::fail(const char* why) {
    state_ = State::Failed;
    error_ = why;
    held_.clear();
    return false;
}

bool Reader::feed(const char* data, qint64 size) {
    while (size > 0 && state_ != State::Closed) {
        if (state_ == State::Failed)
            return false;
        if (state_ == State::Body && held_.isEmpty()) {
            // The bulk of the answer: passed on as it came.
            const qint64 n = std::min(left_, size);
            if (!bytes_(at_, data, n))
                return fail("refused by its reader");
            at_ += n, left_ -= n, data += n, size -= n;
            if (left_ == 0)
                state_ = State::Delimiter;
            continue;
        }
        // held_ is full only when advance() found no end in 8 KiB of preamble, delimiter line or
        // headers. Body bytes do not pile up here, because advance() drains them before it
        // returns.
        const qint64 n = std::min<qint64>(size, MAX_HELD - held_.size());
        if (n <= 0)
            return fail("a part's headers are too long");
        held_.append(data, qsizetype(n));
        data += n, size -= n;
        if (!advance())
            return false;
    }
    return state_ != State::Failed;
}

bool Reader::advance() {
    // Counts the held bytes already used; they are removed in one go at the end. Each round either
    // moves on or clears `more` to wait for the next feed().
    qsizetype at = 0;
    const auto ready = [&] { return QByteArrayView(held_).sliced(at); };
    for (bool more = true; more;) {
        const QByteArrayView rest = ready();
        switch (state_) {
        case State::Preamble: {
            const qsizetype found = rest.indexOf(delimiter_);
            // The text before the first delimiter stays held, since the delimiter may be split
            // between two feeds.
            if (found < 0) {
                more = false;
                break;
            }
            // A delimiter begins a line.
            if (found != 0 && (found < 2 || rest.sliced(found - 2, 2) != CRLF))
                return fail("no delimiter at the start");
            at += found + delimiter_.size();
            state_ = State::AfterBoundary;
            break;
        }
        case State::AfterBoundary: {
            if (rest.size() < 2) {
                more = false;
                break;
            }
            if (rest.startsWith("--")) {
                state_ = State::Closed;
                held_.clear();
                return true;
            }
            const qsizetype end = rest.indexOf(CRLF);
            if (end < 0) {
                more = false;
                break;
            }
            for (const char c : rest.first(end))
                if (c != ' ' && c != '\t')
                    return fail("text after a delimiter");
            at += end + 2;
            state_ = State::Headers;
            break;
        }
        case State::Headers: {
            // An empty header block. Without this test the search below would run on into the body
            // for a blank line.
            if (rest.startsWith(CRLF))
                return fail("a part without Content-Range");
            const qsizetype end = rest.indexOf("\r\n\r\n");
            if (end < 0) {
                more = false;
                break;
            }
            if (!take_headers(rest.first(end).toByteArray()))
                return false;
            at += end + 4;
            state_ = left_ > 0 ? State::Body : State::Delimiter;
            break;
        }
        case State::Body: {
            const qint64 n = std::min<qint64>(left_, rest.size());
            if (n == 0) {
                more = false;
                break;
            }
            if (!bytes_(at_, rest.data(), n))
                return fail("refused by its reader");
            at_ += n, left_ -= n, at += qsizetype(n);
            if (left_ == 0)
                state_ = State::Delimiter;
            break;
        }
        case State::Delimiter: {
            const qsizetype need = 2 + delimiter_.size();
            const qsizetype have = std::min(need, rest.size());
            const QByteArray expected = "\r\n" + delimiter_;
            // Compared as far as the bytes go, so a body that runs past its range fails at the
            // first wrong byte. For the boundary "abc" seven bytes are needed: CRLF and "--abc".
            if (rest.first(have) != QByteArrayView(expected).first(have))
                return fail("a part longer than its Content-Range");
            if (have < need) {
                more = false;
                break;
            }
            at += need;
            state_ = State::AfterBoundary;
            break;
        }
        case State::Closed:
        case State::Failed:
            more = false;
            break;
        }
    }
    held_.remove(0, at);
    return true;
}

bool Reader::take_headers(const QByteArray& headers) {
    std::optional<ContentRange> range;
    for (const QByteArray& line : headers.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 || line.first(colon).trimmed().toLower() != "content-range")
            continue;
        if (range)
            return fail("two Content-Range headers in a part");
        // The lines were split at "\n" and still end in "\r", which content_range() trims.
        range = content_range(QByteArrayView(line).sliced(colon + 1));
        if (!range)
            return fail("a Content-Range that is not a byte range");
    }
    if (!range)
        return fail("a part without Content-Range");
    // Asked before at_ and left_ are set, so no byte of a refused part reaches the other callback.
    if (!part_(range->first, range->last, range->total))
        return fail("a part that was not asked for");
    at_ = range->first;
    // The last byte counts: 0-99 leaves 100.
    left_ = range->last - range->first + 1;
    return true;
}

} // namespace byteranges
