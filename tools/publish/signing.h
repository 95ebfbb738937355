#pragma once

#include "common/minisign.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

// Writes a new key pair: the secret key to `secret_path`, readable by its owner
// only, and the public key to `secret_path` + ".pub". Refuses to replace either.
// Returns an error description, empty on success.
QString generate_key_files(const QString& secret_path);

// The secret key in the file `key_path`, or why there is none (unreadable, or not
// a minisign secret key: a public key given by mistake), in Chinese and English.
std::variant<minisign::SecretKey, QString> read_secret_key_file(const QString& key_path);
// A signature file's text for `bytes` published as `file_name`: minisign's trusted
// comment of the signing time and the file's name.
QByteArray signature_text(const minisign::SecretKey& key, const QByteArray& bytes,
                          const QString& file_name, qint64 timestamp);

// Signs the file `path` with the secret key file `key_path` into `path` +
// ".minisig", with minisign's trusted comment of the signing time and the file's
// name. Returns an error description, empty on success.
QString sign_file(const QString& path, const QString& key_path, qint64 timestamp);

struct BuildResult;
// What `build --out` did: the lines it says, or why it failed.
struct Publication {
    QString error;
    QStringList said;
};
// Publishes a prepared build: the chunk indexes, the catalogue at `out` and, with
// `key_path`, its signature. Every file is written under a temporary name first and
// renamed into place only once all are written, the signature last, and the key is
// read before anything: a failure before the renames changes no published file.
// Without a key, a signature beside `out` no longer matches and is removed, unless
// `keep_signature`.
Publication publish_catalogue(const BuildResult& result, const QString& out,
                              const std::optional<QString>& key_path, bool keep_signature);
