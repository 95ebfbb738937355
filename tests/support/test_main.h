#pragma once

#include "app/qt_translation.h"
#include "common/end_process.h"

#include <QApplication>
#include <QTest>

// QTEST_MAIN, but the process ends as soon as the tests have, as the program does.
#define TARROW_TEST_MAIN(TestObject)                                                               \
    int main(int argc, char* argv[]) {                                                             \
        QApplication app(argc, argv);                                                              \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        install_qt_translation(app);                                                               \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        const int failures = QTest::qExec(&test, argc, argv);                                      \
        end_process(failures);                                                                     \
    }
