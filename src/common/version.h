#pragma once

// The launcher's own version: shown in the window, compared with the catalogue's
// and sent with every request.
inline constexpr char TARROW_VERSION[] = "1.1.0";
