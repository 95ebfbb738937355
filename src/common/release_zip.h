#pragma once

// Just enough of the zip format to rewrite one file of a released zip and copy
// every other entry byte for byte: stored and deflated entries, no zip64, one disk.

#include <QByteArray>
#include <QString>
#include <variant>
#include <vector>

namespace release_zip {

struct Entry {
    QByteArray name;
    quint16 flags, method;
    quint32 crc;
    qint64 compressed_size, size;
    qint64 central_offset; // of its central directory record
    qint64 local_offset;   // of its local header
    qint64 data_offset;    // of its data
    qint64 span_end;       // where its data and any data descriptor end
};

struct Archive {
    std::vector<Entry> entries; // in the central directory's order
    qint64 central_offset, central_size, end_offset;
};

std::variant<Archive, QString> read(const QByteArray& zip);
// The index of the one Tarrow program (tarrow.exe or tarrow, in any folder) in a
// release; an error when there is none or more than one.
std::variant<size_t, QString> program_entry(const Archive& archive);
// The entry's content, at most `max_size` bytes, its CRC checked.
std::variant<QByteArray, QString> extract(const QByteArray& zip, const Entry& entry,
                                          qint64 max_size);
// The zip with entry `index` holding `content` (deflated when it was), every other
// byte of every other entry as it was.
QByteArray replace(const QByteArray& zip, const Archive& archive, size_t index,
                   const QByteArray& content);

} // namespace release_zip
