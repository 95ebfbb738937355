// Chunk indexes from a server: the first 8 bytes are the package size the
// catalogue gives, the rest the index. Whatever reads must describe exactly that
// many bytes within the chunk bounds, and write back to the same bytes.
#include "common/chunks.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    qint64 file_size = 0;
    std::memcpy(&file_size, data, 8);
    const QByteArray index(reinterpret_cast<const char*>(data) + 8, qsizetype(size - 8));
    const auto chunks = chunks::read_index(index, file_size);
    if (!chunks)
        return 0;
    qint64 total = 0;
    for (size_t i = 0; i < chunks->size(); ++i) {
        const qint64 length = (*chunks)[i].length;
        if (length <= 0 || length > chunks::MAX_LENGTH ||
            (length < chunks::MIN_LENGTH && i + 1 < chunks->size()))
            std::abort();
        total += length;
    }
    if (total != file_size || index.size() > chunks::max_index_size(file_size) ||
        chunks::write_index(*chunks) != index)
        std::abort();
    return 0;
}
