#include "host/settings_file.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

QString settingsFilePath()
{
    const QDir home(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    return home.filePath(QStringLiteral("rlv26.ini"));
}

bool hasKey(const QSettings& settings, const QString& key)
{
    return settings.allKeys().contains(key, Qt::CaseSensitive);
}

int readMachinePort(QSettings& settings)
{
    const QString portKey = QStringLiteral("port");
    settings.beginGroup(QStringLiteral("AMM"));
    if (!hasKey(settings, portKey))
        settings.setValue(portKey, defaultMachinePort);
    const int port = settings.value(portKey, defaultMachinePort).toInt();
    settings.endGroup();
    return port;
}
