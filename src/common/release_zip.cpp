/*
 * Parses a zip held in memory into byte offsets, then extracts or replaces single entries by them.
 * read() checks the directory, the local headers and that no entries overlap; extract() and
 * replace() rely on those offsets, so they must be given the very zip that the Archive was read
 * from. replace() builds a new zip by copying spans and patching flags, CRC, sizes and offsets.
 * The Archive describes the old bytes, so the result has to be read again before further use.
 */
#include "release_zip.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <zlib.h>

namespace release_zip {

namespace {

constexpr quint32 LOCAL_SIGNATURE = 0x04034b50;
constexpr quint32 CENTRAL_SIGNATURE = 0x02014b50;
constexpr quint32 END_SIGNATURE = 0x06054b50;
constexpr quint32 DESCRIPTOR_SIGNATURE = 0x08074b50;
// The fixed parts alone; names, extra fields and comments follow them.
constexpr qint64 LOCAL_HEADER = 30, CENTRAL_HEADER = 46, END_RECORD = 22;
// Set when CRC and sizes follow the data in a record of their own.
constexpr quint16 HAS_DESCRIPTOR = 1 << 3;
constexpr quint16 STORED = 0, DEFLATED = 8;

// Put together byte by byte, so neither alignment nor the machine's byte order matters. The caller
// has to make sure that four bytes lie at `at`.
quint32 u32(const QByteArray& data, qint64 at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}
quint16 u16(const QByteArray& data, qint64 at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData() + at);
    return quint16(p[0] | p[1] << 8);
}
// Overwrites in place, low byte first: 0x04034b50 becomes 50 4b 03 04. The data must already reach
// that far.
void put32(QByteArray& data, qint64 at, quint32 value) {
    for (int i = 0; i < 4; ++i)
        data[at + i] = char(value >> (8 * i) & 0xff);
}
void put16(QByteArray& data, qint64 at, quint16 value) {
    data[at] = char(value & 0xff);
    data[at + 1] = char(value >> 8);
}

quint32 crc_of(const QByteArray& data) {
    return quint32(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.constData()),
                         uInt(data.size())));
}

// Raw deflate, as zip stores it.
QByteArray deflate_raw(const QByteArray& data) {
    z_stream stream{};
    // Negative window bits leave out zlib's header and trailer, which zip entries do not have.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // The bound depends on the stream's settings, so it is asked for after the init. With that
    // much room a single Z_FINISH call can write everything, and the buffer is then cut to what
    // was used.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

} // namespace

std::variant<size_t, QString> program_entry(const Archive& archive) {
    std::optional<size_t> found;
    for (size_t i = 0; i < archive.entries.size(); ++i) {
        const QByteArray& name = archive.entries[i].name;
        // Without a slash lastIndexOf gives -1 and mid(0) the whole name, so "Tarrow.exe" and
        // "app/tarrow.exe" both become "tarrow.exe".
        const QByteArray base = name.mid(name.lastIndexOf('/') + 1).toLower();
        if (base != "tarrow.exe" && base != "tarrow")
            continue;
        // The search goes on after a hit, because a second program would leave it unclear which
        // one to change.
        if (found)
            return QStringLiteral("zip 中有多个 tarrow 程序 (more than one tarrow program)");
        found = i;
    }
    if (!found)
        return QStringLiteral("zip 中没有 tarrow.exe (not a Tarrow release)");
    return *found;
}

std::variant<Archive, QString> read(const QByteArray& zip) {
    const qint64 size = zip.size();
    // The length test comes first and guards the read. The file must begin with a local header, so
    // a zip without entries or with other data in front is refused.
    if (size < END_RECORD || u32(zip, 0) != LOCAL_SIGNATURE)
        return QStringLiteral("不是 zip 文件 (not a zip file)");
    // The end record sits before a comment of at most 64 KiB.
    qint64 end = -1;
    // Searched from the back. The signature's bytes could also occur inside the comment, so the
    // comment length at offset 20 must lead exactly to the end of the file: with a 10-byte comment
    // the record starts at size - 32.
    for (qint64 at = size - END_RECORD; at >= std::max<qint64>(0, size - END_RECORD - 0xffff); --at)
        if (u32(zip, at) == END_SIGNATURE && at + END_RECORD + u16(zip, at + 20) == size) {
            end = at;
            break;
        }
    if (end < 0)
        return QStringLiteral("zip 文件不完整 (no end of central directory)");
    const quint16 count = u16(zip, end + 10);
    Archive archive{{}, u32(zip, end + 16), u32(zip, end + 12), end};
    // Both disk numbers must be 0 and both entry counts equal. The directory must end right where
    // the end record begins, which fails for zip64, as it puts records of its own between them.
    if (u16(zip, end + 4) != 0 || u16(zip, end + 6) != 0 || u16(zip, end + 8) != count ||
        archive.central_offset + archive.central_size != end)
        return QStringLiteral("不支持的 zip 结构 (split or zip64 archive)");
    qint64 at = archive.central_offset;
    for (quint16 i = 0; i < count; ++i) {
        if (at + CENTRAL_HEADER > end || u32(zip, at) != CENTRAL_SIGNATURE)
            return QStringLiteral("zip 目录损坏 (bad central directory)");
        Entry entry;
        entry.central_offset = at;
        // CRC and sizes are taken from the directory, since a local header may leave them zero
        // when a descriptor follows the data.
        entry.flags = u16(zip, at + 8);
        entry.method = u16(zip, at + 10);
        entry.crc = u32(zip, at + 16);
        entry.compressed_size = u32(zip, at + 20);
        entry.size = u32(zip, at + 24);
        const qint64 name_length = u16(zip, at + 28);
        // The fixed 46 bytes plus name, extra field and comment: a 10-byte name with neither of
        // the others makes 56.
        const qint64 record = CENTRAL_HEADER + name_length + u16(zip, at + 30) + u16(zip, at + 32);
        entry.local_offset = u32(zip, at + 42);
        if (at + record > end || u16(zip, at + 34) != 0)
            return QStringLiteral("zip 目录损坏 (bad central directory)");
        entry.name = zip.mid(at + CENTRAL_HEADER, name_length);
        at += record;
        const qint64 local = entry.local_offset;
        if (local + LOCAL_HEADER > archive.central_offset || u32(zip, local) != LOCAL_SIGNATURE)
            return QStringLiteral("zip 条目损坏 (bad local header)");
        // The local header states its own name and extra lengths. Its extra field may differ from
        // the directory's, so the start of the data cannot be worked out from the directory
        // record.
        entry.data_offset = local + LOCAL_HEADER + u16(zip, local + 26) + u16(zip, local + 28);
        entry.span_end = entry.data_offset + entry.compressed_size;
        if (entry.span_end > archive.central_offset)
            return QStringLiteral("zip 条目损坏 (bad local header)");
        if (entry.flags & HAS_DESCRIPTOR) {
            // The descriptor's signature is optional: 12 bytes of CRC and sizes, or 16 with it.
            // Data that end at 1000 thus give a span up to 1012 or 1016.
            const bool signed_descriptor = entry.span_end + 4 <= archive.central_offset &&
                                           u32(zip, entry.span_end) == DESCRIPTOR_SIGNATURE;
            entry.span_end += signed_descriptor ? 16 : 12;
            if (entry.span_end > archive.central_offset)
                return QStringLiteral("zip 条目损坏 (bad data descriptor)");
        }
        archive.entries.push_back(std::move(entry));
    }
    // The records must fill the directory exactly. replace() depends on it when it takes each
    // record to reach up to the next.
    if (at != end)
        return QStringLiteral("zip 目录损坏 (bad central directory)");
    // Entries must not overlap, so that each can be copied as a span of its own.
    std::vector<std::pair<qint64, qint64>> spans;
    for (const Entry& entry : archive.entries)
        spans.emplace_back(entry.local_offset, entry.span_end);
    std::sort(spans.begin(), spans.end());
    // Once sorted by start, comparing neighbours is enough. Spans may touch: one that ends at 500
    // and one that starts at 500 pass.
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second)
            return QStringLiteral("zip 条目重叠 (overlapping entries)");
    return archive;
}

std::variant<QByteArray, QString> extract(const QByteArray& zip, const Entry& entry,
                                          qint64 max_size) {
    // Tested before a buffer of the declared size is allocated.
    if (entry.size > max_size)
        return QStringLiteral("%1 过大 (too large)").arg(QString::fromUtf8(entry.name));
    const QByteArray data = zip.mid(entry.data_offset, entry.compressed_size);
    QByteArray content;
    if (entry.method == STORED) {
        content = data;
    } else if (entry.method == DEFLATED) {
        content = QByteArray(qsizetype(entry.size), '\0');
        z_stream stream{};
        inflateInit2(&stream, -MAX_WBITS);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
        stream.avail_in = uInt(data.size());
        stream.next_out = reinterpret_cast<Bytef*>(content.data());
        stream.avail_out = uInt(content.size());
        // The buffer has exactly the declared size: data that inflate to more cannot reach
        // Z_STREAM_END, and data that inflate to less fail the comparison with total_out.
        const int outcome = inflate(&stream, Z_FINISH);
        const bool whole = outcome == Z_STREAM_END && qint64(stream.total_out) == entry.size;
        inflateEnd(&stream);
        if (!whole)
            return QStringLiteral("%1 无法解压 (cannot be inflated)")
                .arg(QString::fromUtf8(entry.name));
    } else {
        return QStringLiteral("%1 的压缩方式不受支持 (method %2)")
            .arg(QString::fromUtf8(entry.name))
            .arg(entry.method);
    }
    // For a stored entry this is the first comparison of its two sizes, as its content is simply
    // the compressed bytes.
    if (content.size() != entry.size || crc_of(content) != entry.crc)
        return QStringLiteral("%1 校验失败 (CRC mismatch)").arg(QString::fromUtf8(entry.name));
    return content;
}

QByteArray replace(const QByteArray& zip, const Archive& archive, size_t index,
                   const QByteArray& content) {
    // `index` must be below entries.size(). This has to stay a reference into the vector, because
    // both loops below recognise the target by its address.
    const Entry& target = archive.entries[index];
    const bool deflated = target.method == DEFLATED;
    // The method field is kept, so the new data take the same form as the old.
    const QByteArray data = deflated ? deflate_raw(content) : content;

    // Local entries in file order: each copied whole, the target with a new header and data.
    std::vector<const Entry*> by_offset;
    for (const Entry& entry : archive.entries)
        by_offset.push_back(&entry);
    std::sort(by_offset.begin(), by_offset.end(),
              [](const Entry* a, const Entry* b) { return a->local_offset < b->local_offset; });
    QByteArray out =
        zip.left(by_offset.empty() ? archive.central_offset : by_offset[0]->local_offset);
    std::vector<qint64> new_offset(archive.entries.size());
    for (const Entry* entry : by_offset) {
        // The pointer difference turns an entry in file order back into its directory index, by
        // which the second loop looks the offset up.
        new_offset[size_t(entry - archive.entries.data())] = out.size();
        if (entry != &target) {
            out += zip.mid(entry->local_offset, entry->span_end - entry->local_offset);
            continue;
        }
        QByteArray header = zip.mid(entry->local_offset, entry->data_offset - entry->local_offset);
        // Name and extra field stay. The descriptor flag goes, because CRC and sizes now stand in
        // the header and no descriptor is written after the data.
        put16(header, 6, quint16(entry->flags & ~HAS_DESCRIPTOR));
        put32(header, 14, crc_of(content));
        put32(header, 18, quint32(data.size()));
        put32(header, 22, quint32(content.size()));
        out += header + data;
    }
    // Whatever lay between the last entry and the directory stays too.
    if (!by_offset.empty()) {
        const qint64 last = by_offset.back()->span_end;
        out += zip.mid(last, archive.central_offset - last);
    }
    // Taken before the records are appended, as the end record needs the place where they start.
    const qint64 central_offset = out.size();
    for (size_t i = 0; i < archive.entries.size(); ++i) {
        const Entry& entry = archive.entries[i];
        const qint64 next = i + 1 < archive.entries.size() ? archive.entries[i + 1].central_offset
                                                           : archive.end_offset;
        QByteArray record = zip.mid(entry.central_offset, next - entry.central_offset);
        // Entries behind a target that changed its length have moved, so each record gets its
        // offset anew, not just the target's.
        put32(record, 42, quint32(new_offset[i]));
        if (&entry == &target) {
            // The same values as in the local header, so that both descriptions of the entry
            // agree.
            put16(record, 8, quint16(entry.flags & ~HAS_DESCRIPTOR));
            put32(record, 16, crc_of(content));
            put32(record, 20, quint32(data.size()));
            put32(record, 24, quint32(content.size()));
        }
        out += record;
    }
    // Patching changes no record's length, so entry count and directory size still hold. Only the
    // directory's offset is new, and the zip's comment comes along.
    QByteArray end = zip.mid(archive.end_offset);
    put32(end, 16, quint32(central_offset));
    out += end;
    return out;
}

} // namespace release_zip
