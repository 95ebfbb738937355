#include "constants.h"

#include "common/brand_slots.h"

#ifndef TARROW_CATALOGUE_URL
#define TARROW_CATALOGUE_URL TARROW_RELEASE_CATALOGUE_URL
#endif
#ifndef TARROW_BUILTIN_MOD_URL
#define TARROW_BUILTIN_MOD_URL TARROW_RELEASE_BUILTIN_MOD_URL
#endif
#ifndef TARROW_CREDIT
#define TARROW_CREDIT TARROW_RELEASE_CREDIT
#endif
#ifndef TARROW_CATALOGUE_KEY
#define TARROW_CATALOGUE_KEY TARROW_RELEASE_CATALOGUE_KEY
#endif

namespace {
// volatile: read from the file as it stands, never folded in by the compiler.
const volatile brand::Slot<brand::URL_CAPACITY> catalogue_url_slot =
    TARROW_SLOT(brand::URL_CAPACITY, "catalogue-url", TARROW_CATALOGUE_URL);
const volatile brand::Slot<brand::URL_CAPACITY> builtin_mod_url_slot =
    TARROW_SLOT(brand::URL_CAPACITY, "builtin-mod-url", TARROW_BUILTIN_MOD_URL);
const volatile brand::Slot<brand::CREDIT_CAPACITY> credit_slot =
    TARROW_SLOT(brand::CREDIT_CAPACITY, "credit", TARROW_CREDIT);
const volatile brand::Slot<brand::KEY_CAPACITY> catalogue_key_slot =
    TARROW_SLOT(brand::KEY_CAPACITY, "catalogue-key", TARROW_CATALOGUE_KEY);
// Kept though the program reads its version from the build: it is for the publisher.
[[gnu::used]] const volatile brand::Slot<brand::VERSION_CAPACITY> version_slot =
    TARROW_SLOT(brand::VERSION_CAPACITY, "version", TARROW_VERSION_TEXT);
} // namespace

namespace constants {
QString catalogue_url() {
    return QString::fromUtf8(brand::value_of(catalogue_url_slot));
}
QString builtin_mod_url() {
    return QString::fromUtf8(brand::value_of(builtin_mod_url_slot));
}
QString credit() {
    return QString::fromUtf8(brand::value_of(credit_slot));
}
QString catalogue_key() {
    return QString::fromUtf8(brand::value_of(catalogue_key_slot));
}
} // namespace constants
