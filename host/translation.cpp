/*
 * Reads the locale from the i18n group, defaulting to the system locale's name, loads the matching
 * translation from the installation's translations folder and installs it even when loading fails.
 */
#include "host/translation.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLocale>
#include <QSettings>
#include <QTranslator>

QTranslator* installTranslation(QSettings& settings, const QDir& installation)
{
    settings.beginGroup(QStringLiteral("i18n"));
    const QString folder = installation.filePath(QStringLiteral("translations"));
    const QString locale = settings.value(QStringLiteral("locale"), QLocale::system().name()).toString();
    auto* translator = new QTranslator;
    qDebug() << "i18n/locale: " << locale;
    qDebug() << "using translation folder: " << folder;
    // Empty delimiters and suffix let Qt fall back from tk93.de_DE.qm to tk93.de.qm and tk93.qm.
    if (!translator->load(QStringLiteral("tk93.") + locale, folder))
        qWarning() << "failed to load qm for locale: " << locale;
    QCoreApplication::installTranslator(translator);
    // Closing the group leaves the settings at the top level for later readers.
    settings.endGroup();
    return translator;
}
