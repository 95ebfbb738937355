#pragma once

#include <QByteArray>
#include <QString>

// Writes a new key pair: the secret key to `secret_path`, readable by its owner
// only, and the public key to `secret_path` + ".pub". Refuses to replace either.
// Returns an error description, empty on success.
QString generate_key_files(const QString& secret_path);

// Signs the file `path` with the secret key file `key_path` into `path` +
// ".minisig", with minisign's trusted comment of the signing time and the file's
// name. Returns an error description, empty on success.
QString sign_file(const QString& path, const QString& key_path, qint64 timestamp);
