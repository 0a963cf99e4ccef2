/*
 * Locates the settings file and reads the machine port from it. readMachinePort writes the default
 * when AMM/port is absent, then accepts only a decimal value from 1 to 65535, falling back to the
 * default otherwise.
 */
#include "host/settings_file.h"

#include "host/app_paths.h"

#include <QDebug>
#include <QSettings>

#include <algorithm>

QString settingsFilePath()
{
    return homeDirectory().filePath(QStringLiteral("rlv26.ini"));
}

bool hasKey(const QSettings& settings, const QString& key)
{
    return settings.allKeys().contains(key, Qt::CaseSensitive);
}

int portFromSetting(const QVariant& value)
{
    // Read as text whatever Qt made of it, so that only plain decimal digits count:
    // QVariant's own conversions take "0x2000" or "-1" as well.
    const QString text = value.toString().trimmed();
    // A digit string too long for an int still fails below, through ok.
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= '0' && c <= '9'; }))
        return 0;
    bool ok = false;
    const int port = text.toInt(&ok, 10);
    // Digits alone allow out-of-range values: "70000" passes the digit test but returns 0 here.
    return ok && port >= lowestPort && port <= highestPort ? port : 0;
}

int readMachinePort(QSettings& settings)
{
    const QString portKey = QStringLiteral("port");
    settings.beginGroup(QStringLiteral("AMM"));
    // Writing the default makes the key visible in the file, while a value that is present but bad
    // stays as it is.
    if (!hasKey(settings, portKey))
        settings.setValue(portKey, defaultMachinePort);
    const QVariant value = settings.value(portKey, defaultMachinePort);
    settings.endGroup();
    const int port = portFromSetting(value);
    if (port != 0)
        return port;
    qWarning() << "settings AMM/port is no port (1-65535), default used: " << value.toString() << defaultMachinePort;
    return defaultMachinePort;
}
