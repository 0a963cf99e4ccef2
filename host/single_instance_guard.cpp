#include "host/single_instance_guard.h"

namespace {

constexpr int segmentSize = 1;

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(const QString& key) : memory(key) {}

bool SingleInstanceGuard::claim()
{
    // On Linux the segment outlives a process that crashed or was killed while holding it.
    // Attaching and detaching once removes such a segment when nobody else is attached,
    // while a live instance stays attached and keeps it, so create() still fails for it.
    if (memory.attach())
        memory.detach();
    return memory.create(segmentSize, QSharedMemory::ReadWrite);
}
