// The settings file rlv26.ini in the user's home directory and the machine port it holds.
#pragma once

#include <QString>

class QSettings;
class QVariant;

constexpr int defaultMachinePort = 9355;
constexpr int lowestPort = 1;
constexpr int highestPort = 65535;

// The settings file's text encoding: values written by hand are UTF-8 like every other
// file of the system; the escapes Qt writes for other characters read the same under it.
constexpr const char* settingsCodec = "UTF-8";

// How long a lock on the settings file (path + ".lock", Qt's lock file) may stay held before
// a write gives up: a write holds it for milliseconds.
constexpr int settingsLockWaitMs = 2000;

// The settings file's path: "rlv26.ini" in the home directory (homeDirectory() of
// app_paths.h). Empty when there is none to use.
QString settingsFilePath();

// Whether `key` is present in the settings' current group, compared case-sensitively.
bool hasKey(const QSettings& settings, const QString& key);

// The port an AMM/port value names: a decimal number from 1 to 65535, blanks around it
// allowed. 0 for anything else (empty, a sign, another base, out of range, not a number).
int portFromSetting(const QVariant& value);

// Makes sure AMM/port exists (writing the default when absent) and returns the port it
// names. A value that names no port is left as it is, reported, and the default is used.
int readMachinePort(QSettings& settings);
