/*
 * Creates minisign key files, signs single files and publishes a built catalogue with its indexes
 * and optional signature. Both signing paths load the key through read_secret_key_file, build the
 * text with signature_text and then wipe the key from their own variable. Functions report failure
 * as text for the user, and an empty string means success. Publishing runs in a fixed order: sign
 * in memory, stage every file, rename them, then deal with an old signature and compose the
 * report.
 */
#include "signing.h"

#include "catalogue_builder.h"
#include "common/file_name.h"
#include "common/files.h"
#include "common/minisign.h"

#include <QFile>
#include <QFileInfo>
#include <nlohmann/json.hpp>
#include <sodium.h>

QString generate_key_files(const QString& secret_path) {
    const QString public_path = secret_path + QStringLiteral(".pub");
    // Both names are checked before a key is generated, so a leftover public key alone is enough
    // to refuse.
    for (const QString& path : {secret_path, public_path})
        if (QFileInfo::exists(path))
            return QStringLiteral("%1 已存在，不会覆盖 (exists, not replaced)").arg(path);
    minisign::KeyPair pair = minisign::generate_key_pair();
    QByteArray secret = minisign::write_secret_key(pair.secret);
    // The serialised copy in `secret` is all that is needed from here; the public half of `pair`
    // is still used below.
    sodium_memzero(pair.secret.key.data(), pair.secret.key.size());
    QFile file(secret_path);
    // Created for its owner alone, before a byte of the key is in it.
    QString error;
    // NewOnly makes the open itself fail if the file has appeared since the check above. QFile
    // buffers writes, so the flush brings a full disk to light here, while it can still be
    // reported.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        error = file.errorString();
    else if (file.write(secret) != secret.size() || !file.flush())
        error = file.errorString();
    // Runs on success and failure alike, which is why errors are collected in `error` instead of
    // returned at once.
    sodium_memzero(secret.data(), size_t(secret.size()));
    file.close();
    if (!error.isEmpty()) {
        file.remove();
        return QStringLiteral("无法写入 %1: %2").arg(secret_path, error);
    }
    // Written last, so a public key file appears only once its secret key has been written.
    if (const QString failed =
            write_file_atomically(public_path, minisign::write_public_key(pair.public_key));
        !failed.isEmpty())
        return QStringLiteral("无法写入 %1: %2").arg(public_path, failed);
    return {};
}

std::variant<minisign::SecretKey, QString> read_secret_key_file(const QString& key_path) {
    QFile key_file(key_path);
    if (!key_file.open(QIODevice::ReadOnly))
        return QStringLiteral("无法读取私钥 %1: %2 (cannot read the secret key)")
            .arg(key_path, key_file.errorString());
    // Reads at most 4096 bytes, so a wrong path to a huge file is not loaded whole.
    QByteArray key_text = key_file.read(4096);
    auto key = minisign::read_secret_key(key_text);
    // Both parses need the text, so they come before the wipe. The public key case is tested ahead
    // of the parse error because it can tell the user which file to use.
    const bool public_key = minisign::read_public_key(key_text).has_value();
    sodium_memzero(key_text.data(), size_t(key_text.size()));
    if (public_key)
        return QStringLiteral(
                   "%1 是公钥：签名要用私钥，即同名但没有 .pub 的那个文件 (is the public "
                   "key: sign with the secret key, the file of that name without .pub)")
            .arg(key_path);
    if (const QString* error = std::get_if<QString>(&key))
        return QStringLiteral("%1: %2").arg(key_path, *error);
    // The caller now holds the key and has to wipe it after use, as sign_file and
    // publish_catalogue do.
    return key;
}

QByteArray signature_text(const minisign::SecretKey& key, const QByteArray& bytes,
                          const QString& file_name, qint64 timestamp) {
    // Fields are separated by tabs, for example "timestamp:1700000000", "file:a.json" and
    // "hashed". The comment goes into sign() as well, since minisign signs the trusted comment
    // along with the signature, so it cannot be edited afterwards.
    const QByteArray comment =
        "timestamp:" + QByteArray::number(timestamp) + "\tfile:" + file_name.toUtf8() + "\thashed";
    return minisign::write_signature(minisign::sign(key, bytes, comment));
}

QString sign_file(const QString& path, const QString& key_path, qint64 timestamp) {
    auto key = read_secret_key_file(key_path);
    if (const QString* error = std::get_if<QString>(&key))
        return *error;
    // A reference, not a copy: the wipe below must reach the key inside the variant.
    minisign::SecretKey& secret = std::get<minisign::SecretKey>(key);
    QFile file(path);
    QString error;
    QByteArray text;
    if (!file.open(QIODevice::ReadOnly))
        error = QStringLiteral("无法读取 (cannot read) %1: %2").arg(path, file.errorString());
    else
        text = signature_text(secret, file.readAll(), QFileInfo(path).fileName(), timestamp);
    // Comes before the error return, so the key is wiped even when the file could not be read.
    sodium_memzero(secret.key.data(), secret.key.size());
    if (!error.isEmpty())
        return error;
    const QString signature_path = path + QLatin1String(SIGNATURE_SUFFIX);
    if (const QString failed = write_file_atomically(signature_path, text); !failed.isEmpty())
        return QStringLiteral("无法写入 (cannot write) %1: %2").arg(signature_path, failed);
    return {};
}

// The files of a publication, written under temporary names first and renamed into
// place only once every one of them is written, the signature last: a failure
// before that changes no published file.
Publication publish_catalogue(const BuildResult& result, const QString& out,
                              const std::optional<QString>& key_path, bool keep_signature) {
    QStringList said;
    const auto fail_with = [](const QString& error) { return Publication{error, {}}; };
    // Appended only to failures that happen before the first rename; later ones must not claim it.
    const QString untouched =
        QStringLiteral("，未修改任何已发布的文件 (no published file was changed)");
    if (!result.error.isEmpty())
        return fail_with(result.error + untouched);
    std::optional<QByteArray> signature;
    const QString signature_path = out + QLatin1String(SIGNATURE_SUFFIX);
    if (key_path) {
        auto key = read_secret_key_file(*key_path);
        if (const QString* error = std::get_if<QString>(&key))
            return fail_with(*error + untouched);
        minisign::SecretKey& secret = std::get<minisign::SecretKey>(key);
        // Signs the same document bytes that are staged below, under the final file name and not
        // the temporary one.
        signature = signature_text(secret, QByteArray::fromStdString(result.document),
                                   QFileInfo(out).fileName(), QDateTime::currentSecsSinceEpoch());
        sodium_memzero(secret.key.data(), secret.key.size());
    }
    // Has to run before the renames, while `out` still holds the previous catalogue. On a first
    // publication there is none to open and no comparison is made.
    if (QFile previous(out); previous.open(QIODevice::ReadOnly))
        said << same_version_warnings(previous.readAll().toStdString(), result.document);
    // The order of this list is the order of the renames: indexes, then the catalogue that relies
    // on them, then the signature over that catalogue.
    std::vector<BuildResult::File> files = result.indexes;
    files.push_back({out, QByteArray::fromStdString(result.document)});
    if (signature)
        files.push_back({signature_path, *signature});
    // A suffix on the full path keeps each temporary file in its target's folder, so putting it in
    // place is a rename within one folder.
    const QString staged = QStringLiteral(".tarrow-new");
    // Tries every name in the list, including files not staged yet or already renamed; removing a
    // missing file merely returns false.
    const auto unstage = [&] {
        for (const BuildResult::File& file : files)
            QFile::remove(file.path + staged);
    };
    for (const BuildResult::File& file : files)
        if (const QString error = write_file_atomically(file.path + staged, file.bytes);
            !error.isEmpty()) {
            unstage();
            return fail_with(
                QStringLiteral("无法写入 (cannot write) %1: %2").arg(file.path, error) + untouched);
        }
    // If the second of three renames fails, the first file stays replaced and the other two keep
    // their old content, hence no `untouched` in this message.
    for (const BuildResult::File& file : files)
        if (const QString error = replace_file(file.path + staged, file.path); !error.isEmpty()) {
            unstage();
            return fail_with(
                QStringLiteral("无法替换 (cannot replace) %1: %2").arg(file.path, error));
        }
    // What was made and what to upload, for an owner who reads the output alone.
    const auto document = nlohmann::ordered_json::parse(result.document, nullptr, false);
    qint64 bytes = 0, packages = 0;
    if (document.is_object() && document.contains("mods") && document["mods"].is_array())
        for (const auto& mod : document["mods"]) {
            ++packages;
            // An entry without an unsigned size still counts as a package but adds nothing to the
            // total.
            if (mod.contains("size") && mod["size"].is_number_unsigned())
                bytes += mod["size"].get<qint64>();
        }
    said << QStringLiteral("目录 (catalogue): %1，%2 个 MOD 包，共 %3 MiB (%2 packages, %3 MiB)")
                .arg(out)
                .arg(packages)
                .arg(double(bytes) / (1 << 20), 0, 'f', 1);
    // `indexes` holds the torrents too, so they are subtracted: 9 files with 3 torrents are
    // reported as 6 index files and 3 torrents.
    said << QStringLiteral("已写入 %1 个索引文件 (index files written beside the packages)")
                .arg(result.indexes.size() - size_t(result.torrents));
    if (result.torrents > 0)
        said << QStringLiteral("已写入 %1 个种子文件 (torrents written beside the packages)")
                    .arg(result.torrents);
    // With `keep_signature` and no key, an existing signature is left in place and nothing is said
    // about it. The removal waits until the new catalogue is in place, so a failure here is
    // reported after the files have changed.
    if (signature) {
        said << QStringLiteral("已签名 (signed): %1").arg(signature_path);
    } else if (!keep_signature && QFileInfo::exists(signature_path)) {
        // It no longer matches: every launcher with a key would refuse the catalogue.
        if (!QFile::remove(signature_path))
            return fail_with(QStringLiteral("无法删除旧签名 (cannot remove the old signature) %1")
                                 .arg(signature_path));
        said << QStringLiteral("已删除旧签名，目录未签名 (removed the stale signature; the "
                               "catalogue is unsigned): %1")
                    .arg(signature_path);
    }
    // The torrent and signature parts of the sentence are empty strings when this run produced
    // none.
    said << QStringLiteral("上传时先传 .pak、.pak.chunks、.pak.fine%1，最后传 %2%3 (upload the "
                           "packages and their indexes first, the catalogue last)")
                .arg(result.torrents > 0 ? QStringLiteral("、.pak.torrent") : QString(),
                     QFileInfo(out).fileName(),
                     signature ? QStringLiteral(" 和 %1").arg(QFileInfo(signature_path).fileName())
                               : QString());
    return {{}, said};
}
