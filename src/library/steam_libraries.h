#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

// Steam's own records of its library folders, to find the game without asking.
namespace game_library {

// One pair of Valve's KeyValues text: a key with a text, or a key with a block.
struct KeyValue {
    QString key;
    QString value;
    std::vector<KeyValue> children;
    bool block = false;
    // The first child with this key, matched without regard to case as Steam does.
    const KeyValue* child(QStringView name) const;
};

// The top-level pairs of a KeyValues text ("libraryfolders.vdf"): quoted or bare
// tokens, blocks, "//" comments and "[$WIN32]"-style conditions. Nothing when the
// text is not well formed or nests deeper than Steam's own files ever do.
std::optional<std::vector<KeyValue>> parse_key_values(QByteArrayView text);

// A library that a "libraryfolders.vdf" names: its "steamapps" folder, and whether
// its list of apps holds the game (nothing when the file lists no apps, as older
// ones do).
struct SteamLibrary {
    QString steamapps;
    std::optional<bool> lists_game;
};
std::vector<SteamLibrary> steam_libraries(const std::vector<KeyValue>& document);

// Steam's installation folders on this machine: from the registry on Windows,
// the usual places elsewhere. Folders that do not exist are left out.
QStringList steam_roots();

// The "steamapps" folder of the first library below these Steam folders that holds
// the game, a library listing it first; empty when none does.
QString find_game_library(const QStringList& steam_roots);

// The library a chosen folder stands for: the folder itself, the "steamapps" inside
// it, or the one that holds it when it lies within the game's own folder. Empty
// when none of them holds the game.
QString implied_library(const QString& folder);

} // namespace game_library
