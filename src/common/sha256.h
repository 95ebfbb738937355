#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

// SHA-256 through the system's crypto library, which uses the processor's SHA
// instructions where there are some: several times the speed of Qt's own code,
// and the time a sync spends checking installed packages.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const char* data, qint64 size);
    void add(const QByteArray& data) { add(data.constData(), data.size()); }
    // The 32-byte digest; the hash then starts over.
    QByteArray digest();
    // The digest as lower-case hex; the hash then starts over.
    QByteArray hex() { return digest().toHex(); }
    void reset();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The SHA-256 of a whole file as lower-case hex; empty when the file cannot be
// read or `stop` was set. `read` is called with the size of each piece read;
// `stop`, when given, is looked at between pieces.
QByteArray hash_file(const QString& path, const std::function<void(qint64)>& read = {},
                     const std::atomic<bool>* stop = nullptr);
