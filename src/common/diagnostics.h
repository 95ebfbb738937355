#pragma once

#include <QString>
#include <cstdio>

// A single diagnostic line on standard output: the only trace of failures
// that the window does not show.
inline void print_diagnostic(const QString& line) {
    std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}
