/*
 * Redirects the stdout descriptor itself to a temporary file, so output from printf and from
 * direct writes to the descriptor is caught alike. Reading the text ends the capture.
 */
#pragma once

#include <QString>
#include <cstdio>
#include <unistd.h>

// Captures what the code under test prints on standard output.
class StdoutCapture {
public:
    StdoutCapture() : file_(std::tmpfile()), saved_(dup(fileno(stdout))) {
        std::fflush(stdout);
        dup2(fileno(file_), fileno(stdout));
    }
    ~StdoutCapture() { restore(); }
    QString text() {
        restore();
        std::rewind(file_);
        QByteArray bytes;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            bytes.append(buffer, qsizetype(n));
        return QString::fromLocal8Bit(bytes);
    }

private:
    void restore() {
        // saved_ is -1 once restored, so the destructor does nothing more after text().
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        dup2(saved_, fileno(stdout));
        close(saved_);
        saved_ = -1;
    }
    FILE* file_;
    int saved_;
};
