// The machine API's JSON documents.
#pragma once

#include <QByteArray>
#include <QJsonObject>

// The "about" document: host name, build identity and the installation's directories.
QJsonObject aboutObject();

// The error document: {"code": "404"}.
QJsonObject errorObject();

// The object's indented JSON text: members sorted by key, lines ended by LF.
QByteArray jsonText(const QJsonObject& object);
