#pragma once

#include <QString>
#include <optional>

struct ModFileName {
    QString name;  // set when accepted
    QString error; // why the name was refused
};

// The name a mod package is stored under in the mods folder: the last path
// component of the address, percent-decoded as UTF-8, when it ends in ".pak", else
// "{id}_{version}.pak".
// A name that is not one plain file name on Windows is refused, so a package
// can never land outside the mods folder or in a device or alternate stream.
ModFileName mod_file_name(const std::optional<QString>& url, const QString& mod_id,
                          const QString& cloud_version);
