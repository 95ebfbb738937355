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
// What a server owner sets, in this order.
inline constexpr const char* OWNER_SLOTS[] = {CATALOGUE_URL, BUILTIN_MOD_URL, CREDIT,
                                              CATALOGUE_KEY};
// The program's version, set by the build alone: what the publisher reads from a
// released program. Programs before 1.2.0 have none.
inline constexpr char VERSION[] = "version";

// A release build's values of the owner's slots: a program that holds them is not
// branded. The defaults in CMakeLists.txt are the same.
#define TARROW_RELEASE_CATALOGUE_URL "http://127.0.0.1:8328/down/tarrowdemo01.json"
#define TARROW_RELEASE_BUILTIN_MOD_URL "http://127.0.0.1:8328/down/builtinmod01.pak"
#define TARROW_RELEASE_CREDIT "SCUM模组同步"
#define TARROW_RELEASE_CATALOGUE_KEY ""

inline constexpr int URL_CAPACITY = 2048;
inline constexpr int CREDIT_CAPACITY = 256;
inline constexpr int KEY_CAPACITY = 128;
inline constexpr int VERSION_CAPACITY = 32;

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
using Slots = std::map<QByteArray, Found>;
// Every slot of a program, by name; an error when the file is not a Tarrow
// program or holds a slot twice.
std::variant<Slots, QString> find_slots(const QByteArray& program);
// Writes `value` into the slot in place; an error when it does not fit.
QString write_slot(QByteArray& program, const Found& slot, const QByteArray& value);

// Whether any of the owner's slots holds other than a release build's value.
bool is_branded(const Slots& found);
// The owner's values of a program, by slot name.
using OwnerValues = std::map<QByteArray, QByteArray>;
OwnerValues owner_values(const Slots& found);
// Writes `values` into the owner's slots of `program`, in place; an error when
// one does not fit, and then nothing was written.
QString write_owner_values(QByteArray& program, const Slots& found, const OwnerValues& values);

} // namespace brand
