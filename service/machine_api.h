// The machine API on machine_port: two engine servers sharing one listening socket, each
// polled for ever by a serve thread of its own.
#pragma once

// Creates both servers, binds the first to machine_port (a port that cannot be bound
// leaves the program without its API, silently), shares its listener with the second and
// starts the two serve threads. Main thread, once, after every global the serve threads
// read has its final value. Result: always 0.
int startMachineApi();

// A serve thread's body: polls its server (the argument) for ever; never returns.
void serveLoop(void* server);
