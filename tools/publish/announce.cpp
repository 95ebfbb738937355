/*
 * Turns the query string of a tracker announce into an Announce or a failure text. parse_announce
 * cuts the query into key=value pairs in a single pass, decodes each value and checks the keys it
 * knows as they come. The required keys are checked only once the whole query is read, so their
 * order does not matter.
 */
#include "announce.h"

#include <charconv>
#include <optional>

namespace {

// Gives 0 to 15, or -1 for anything else; decoded relies on the negative value to refuse an
// escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// %XX decoded; '+' stays itself, since clients escape every byte of a binary value
// that is not unreserved.
std::optional<std::string> decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
        // "%41" passes and gives 4 << 4 | 1 = 65, 'A'.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += char(high << 4 | low);
        i += 2;
    }
    return out;
}

template <typename T> std::optional<T> number(std::string_view text) {
    T value{};
    // from_chars skips no spaces and takes no leading '+'. It stops at the first character that
    // does not fit, so the end is compared too: "80x" is refused, as is "70000" for a uint16_t,
    // which is out of range.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::variant<Announce, std::string> parse_announce(std::string_view query) {
    Announce announce;
    bool has_hash = false, has_id = false, has_port = false;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = pair.substr(0, eq);
        // Values are decoded before the key is looked at, so a broken escape fails the announce
        // even under an unknown key. Keys are compared as sent.
        const std::optional<std::string> value = decoded(pair.substr(eq + 1));
        if (!value)
            return std::string("bad escape in ") + std::string(key);
        // The first info_hash, peer_id and port count; a repeat matches no branch and is ignored.
        // For left and numwant the last one counts.
        if (key == "info_hash" && !has_hash) {
            if (value->size() != 20)
                return std::string("info_hash is not 20 bytes");
            announce.info_hash = *value;
            has_hash = true;
        } else if (key == "peer_id" && !has_id) {
            if (value->size() != 20)
                return std::string("peer_id is not 20 bytes");
            announce.peer_id = *value;
            has_id = true;
        } else if (key == "port" && !has_port) {
            const auto port = number<uint16_t>(*value);
            if (!port || *port == 0)
                return std::string("port is not a port number");
            announce.port = *port;
            has_port = true;
        } else if (key == "left") {
            const auto left = number<int64_t>(*value);
            if (!left || *left < 0)
                return std::string("left is not a byte count");
            announce.left = *left;
        } else if (key == "numwant") {
            const auto wanted = number<int>(*value);
            if (!wanted || *wanted < 0)
                return std::string("numwant is not a count");
            announce.numwant = *wanted;
        } else if (key == "event") {
            // An empty value or "paused" leaves the event as it was, so it does not undo an
            // earlier "started".
            if (*value == "started")
                announce.event = Announce::Event::Started;
            else if (*value == "completed")
                announce.event = Announce::Event::Completed;
            else if (*value == "stopped")
                announce.event = Announce::Event::Stopped;
            else if (!value->empty() && *value != "paused") // BEP 21's "paused" is none here
                return std::string("unknown event");
        }
    }
    if (!has_hash)
        return std::string("missing info_hash");
    if (!has_id)
        return std::string("missing peer_id");
    if (!has_port)
        return std::string("missing port");
    return announce;
}
