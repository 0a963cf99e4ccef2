/*
 * Runs a plain function and argument on a detached pthread: the pair is boxed on the heap, passed
 * through pthread_create, and unboxed and freed by the new thread itself.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cerrno>

#include <new>

namespace {

struct ThreadStart {
    void (*fn)(void*);
    void* arg;
};

void* run_thread(void* p)
{
    // Copied out first so the box is freed before fn starts, however long fn runs.
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.fn(start.arg);
    return nullptr;
}

}  // namespace

int start_detached_thread(void (*fn)(void*), void* arg)
{
    ThreadStart* start = new (std::nothrow) ThreadStart{fn, arg};
    if (start == nullptr)
        return ENOMEM;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        delete start;
        return rc;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    rc = pthread_create(&id, &attr, run_thread, start);
    pthread_attr_destroy(&attr);
    // The thread never started, so the box is still ours to free.
    if (rc != 0)
        delete start;
    return rc;
}
