/*
 * Finds the marked slots in a program's bytes and rewrites their values without changing the
 * file's size. find_slots has to come first: it yields the offsets and capacities that the writers
 * use, and it guarantees the owner's slots that owner_values and is_branded look up with at().
 */
#include "brand_slots.h"

#include <cstring>

namespace brand {

std::variant<Slots, QString> find_slots(const QByteArray& program) {
    // Built at run time, so that a program holding this code holds no marker of its own.
    QByteArray marker("\x7fTARROW-SLOT-1");
    marker += '\x7f';
    Slots found;
    const qsizetype header = MARKER_SIZE + NAME_SIZE + 4;
    for (qsizetype at = program.indexOf(marker); at >= 0; at = program.indexOf(marker, at + 1)) {
        if (at + header > program.size())
            break;
        // For a marker at offset 100 the name starts at 116, the capacity at 132 and the value at
        // 136.
        const char* name_field = program.constData() + at + MARKER_SIZE;
        const qsizetype name_length = qsizetype(strnlen(name_field, NAME_SIZE));
        const QByteArray name(name_field, name_length);
        const auto* size = reinterpret_cast<const unsigned char*>(name_field + NAME_SIZE);
        // Little-endian, so the bytes 0, 8, 0, 0 give 2048. Masking the top bit keeps the result
        // from going negative.
        const int capacity = size[0] | size[1] << 8 | size[2] << 16 | (size[3] & 0x7f) << 24;
        const qsizetype value_offset = at + header;
        if (name.isEmpty() || capacity <= 0 || value_offset + capacity > program.size())
            continue;
        const char* value = program.constData() + value_offset;
        // A NUL in the last byte is what keeps the strlen below inside the slot.
        if (value[capacity - 1] != '\0')
            continue;
        if (found.count(name))
            return QStringLiteral("程序中的 %1 槽位出现多次 (slot %1 found twice)")
                .arg(QString::fromLatin1(name));
        found[name] = {value_offset, capacity, QByteArray(value, qsizetype(strlen(value)))};
    }
    for (const char* needed : OWNER_SLOTS)
        if (!found.count(needed))
            return QStringLiteral("不是 Tarrow 启动器程序 (not a Tarrow program: no %1 slot)")
                .arg(QString::fromLatin1(needed));
    return found;
}

QString write_slot(QByteArray& program, const Found& slot, const QByteArray& value) {
    // One byte is reserved for the terminator: a capacity of 256 takes at most 255 bytes.
    if (value.size() >= slot.capacity)
        return QStringLiteral("%1 字节，超过槽位的 %2 字节 (%1 bytes, the slot holds %2)")
            .arg(value.size())
            .arg(slot.capacity - 1);
    if (value.contains('\0'))
        return QStringLiteral("含有空字符 (contains a NUL byte)");
    char* at = program.data() + slot.value_offset;
    // Clearing the whole slot removes the tail of a longer old value and supplies the terminator.
    std::memset(at, 0, size_t(slot.capacity));
    std::memcpy(at, value.constData(), size_t(value.size()));
    return {};
}

bool is_branded(const Slots& found) {
    const OwnerValues release{{CATALOGUE_URL, TARROW_RELEASE_CATALOGUE_URL},
                              {BUILTIN_MOD_URL, TARROW_RELEASE_BUILTIN_MOD_URL},
                              {CREDIT, TARROW_RELEASE_CREDIT},
                              {CATALOGUE_KEY, TARROW_RELEASE_CATALOGUE_KEY}};
    return owner_values(found) != release;
}

OwnerValues owner_values(const Slots& found) {
    OwnerValues values;
    for (const char* name : OWNER_SLOTS)
        values[name] = found.at(name).value;
    return values;
}

QString write_owner_values(QByteArray& program, const Slots& found, const OwnerValues& values) {
    // Writing goes to a copy that replaces program only after the last value fits, so an error
    // part-way leaves program as it was.
    QByteArray written = program;
    for (const auto& [name, value] : values)
        if (const QString error = write_slot(written, found.at(name), value); !error.isEmpty())
            return QStringLiteral("%1: %2").arg(QString::fromLatin1(name), error);
    program = std::move(written);
    return {};
}

} // namespace brand
