/*
 * Defines the process-wide values, each bound to a heap object never deleted; the port starts at
 * noMachinePort.
 */
#include "host/app_globals.h"

QDir& binDir = *new QDir;
QDir& libDir = *new QDir;
QDir& tempDir = *new QDir;
QDir& dataDir = *new QDir;
QDir& instDir = *new QDir;
QDir& xipDir = *new QDir;
QDir& resDir = *new QDir;

QDateTime& startTime = *new QDateTime;
QString& hostName = *new QString;

int machine_port = 0;
Greeting* greeting = nullptr;
