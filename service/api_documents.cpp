/*
 * Builds the machine API's "about" and error objects from the host name, build strings and
 * directory globals, and renders any object as indented JSON bytes.
 */
#include "service/api_documents.h"

#include "host/app_globals.h"
#include "host/build_identity.h"

#include <QJsonDocument>

QJsonObject aboutObject()
{
    QJsonObject about;
    about.insert(QStringLiteral("name"), hostName);
    // Keys keep their spaces and capitals as written; the JSON text sorts members by key, so
    // insertion order does not matter.
    about.insert(QStringLiteral("Built Date"), QString::fromUtf8(buildDate));
    about.insert(QStringLiteral("Built Time"), QString::fromUtf8(buildTime));
    about.insert(QStringLiteral("Built Revision"), QString::fromUtf8(buildVersion));
    about.insert(QStringLiteral("Inst path"), instDir.absolutePath());
    about.insert(QStringLiteral("bin path"), binDir.absolutePath());
    about.insert(QStringLiteral("lib path"), libDir.absolutePath());
    about.insert(QStringLiteral("data path"), dataDir.absolutePath());
    about.insert(QStringLiteral("temp path"), tempDir.absolutePath());
    about.insert(QStringLiteral("xip path"), xipDir.absolutePath());
    about.insert(QStringLiteral("resource path"), resDir.absolutePath());
    return about;
}

QJsonObject errorObject()
{
    QJsonObject error;
    // The code is the string "404", not a JSON number.
    error.insert(QStringLiteral("code"), QStringLiteral("404"));
    return error;
}

QByteArray jsonText(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}
