/*
 * Puts both objects into the root context before loading the window, so the QML finds the names
 * "meat" and "about" as it is created.
 */
#include "host/qml_window.h"

#include "host/qx_about.h"
#include "host/qx_meat.h"

#include <QQmlApplicationEngine>
#include <QQmlContext>

void loadWindow(QQmlApplicationEngine& engine, QxMeat& meat, QxAbout& about, const QDir& resources)
{
    engine.rootContext()->setContextProperty(QStringLiteral("meat"), &meat);
    engine.rootContext()->setContextProperty(QStringLiteral("about"), &about);
    engine.load(resources.filePath(QStringLiteral("BrowserWindow.qml")));
}
