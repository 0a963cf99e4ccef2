#include "service/machine_api.h"

#include "engine/engine.h"
#include "host/app_globals.h"
#include "service/machine_api_handler.h"

#include <QByteArray>
#include <QDebug>
#include <QThread>

namespace {

constexpr int pollWaitMs = 1000;

}  // namespace

int startMachineApi()
{
    qDebug() << "main thread id: " << QThread::currentThreadId();
    // Neither server is ever freed: both serve threads poll them until the process ends.
    HttpServer* first = new_http_server(const_cast<char*>("1"), onMachineApiEvent);
    HttpServer* second = new_http_server(const_cast<char*>("2"), onMachineApiEvent);
    if (apply_option(first, "listening_port", QByteArray::number(machine_port, 10).constData()) != nullptr) {
        // Another program holds the port, or it is not ours to take: nothing listens, so
        // there is no port to announce.
        qWarning() << "Cannot bind to port" << machine_port;
        machine_port = noMachinePort;
    }
    // Only listeners that already exist are shared, so this follows the bind.
    share_listeners(first, second);
    start_worker_thread(serveLoop, first);
    start_worker_thread(serveLoop, second);
    return machine_port == noMachinePort ? -1 : 0;
}

void serveLoop(void* server)
{
    qDebug() << "serve thread id: " << QThread::currentThreadId();
    for (;;)
        poll_sockets(static_cast<HttpServer*>(server), pollWaitMs);
}
