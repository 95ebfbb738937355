#pragma once

// The launcher's own version: shown in the window, compared with the catalogue's
// and sent with every request.
// The build sets it (TARROW_VERSION in CMake); the program's version slot holds it
// too, for the publisher to read from a released program.
inline constexpr char TARROW_VERSION[] = TARROW_VERSION_TEXT;
