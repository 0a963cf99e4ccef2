// The QML window: the two root-context objects and BrowserWindow.qml.
#pragma once

#include <QDir>

class QQmlApplicationEngine;
class QxAbout;
class QxMeat;

// Hands "meat" and "about" to the engine's root context, then loads BrowserWindow.qml
// from `resources`. Whether a window came out of it is not checked.
void loadWindow(QQmlApplicationEngine& engine, QxMeat& meat, QxAbout& about, const QDir& resources);
