#pragma once

#include <QTest>

// The ways a transfer is stopped, as rows "closing" and "in_pause": the cancel
// button or the window closed, mid-transfer or in the pause before a retry.
inline void add_cancel_rows() {
    QTest::addColumn<bool>("closing");  // the window closed instead of the button
    QTest::addColumn<bool>("in_pause"); // while waiting to try a dropped transfer again
    QTest::newRow("cancel button") << false << false;
    QTest::newRow("window closed") << true << false;
    QTest::newRow("cancel button in the retry pause") << false << true;
    QTest::newRow("window closed in the retry pause") << true << true;
}
