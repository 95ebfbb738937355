#pragma once

// Ed25519 signatures in minisign's file formats, so that a server owner can sign
// with Debian's minisign or with tarrow-publish and either verifies the other.
// The crypto is libsodium's.

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
    KeyId key_id;
    std::array<uint8_t, 32> key;
};

struct SecretKey {
    KeyId key_id;
    std::array<uint8_t, 64> key; // libsodium's: seed and public key
};

struct Signature {
    bool prehashed; // "ED": over the BLAKE2b-512 of the file; "Ed": over the file itself
    KeyId key_id;
    std::array<uint8_t, 64> signature;
    QByteArray trusted_comment; // without its "trusted comment: " prefix
    std::array<uint8_t, 64> global_signature;
};

// A public key: the base64 line alone, or the whole file that minisign writes.
std::optional<PublicKey> read_public_key(const QByteArray& text);
QByteArray write_public_key(const PublicKey& key); // the whole file
QByteArray public_key_line(const PublicKey& key);  // its base64 line

// A secret key file, unencrypted (tarrow-publish keygen, `minisign -G -W`);
// the error says why it cannot be used.
std::variant<SecretKey, QString> read_secret_key(const QByteArray& text);
QByteArray write_secret_key(const SecretKey& key);

struct KeyPair {
    SecretKey secret;
    PublicKey public_key;
};
KeyPair generate_key_pair();

// A .minisig file; nothing when it is not one.
std::optional<Signature> read_signature(const QByteArray& text);
QByteArray write_signature(const Signature& signature);
// Signs `message` prehashed, as minisign does by default.
Signature sign(const SecretKey& key, const QByteArray& message, const QByteArray& trusted_comment);

enum class Verdict { Valid, OtherKey, Invalid };
// Valid only when the key made both the signature over `message` and the global
// signature over it and the trusted comment.
Verdict verify(const PublicKey& key, const Signature& signature, const QByteArray& message);

// The value of a tab-separated "name:value" field of a trusted comment, as
// minisign writes them ("timestamp:1797483026\tfile:catalogue.json\thashed").
std::optional<QByteArray> comment_field(const QByteArray& trusted_comment, const QByteArray& name);

} // namespace minisign
