// The machine API on machine_port: two engine servers sharing one listening socket, each
// polled for ever by a serve thread of its own.
#pragma once

// Creates both servers, binds the first to machine_port, shares its listener with the
// second and starts the two serve threads. A port that cannot be bound leaves the program
// without its API: logged as "Cannot bind to port N", and machine_port becomes
// noMachinePort, so nothing names it. Main thread, once, after every global the serve
// threads read has its final value. Result: 0, or -1 when the port could not be bound.
int startMachineApi();

// A serve thread's body: polls its server (the argument) for ever; never returns.
void serveLoop(void* server);
