/*
 * Computes SHA-256 through Windows' CNG or, elsewhere, OpenSSL's EVP, and hashes files piece by
 * piece with it. The constructor leaves a hash already started, add() may follow in pieces of any
 * length, and digest() finishes it and starts the next, so one object serves for several hashes in
 * turn.
 */
#include "sha256.h"

#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
// after windows.h, whose types it uses
#include <bcrypt.h>

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {
BCRYPT_ALG_HANDLE algorithm() {
    // Opened once, at first use, and shared by all hashes; the language makes this initialisation
    // thread-safe.
    static const BCRYPT_ALG_HANDLE handle = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
            qFatal("SHA-256 is not available");
        return opened;
    }();
    return handle;
}
} // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
    reset();
}

Sha256::~Sha256() {
    BCryptDestroyHash(state_->hash);
}

void Sha256::reset() {
    if (state_->hash)
        BCryptDestroyHash(state_->hash);
    state_->hash = nullptr;
    if (BCryptCreateHash(algorithm(), &state_->hash, nullptr, 0, nullptr, 0, 0) < 0)
        qFatal("cannot start a SHA-256 hash");
}

void Sha256::add(const char* data, qint64 size) {
    while (size > 0) {
        // CNG takes a 32-bit length, so larger input goes in pieces of at most 1 GiB: 2.5 GiB
        // takes three calls.
        const ULONG piece = ULONG(qMin<qint64>(size, 1 << 30));
        BCryptHashData(state_->hash, PUCHAR(data), piece, 0);
        data += piece;
        size -= piece;
    }
}

QByteArray Sha256::digest() {
    QByteArray digest(32, Qt::Uninitialized);
    BCryptFinishHash(state_->hash, PUCHAR(digest.data()), ULONG(digest.size()), 0);
    // A finished handle takes no more data, so a new one replaces it.
    reset();
    return digest;
}

#else
#include <openssl/evp.h>

struct Sha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->context)
        qFatal("cannot start a SHA-256 hash");
    reset();
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(state_->context);
}

void Sha256::reset() {
    EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
}

void Sha256::add(const char* data, qint64 size) {
    EVP_DigestUpdate(state_->context, data, size_t(size));
}

QByteArray Sha256::digest() {
    // Room for EVP's longest digest, then cut to the length it reports.
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, reinterpret_cast<unsigned char*>(digest.data()), &length);
    digest.truncate(int(length));
    reset();
    return digest;
}
#endif

QByteArray hash_file(const QString& path, const std::function<void(qint64)>& read,
                     const std::atomic<bool>* stop) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    Sha256 hash;
    QByteArray buffer(4 << 20, Qt::Uninitialized);
    for (;;) {
        if (stop && *stop)
            return {};
        const qint64 count = file.read(buffer.data(), buffer.size());
        // An error is kept apart from the end of the file, so a partly read file gives no hash. An
        // empty file does give one, that of zero bytes.
        if (count < 0)
            return {};
        if (count == 0)
            break;
        hash.add(buffer.constData(), count);
        if (read)
            read(count);
    }
    return hash.hex();
}
