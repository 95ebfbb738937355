// Steam's libraryfolders.vdf as it may be found on a player's disk, damaged or written
// by another version of Steam: the parse must end, refuse or describe what it read.
#include "library/steam_libraries.h"

#include <cstdlib>

namespace {
void check(const std::vector<game_library::KeyValue>& pairs) {
    for (const auto& pair : pairs) {
        if (!pair.block && !pair.children.empty())
            std::abort();
        check(pair.children);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto document = game_library::parse_key_values(
        QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!document)
        return 0;
    check(*document);
    for (const auto& library : game_library::steam_libraries(*document))
        if (!library.steamapps.endsWith(QLatin1String("steamapps")))
            std::abort();
    return 0;
}
