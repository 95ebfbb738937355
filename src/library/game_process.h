#pragma once

#include <QString>

namespace game_library {

// Whether a process runs the game at `game_exe`: on Windows one whose image is that
// file; elsewhere one that runs it, or that names it in its command line (a Proton
// game, whose program is Proton's). A game that runs holds its packages open.
bool game_running(const QString& game_exe);

} // namespace game_library
