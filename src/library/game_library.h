#pragma once

#include <QString>
#include <QStringConverter>
#include <QStringList>

// The game's layout below a Steam library folder (the one that holds "common").
namespace game_library {

// Components joined as the platform joins them; empty when the library is empty.
// Off Windows each component takes the letter case it has on disk.
QString mods_path(const QString& steam_path);
// Where every Tarrow of the game keeps its packages: on the game's drive, beside
// the game and outside every folder it mounts.
QString store_path(const QString& steam_path);
QString game_exe_path(const QString& steam_path);
// Whether the folder holds "common"/"SCUM", as a chosen library must.
bool has_game_folder(const QString& steam_path);

// The remembered library folder: the whole content of the settings file, in the
// system's text encoding. Empty when the file is missing or cannot be decoded.
QString load_settings(const QString& settings_file);
// Best effort: a failure to write is not reported. A path that the encoding
// cannot hold leaves the file as it is.
void save_settings(const QString& settings_file, const QString& steam_path,
                   QStringConverter::Encoding encoding = QStringConverter::System);

// Starts the program with the arguments, without a shell and without waiting.
// Returns the system's description of a failure, or an empty text.
QString start_detached(const QString& program, const QStringList& arguments);

// Steam's id of SCUM.
inline constexpr char SCUM_STEAM_APP_ID[] = "513710";
// The last components of the mods folder and of the game executable.
inline constexpr char MODS_FOLDER_NAME[] = "~Mods";
inline constexpr char GAME_EXE_NAME[] = "SCUM.EXE";
inline constexpr char STORE_FOLDER_NAME[] = "TarrowStore";

// How the game is started: the program and its arguments, or why it cannot be.
struct LaunchCommand {
    QString program;
    QStringList arguments;
    QString error;
};
LaunchCommand launch_command(const QString& game_exe);

} // namespace game_library
