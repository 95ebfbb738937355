#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

// The sidecar file in a package folder: which id, name and version each
// package file has, in catalogue order.
inline constexpr char SIDECAR_FILE[] = "tarrow-mods.json";

// The tracker of `serve`, under the base address.
inline constexpr char ANNOUNCE_PATH[] = "/announce";

// Hex digits of a file's SHA-256 in the "?v=" of its address.
inline constexpr size_t VERSION_DIGITS = 16;

struct BuildOptions {
    QString folder;
    // Packages are published at base_url + "/" + file name + "?v=" + the first
    // VERSION_DIGITS of their SHA-256.
    QString base_url;
    std::optional<QString> launcher_version;
    std::optional<QString> launcher_update_url;
    // A launcher zip in the folder: the version comes from its program, and the
    // zip is named with its address, size, SHA-256 and mirrors.
    std::optional<QString> launcher_package = {};
    // Other hosts that serve the same folder: each package is also named under each
    // of them, in this order.
    std::vector<QString> mirrors = {};
    // A torrent beside each package, for players to fetch it from each other; its
    // trackers these, else `serve`'s own under the base address.
    bool swarm = false;
    std::vector<QString> trackers = {};
};

struct BuildResult {
    std::string document; // UTF-8, no byte-order mark
    QString error;        // set on failure
    // The chunk index of each package, to be written beside it.
    struct File {
        QString path;
        QByteArray bytes;
    };
    std::vector<File> indexes = {};
    int torrents = 0; // of the files above
};

// Reads the folder, its sidecar and every package, and makes the document and the
// chunk indexes; writes nothing, so that a failure anywhere changes nothing.
BuildResult prepare_catalogue(const BuildOptions& options);
// prepare_catalogue(), then the chunk indexes written beside their packages.
BuildResult build_catalogue(const BuildOptions& options);

// The packages of `next` whose bytes differ from `previous`'s (the catalogue it
// replaces) under the same version: launchers of earlier releases keep the old bytes then, and
// the game refuses the server. One line each, "⚠️ {file} 的内容变了，但版本号仍是
// {v}".
QStringList same_version_warnings(const std::string& previous, const std::string& next);
