#pragma once

#include "app/qt_translation.h"

#include <QApplication>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#ifdef Q_OS_WIN
#include <windows.h>
// Skips the DLLs' detach, where Wine hangs after a window was shown offscreen.
#define TARROW_END_PROCESS(code) TerminateProcess(GetCurrentProcess(), UINT(code))
#else
#define TARROW_END_PROCESS(code) std::_Exit(code)
#endif

// QTEST_MAIN, but the process ends as soon as the tests have: under Wine a test
// program that showed a window hangs in its teardown.
#define TARROW_TEST_MAIN(TestObject)                                                               \
    int main(int argc, char* argv[]) {                                                             \
        QApplication app(argc, argv);                                                              \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        install_qt_translation(app);                                                               \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        const int failures = QTest::qExec(&test, argc, argv);                                      \
        std::fflush(stdout);                                                                       \
        std::fflush(stderr);                                                                       \
        TARROW_END_PROCESS(failures);                                                              \
        return failures;                                                                           \
    }
