/*
 * Turns minisign's text files into fixed-size structs and back, and signs and checks messages with
 * libsodium. Each reader splits its text into lines, decodes base64 to an exact length and then
 * copies fields from fixed offsets, so the length check has to come before the copies. Bad input
 * is reported through the return value. The global signature covers the raw signature bytes
 * followed by the trusted comment, and sign() and verify() must join the two in the same order.
 */
#include "minisign.h"

#include <QList>
#include <algorithm>
#include <cstring>
#include <sodium.h>

namespace minisign {

namespace {

constexpr char UNTRUSTED_PREFIX[] = "untrusted comment: ";
// The trailing space belongs to the prefix: a line without it is refused, and read_signature cuts
// off exactly this many bytes.
constexpr char TRUSTED_PREFIX[] = "trusted comment: ";
constexpr char ALG_LEGACY[] = "Ed";
constexpr char ALG_HASHED[] = "ED";
// As a C string this is empty, so it must be given its length of 2 wherever it becomes a
// QByteArray.
constexpr char KDF_NONE[] = "\0\0";
constexpr char KDF_SCRYPT[] = "Sc";
constexpr char CHK_BLAKE2B[] = "B2";

// Sizes of the decoded lines.
constexpr qsizetype PUBLIC_KEY_BYTES = 2 + 8 + 32;
constexpr qsizetype SIGNATURE_BYTES = 2 + 8 + 64;
// algorithm, kdf, checksum kind, salt, opslimit, memlimit, then key id, key, checksum
constexpr qsizetype SECRET_KEY_BYTES = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;

void init() {
    // Idempotent and thread-safe; fails only where no random source exists.
    if (sodium_init() < 0)
        std::abort();
}

// Strict: a character outside base64 or a wrong decoded length gives nullopt. That is what lets
// the readers copy from fixed offsets without checking bounds again.
std::optional<QByteArray> decode(const QByteArray& line, qsizetype size) {
    auto result = QByteArray::fromBase64Encoding(line, QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.size() != size)
        return std::nullopt;
    return result.decoded;
}

// The file's lines without their line ends; a last line end is optional.
QList<QByteArray> lines_of(const QByteArray& text) {
    // Text that ends in a newline splits into one empty item more: "a\nb\n" gives "a", "b" and "".
    // Just that one is dropped, so a further blank line at the end still counts as a line.
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.pop_back();
    for (QByteArray& line : lines) // as minisign trims them
        while (line.endsWith('\r'))
            line.chop(1);
    return lines;
}

// N comes from the destination's type; the caller makes sure that N bytes lie at `from`.
template <size_t N> void take(std::array<uint8_t, N>& to, const char* from) {
    std::memcpy(to.data(), from, N);
}
template <size_t N> QByteArray bytes(const std::array<uint8_t, N>& from) {
    return QByteArray(reinterpret_cast<const char*>(from.data()), qsizetype(N));
}

QByteArray key_id_text(const KeyId& id) {
    // minisign prints the id as the little-endian number it stores.
    uint64_t number = 0;
    // Begins at the last byte, the most significant: the bytes 01 02 and six zeros give 0x201,
    // printed as 0000000000000201.
    for (size_t i = id.size(); i-- > 0;)
        number = number << 8 | id[i];
    return QByteArray::number(qulonglong(number), 16).toUpper().rightJustified(16, '0');
}

// Unkeyed BLAKE2b with 32 bytes of output over algorithm, key id and key, in this order. Reading
// and writing a secret key share it, so a change here would make files with a stored checksum
// fail.
std::array<uint8_t, 32> secret_checksum(const SecretKey& key) {
    std::array<uint8_t, 32> checksum;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, checksum.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(ALG_LEGACY), 2);
    crypto_generichash_update(&state, key.key_id.data(), key.key_id.size());
    crypto_generichash_update(&state, key.key.data(), key.key.size());
    crypto_generichash_final(&state, checksum.data(), checksum.size());
    return checksum;
}

std::array<uint8_t, 64> blake2b_512(const QByteArray& message) {
    std::array<uint8_t, 64> hash;
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(message.data()),
                       size_t(message.size()), nullptr, 0);
    return hash;
}

} // namespace

std::optional<PublicKey> read_public_key(const QByteArray& text) {
    // Trimmed first, so that blank lines around a pasted key do no harm. Of two lines the first
    // must be the comment; a single line has to be the key itself.
    QList<QByteArray> lines = lines_of(text.trimmed());
    if (lines.size() == 2 && lines[0].startsWith(UNTRUSTED_PREFIX))
        lines.pop_front();
    if (lines.size() != 1)
        return std::nullopt;
    const auto decoded = decode(lines[0].trimmed(), PUBLIC_KEY_BYTES);
    if (!decoded || !decoded->startsWith(ALG_LEGACY))
        return std::nullopt;
    PublicKey key;
    // The algorithm takes bytes 0 and 1, the key id 2 to 9 and the key 10 to 41.
    take(key.key_id, decoded->constData() + 2);
    take(key.key, decoded->constData() + 10);
    return key;
}

QByteArray public_key_line(const PublicKey& key) {
    return (QByteArray(ALG_LEGACY) + bytes(key.key_id) + bytes(key.key)).toBase64();
}

QByteArray write_public_key(const PublicKey& key) {
    // The id in the comment is for people: read_public_key drops this line and takes the id from
    // the key line.
    return UNTRUSTED_PREFIX + QByteArray("minisign public key ") + key_id_text(key.key_id) + '\n' +
           public_key_line(key) + '\n';
}

std::variant<SecretKey, QString> read_secret_key(const QByteArray& text) {
    init();
    const QList<QByteArray> lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].startsWith(UNTRUSTED_PREFIX))
        return QStringLiteral("不是 minisign 私钥文件 (not a minisign secret key)");
    const auto decoded = decode(lines[1].trimmed(), SECRET_KEY_BYTES);
    // Offset 4 holds the checksum kind, behind the algorithm and the kdf.
    if (!decoded || !decoded->startsWith(ALG_LEGACY) || decoded->mid(4, 2) != CHK_BLAKE2B)
        return QStringLiteral("不是 minisign 私钥文件 (not a minisign secret key)");
    const QByteArray kdf = decoded->mid(2, 2);
    // Told apart before the general refusal, so that the user learns how to get a key that works.
    if (kdf == KDF_SCRYPT)
        return QStringLiteral(
            "私钥有密码保护，请用 minisign -G -W 或 tarrow-publish keygen 生成无密码私钥 "
            "(encrypted secret keys are not supported)");
    if (kdf != QByteArray(KDF_NONE, 2))
        return QStringLiteral("不是 minisign 私钥文件 (not a minisign secret key)");
    // 54 bytes in: three two-byte tags, the salt (32) and the two limits (16) come first.
    const char* keynum = decoded->constData() + 2 + 2 + 2 + 32 + 8 + 8;
    SecretKey key;
    take(key.key_id, keynum);
    take(key.key, keynum + 8);
    // minisign 0.11 leaves the checksum of an unencrypted key zero; the key's own
    // halves still have to agree (the public half is what the seed gives).
    const std::array<uint8_t, 32> checksum = secret_checksum(key);
    const char* stored = keynum + 8 + 64;
    // A single non-zero byte makes the stored checksum count.
    const bool unset = std::all_of(stored, stored + checksum.size(), [](char c) { return c == 0; });
    std::array<uint8_t, 32> public_half;
    std::array<uint8_t, 64> derived;
    // The key's first 32 bytes are the seed. Deriving the pair from it again and comparing all 64
    // bytes finds a damaged half even when the checksum is unset.
    crypto_sign_seed_keypair(public_half.data(), derived.data(), key.key.data());
    const bool consistent = sodium_memcmp(derived.data(), key.key.data(), derived.size()) == 0;
    // The derived copy holds the seed too, so it is wiped as soon as the comparison is done.
    sodium_memzero(derived.data(), derived.size());
    if ((!unset && std::memcmp(checksum.data(), stored, checksum.size()) != 0) || !consistent)
        return QStringLiteral("私钥校验和不符，文件已损坏 (secret key checksum mismatch)");
    return key;
}

QByteArray write_secret_key(const SecretKey& key) {
    // Unencrypted: salt and limits are zero, as minisign -W leaves them unused.
    const QByteArray raw = QByteArray(ALG_LEGACY) + QByteArray(KDF_NONE, 2) + CHK_BLAKE2B +
                           QByteArray(32 + 8 + 8, '\0') + bytes(key.key_id) + bytes(key.key) +
                           bytes(secret_checksum(key));
    return UNTRUSTED_PREFIX + QByteArray("minisign secret key\n") + raw.toBase64() + '\n';
}

KeyPair generate_key_pair() {
    init();
    KeyPair pair;
    crypto_sign_keypair(pair.public_key.key.data(), pair.secret.key.data());
    // libsodium's pair carries no id. One is drawn at random and given to both halves, since
    // verify() compares the ids before it does any crypto.
    randombytes_buf(pair.secret.key_id.data(), pair.secret.key_id.size());
    pair.public_key.key_id = pair.secret.key_id;
    return pair;
}

std::optional<Signature> read_signature(const QByteArray& text) {
    const QList<QByteArray> lines = lines_of(text);
    // Exactly four lines: comment, signature, trusted comment, global signature.
    if (lines.size() != 4 || !lines[0].startsWith(UNTRUSTED_PREFIX) ||
        !lines[2].startsWith(TRUSTED_PREFIX))
        return std::nullopt;
    const auto decoded = decode(lines[1].trimmed(), SIGNATURE_BYTES);
    const auto global = decode(lines[3].trimmed(), 64);
    if (!decoded || !global)
        return std::nullopt;
    Signature signature;
    // The two tags differ only in the case of their second letter; startsWith compares
    // case-sensitively.
    if (decoded->startsWith(ALG_HASHED))
        signature.prehashed = true;
    else if (decoded->startsWith(ALG_LEGACY))
        signature.prehashed = false;
    else
        return std::nullopt;
    take(signature.key_id, decoded->constData() + 2);
    take(signature.signature, decoded->constData() + 10);
    // Not trimmed, unlike the base64 lines: the global signature covers the comment's exact bytes,
    // spaces included.
    signature.trusted_comment = lines[2].mid(qsizetype(std::strlen(TRUSTED_PREFIX)));
    take(signature.global_signature, global->constData());
    return signature;
}

QByteArray write_signature(const Signature& signature) {
    const QByteArray line = QByteArray(signature.prehashed ? ALG_HASHED : ALG_LEGACY) +
                            bytes(signature.key_id) + bytes(signature.signature);
    // The trusted comment must hold no newline, as read_signature accepts four lines and no more.
    return UNTRUSTED_PREFIX + QByteArray("signature from tarrow-publish secret key\n") +
           line.toBase64() + '\n' + TRUSTED_PREFIX + signature.trusted_comment + '\n' +
           bytes(signature.global_signature).toBase64() + '\n';
}

Signature sign(const SecretKey& key, const QByteArray& message, const QByteArray& trusted_comment) {
    init();
    Signature result{true, key.key_id, {}, trusted_comment, {}};
    const std::array<uint8_t, 64> hash = blake2b_512(message);
    crypto_sign_detached(result.signature.data(), nullptr, hash.data(), hash.size(),
                         key.key.data());
    // The raw 64 bytes, not their base64, go before the comment. This ties the comment to this one
    // signature, so it cannot be moved to another.
    const QByteArray global = bytes(result.signature) + trusted_comment;
    crypto_sign_detached(result.global_signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global.constData()),
                         size_t(global.size()), key.key.data());
    return result;
}

Verdict verify(const PublicKey& key, const Signature& signature, const QByteArray& message) {
    init();
    // Compared first, so that a caller can tell a signature by some other key from one that fails
    // under this key.
    if (signature.key_id != key.key_id)
        return Verdict::OtherKey;
    int outcome;
    if (signature.prehashed) {
        const std::array<uint8_t, 64> hash = blake2b_512(message);
        outcome = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                              key.key.data());
    } else {
        outcome = crypto_sign_verify_detached(
            signature.signature.data(), reinterpret_cast<const unsigned char*>(message.constData()),
            size_t(message.size()), key.key.data());
    }
    if (outcome != 0)
        return Verdict::Invalid;
    // A changed trusted comment ends as Invalid here, even though the message itself has passed.
    const QByteArray global = bytes(signature.signature) + signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.constData()),
                                    size_t(global.size()), key.key.data()) != 0)
        return Verdict::Invalid;
    return Verdict::Valid;
}

std::optional<QByteArray> comment_field(const QByteArray& trusted_comment, const QByteArray& name) {
    // The colon keeps "file" from matching "filename:x". The first matching field wins, and its
    // value may hold colons itself: "file:a:b" gives "a:b". A field with nothing after the colon
    // gives an empty value, not nullopt.
    const QByteArray prefix = name + ':';
    for (const QByteArray& field : trusted_comment.split('\t'))
        if (field.startsWith(prefix))
            return field.mid(prefix.size());
    return std::nullopt;
}

} // namespace minisign
