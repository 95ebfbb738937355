#pragma once

#include <QString>

// The constants a server owner sets, as the program's slots hold them: filled by
// the build, rewritten in a released program by `tarrow-publish brand`.
namespace constants {
QString catalogue_url();
QString builtin_mod_url();
// The maker's credit in the window title.
QString credit();
// The base64 line of the catalogue's minisign public key; empty: catalogues are not signed.
QString catalogue_key();
} // namespace constants
