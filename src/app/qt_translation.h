#pragma once

class QCoreApplication;

// Loads Qt's Chinese translation of its own texts (dialog buttons, network
// errors), whatever the system's language: the window speaks Chinese only.
// Looked for in "translations" beside the program, then in Qt's own folder.
// Returns whether it was found.
bool install_qt_translation(QCoreApplication& app);
