#pragma once

// The constants a server owner sets (catalogue address, the built-in entry's
// address, the credit in the title, the catalogue's public key) sit in marked,
// fixed-size slots of the program. The build fills them; `tarrow-publish brand`
// finds them in a released program and rewrites them in place, so that nothing
// else in the file moves.

#include <QByteArray>
#include <QString>
#include <map>
#include <variant>

namespace brand {

// Each slot: the marker, its name (NUL-padded), its capacity as 4 bytes little-endian,
// then the value, NUL-terminated and NUL-padded to the capacity.
inline constexpr int MARKER_SIZE = 16;
inline constexpr int NAME_SIZE = 16;

inline constexpr char CATALOGUE_URL[] = "catalogue-url";
inline constexpr char BUILTIN_MOD_URL[] = "builtin-mod-url";
inline constexpr char CREDIT[] = "credit";
inline constexpr char CATALOGUE_KEY[] = "catalogue-key";

inline constexpr int URL_CAPACITY = 2048;
inline constexpr int CREDIT_CAPACITY = 256;
inline constexpr int KEY_CAPACITY = 128;

template <int CAPACITY> struct Slot {
    char marker[MARKER_SIZE];
    char name[NAME_SIZE];
    unsigned char capacity[4];
    char value[CAPACITY];
};
#define TARROW_SLOT_MARKER "\x7fTARROW-SLOT-1\x7f"
#define TARROW_SLOT(CAPACITY, NAME, VALUE)                                                         \
    { TARROW_SLOT_MARKER, NAME, {(CAPACITY)&0xff, ((CAPACITY) >> 8) & 0xff, 0, 0}, VALUE }

// The value a slot holds, read so that the compiler cannot fold in the built one.
template <int CAPACITY> QByteArray value_of(const volatile Slot<CAPACITY>& slot) {
    QByteArray value;
    for (int i = 0; i < CAPACITY && slot.value[i] != '\0'; ++i)
        value += char(slot.value[i]);
    return value;
}

struct Found {
    qsizetype value_offset;
    int capacity;
    QByteArray value;
};
// Every slot of a program, by name; an error when the file is not a Tarrow
// program or holds a slot twice.
std::variant<std::map<QByteArray, Found>, QString> find_slots(const QByteArray& program);
// Writes `value` into the slot in place; an error when it does not fit.
QString write_slot(QByteArray& program, const Found& slot, const QByteArray& value);

} // namespace brand
