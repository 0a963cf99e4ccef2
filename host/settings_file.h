// The settings file rlv26.ini in the user's home directory and the machine port it holds.
#pragma once

#include <QString>

class QSettings;

constexpr int defaultMachinePort = 9355;

// The settings file's path: "rlv26.ini" in the home directory.
QString settingsFilePath();

// Whether `key` is present in the settings' current group, compared case-sensitively.
bool hasKey(const QSettings& settings, const QString& key);

// Makes sure AMM/port exists (writing the default when absent) and returns its value as an
// integer: 0 when the stored text is not an integer, which is then left unchanged.
int readMachinePort(QSettings& settings);
