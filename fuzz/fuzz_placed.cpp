// The record of placed packages as it may be found on disk, damaged or written by
// another program: whatever loads must describe files by name, and write back to a
// file that loads the same.
#include "install/placed_packages.h"

#include <QDir>
#include <QFile>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QString path = QDir::temp().filePath(QStringLiteral("fuzz_placed.json"));
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    // Records of the first format are taken as this folder's.
    static const QString folder = QDir::temp().filePath(QStringLiteral("fuzz_mods"));
    PlacedPackages placed(path);
    placed.load(folder);
    const auto packages = placed.all(folder);
    for (const auto& package : packages)
        if (package.file_name.isEmpty() || !placed.find(package.folder, package.file_name))
            std::abort();
    placed.put({}); // writes what it holds
    PlacedPackages again(path);
    again.load();
    const auto reread = again.all(folder);
    if (reread.size() != packages.size())
        std::abort();
    for (size_t i = 0; i < reread.size(); ++i)
        if (reread[i].file_name != packages[i].file_name || reread[i].stamp != packages[i].stamp ||
            reread[i].sha256 != packages[i].sha256)
            std::abort();
    return 0;
}
