// Fine indexes from a server: the first byte is how many chunks the chunk index
// has, then a length for each (2 bytes), then the fine index. The package's size
// and SHA-256 are taken from the head itself, so that reading goes on past them.
// Whatever reads must describe each chunk exactly, within the fine bounds, and
// write back to the same bytes.
#include "common/fine_index.h"

#include <QtEndian>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t count = data[0];
    if (size < 1 + 2 * count)
        return 0;
    std::vector<chunks::Chunk> index(count);
    qint64 package_size = 0;
    for (size_t i = 0; i < count; ++i) {
        index[i].length = 1 + qFromLittleEndian<quint16>(data + 1 + 2 * i) % chunks::MAX_LENGTH;
        package_size += index[i].length;
    }
    const QByteArray file(reinterpret_cast<const char*>(data) + 1 + 2 * count,
                          qsizetype(size - 1 - 2 * count));
    const qint64 head_length = fine_index::head_bytes(count);
    if (file.size() < head_length)
        return 0;
    const QByteArray sha256 = file.mid(fine_index::HEADER_BYTES - 32, 32);
    const auto head = fine_index::read_head(file.left(head_length), index, package_size, sha256);
    if (!head)
        return 0;
    if (head->records.size() != count + 1 || head->records.front() != head_length)
        std::abort();
    fine_index::Fine fine;
    for (size_t i = 0; i < count; ++i) {
        const qint64 from = head->records[i], to = head->records[i + 1];
        if (to > file.size())
            return 0;
        const auto pieces = fine_index::read_records(file.constData() + from, to - from,
                                                     head->counts[i], index[i].length);
        if (!pieces)
            return 0;
        qint64 total = 0;
        for (size_t k = 0; k < pieces->size(); ++k) {
            const qint64 length = (*pieces)[k].length;
            if (length <= 0 || length > fine_index::FINE.max ||
                (length < fine_index::FINE.min && k + 1 < pieces->size()))
                std::abort();
            total += length;
        }
        if (total != index[i].length || int(pieces->size()) != head->counts[i])
            std::abort();
        fine.push_back(*pieces);
    }
    if (head->records.back() == file.size() &&
        fine_index::write(fine, package_size, sha256) != file)
        std::abort();
    return 0;
}
