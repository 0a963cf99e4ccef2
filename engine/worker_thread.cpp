// Threads started by the engine's users (the serve threads) and by CGI (its relays).
#include "engine/socket_layer.h"

#include "platform/thread.h"

intptr_t start_worker_thread(ThreadFunction fn, void* arg)
{
    return start_detached_thread(fn, arg) == 0 ? 0 : -1;
}
