// The signals that ask a program to end (SIGTERM, SIGINT, SIGHUP), turned into bytes on a
// pipe, so that an event loop can notice them and shut down in its own time instead of
// dying in the middle of whatever it was doing.
#pragma once

// Installs the handlers (once per process; a signal ignored at that time is left ignored)
// and returns the pipe's read end: non-blocking,
// close-on-exec, readable whenever a signal has arrived. Result: -1 when the pipe or a
// handler cannot be set up; the signals then keep their default action.
int watch_termination_signals();

// Drains the read end. Result: the last signal number waiting there, 0 when none.
int take_termination_signal(int fd);

// A write into a pipe or socket whose reader has gone (the program's output piped into a
// reader that ended first) fails with EPIPE instead of ending the whole process by SIGPIPE
// before it has ended its back-ends. Child processes get the default action back when they
// are started (process.h). Call first thing in main, while the process has one thread.
void ignore_closed_pipes();
