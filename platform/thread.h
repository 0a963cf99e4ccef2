// Threads of our own: detached, so nobody joins them; they end when their function returns.
#pragma once

// Starts fn(arg) on a new detached thread with the default stack size.
// Result: 0, or the error number when the thread could not be started.
int start_detached_thread(void (*fn)(void*), void* arg);
