// The query of a BitTorrent announce as any client on the internet may send it to
// `serve`'s tracker: the parse must end, refuse, or hand over values in range.
#include "announce.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parsed = parse_announce(std::string_view(reinterpret_cast<const char*>(data), size));
    if (const auto* announce = std::get_if<Announce>(&parsed)) {
        if (announce->info_hash.size() != 20 || announce->peer_id.size() != 20 ||
            announce->port == 0 || announce->left < -1 || announce->numwant < -1)
            std::abort();
    } else if (std::get<std::string>(parsed).empty()) {
        std::abort();
    }
    return 0;
}
