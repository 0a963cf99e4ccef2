/*
 * Decodes the build's version, date and time from UTF-8 into QStrings for QML's constant
 * properties.
 */
#include "host/qx_about.h"

#include "host/build_identity.h"

QxAbout::QxAbout(QObject* parent) : QObject(parent) {}

QString QxAbout::version()
{
    return QString::fromUtf8(buildVersion);
}

QString QxAbout::date()
{
    return QString::fromUtf8(buildDate);
}

QString QxAbout::time()
{
    return QString::fromUtf8(buildTime);
}
