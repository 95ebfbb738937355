// Signature and key files from outside: a .minisig fetched beside the catalogue,
// key files given to the publisher. Whatever reads must write back to a file that
// reads the same, and verifying it against any message must not crash.
#include "common/minisign.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto signature = minisign::read_signature(text)) {
        const auto again = minisign::read_signature(minisign::write_signature(*signature));
        if (!again || again->signature != signature->signature ||
            again->global_signature != signature->global_signature ||
            again->trusted_comment != signature->trusted_comment ||
            again->key_id != signature->key_id)
            std::abort();
        if (const auto key = minisign::read_public_key(text.left(120)))
            (void)minisign::verify(*key, *signature, text);
        (void)minisign::comment_field(signature->trusted_comment, "file");
    }
    if (const auto key = minisign::read_public_key(text)) {
        const auto again = minisign::read_public_key(minisign::write_public_key(*key));
        if (!again || again->key != key->key || again->key_id != key->key_id)
            std::abort();
    }
    const auto secret = minisign::read_secret_key(text);
    if (const auto* key = std::get_if<minisign::SecretKey>(&secret)) {
        const auto again = minisign::read_secret_key(minisign::write_secret_key(*key));
        if (!std::holds_alternative<minisign::SecretKey>(again) ||
            std::get<minisign::SecretKey>(again).key != key->key)
            std::abort();
    }
    return 0;
}
