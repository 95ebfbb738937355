#pragma once

#include <QString>

// A single diagnostic line: the trace of failures that the window does not show
// whole. It goes to standard output, and with a time stamp to DIAGNOSTIC_LOG in the
// working folder (UTF-8), which a player can hand to the server owner: a Windows
// program's standard output is seen by nobody.
void print_diagnostic(const QString& line);

inline constexpr char DIAGNOSTIC_LOG[] = "tarrow.log";
// Past this the log is moved to DIAGNOSTIC_LOG + ".1", replacing the older one.
inline constexpr qint64 DIAGNOSTIC_LOG_BYTES = 1 << 20;
