// Process-wide values of the host, settled on the main thread during start-up and only
// read afterwards (the machine API's serve threads read the directories and hostName).
//
// The serve threads are never stopped: they are still running when main returns and while
// the process runs its exit-time destructors. So every value they may read lives in a heap
// object that is created on first use and never destroyed; the names below are references
// to those objects, and the operating system reclaims the memory when the process ends.
#pragma once

#include <QDateTime>
#include <QDir>
#include <QString>

class Greeting;

extern QDir& instDir;
extern QDir& binDir;
extern QDir& libDir;
extern QDir& dataDir;
extern QDir& xipDir;
extern QDir& resDir;
extern QDir& tempDir;

extern QDateTime& startTime;
extern QString& hostName;

// The TCP port of the machine API and the port named in the LAN announcement; noMachinePort
// once the API has failed to listen on it.
extern int machine_port;
constexpr int noMachinePort = 0;

// Keeps the announcer for the life of the process; nothing reads it.
extern Greeting* greeting;
