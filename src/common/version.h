#pragma once

// The launcher's own version: shown in the window, compared with the catalogue's
// and sent with every request.
// The build sets it (TARROW_VERSION in CMake) in one generated file, so that a build
// of another version compiles only that file again; the program's version slot holds
// it too, for the publisher to read from a released program.
extern const char TARROW_VERSION[];
