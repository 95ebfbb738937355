/*
 * Installs the first Chinese Qt translation that loads from two folders, and leaves nothing behind
 * if neither has one.
 */
#include "qt_translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

bool install_qt_translation(QCoreApplication& app) {
    // The application owns it, since installTranslator() does not take ownership.
    auto* translator = new QTranslator(&app);
    for (const QString& folder :
         {QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
          QLibraryInfo::path(QLibraryInfo::TranslationsPath)})
        if (translator->load(QStringLiteral("qtbase_zh_CN"), folder))
            return QCoreApplication::installTranslator(translator);
    delete translator;
    return false;
}
