#include "signing.h"

#include "common/files.h"
#include "common/minisign.h"

#include <QFile>
#include <QFileInfo>
#include <sodium.h>

QString generate_key_files(const QString& secret_path) {
    const QString public_path = secret_path + QStringLiteral(".pub");
    for (const QString& path : {secret_path, public_path})
        if (QFileInfo::exists(path))
            return QStringLiteral("%1 已存在，不会覆盖 (exists, not replaced)").arg(path);
    minisign::KeyPair pair = minisign::generate_key_pair();
    QByteArray secret = minisign::write_secret_key(pair.secret);
    sodium_memzero(pair.secret.key.data(), pair.secret.key.size());
    QFile file(secret_path);
    // Created for its owner alone, before a byte of the key is in it.
    QString error;
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        error = file.errorString();
    else if (file.write(secret) != secret.size() || !file.flush())
        error = file.errorString();
    sodium_memzero(secret.data(), size_t(secret.size()));
    file.close();
    if (!error.isEmpty()) {
        file.remove();
        return QStringLiteral("无法写入 %1: %2").arg(secret_path, error);
    }
    if (const QString failed =
            write_file_atomically(public_path, minisign::write_public_key(pair.public_key));
        !failed.isEmpty())
        return QStringLiteral("无法写入 %1: %2").arg(public_path, failed);
    return {};
}

QString sign_file(const QString& path, const QString& key_path, qint64 timestamp) {
    QFile key_file(key_path);
    if (!key_file.open(QIODevice::ReadOnly))
        return QStringLiteral("无法读取私钥 %1: %2").arg(key_path, key_file.errorString());
    QByteArray key_text = key_file.read(4096);
    auto key = minisign::read_secret_key(key_text);
    sodium_memzero(key_text.data(), size_t(key_text.size()));
    if (const QString* error = std::get_if<QString>(&key))
        return QStringLiteral("%1: %2").arg(key_path, *error);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("无法读取 %1: %2").arg(path, file.errorString());
    const QByteArray comment = "timestamp:" + QByteArray::number(timestamp) +
                               "\tfile:" + QFileInfo(path).fileName().toUtf8() + "\thashed";
    minisign::SecretKey& secret = std::get<minisign::SecretKey>(key);
    const minisign::Signature signature = minisign::sign(secret, file.readAll(), comment);
    sodium_memzero(secret.key.data(), secret.key.size());
    const QString signature_path = path + QStringLiteral(".minisig");
    if (const QString error =
            write_file_atomically(signature_path, minisign::write_signature(signature));
        !error.isEmpty())
        return QStringLiteral("无法写入 %1: %2").arg(signature_path, error);
    return {};
}
