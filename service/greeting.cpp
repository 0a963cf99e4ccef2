/*
 * Announces the machine API on the local network: start() creates the clock, socket and one-second
 * timer, and each timeout sends one text datagram per non-loopback IPv4 address that has a
 * broadcast address. The datagram names that address, the API port and the uptime.
 * broadcastDatagram uses the socket start() creates, so start() must run first.
 */
#include "service/greeting.h"

#include "host/app_globals.h"

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>

namespace {

// One day in milliseconds; uptimeMs wraps here, so 90,000,000 ms of running reads as 3,600,000.
constexpr qint64 uptimeWrapMs = 24LL * 60 * 60 * 1000;

}  // namespace

QString greetingText(const QHostAddress& address, qint64 uptimeMs, int port)
{
    // The args fill the placeholders by number, not by position: %1 address, %2 seconds, %3 the
    // fixed tag, %4 port; 1500 ms gives "1.5".
    return QStringLiteral("am {%3} from %1 on %4 by %2")
        .arg(address.toString())
        .arg(uptimeMs / 1000.0, 0, 'g')
        .arg(QStringLiteral("rlv26"))
        .arg(port);
}

Greeting::Greeting() : QObject(nullptr), socket(nullptr), timer(nullptr) {}

bool Greeting::start()
{
    uptime.start();
    timer = new QTimer(this);
    socket = new QUdpSocket(this);
    connect(timer, SIGNAL(timeout()), this, SLOT(broadcastDatagram()));
    timer->start(greetingIntervalMs);
    return true;
}

qint64 Greeting::uptimeMs() const
{
    return uptime.elapsed() % uptimeWrapMs;
}

void Greeting::broadcastDatagram()
{
    // The announcement says where the machine API listens; when it listens nowhere, there
    // is nothing to announce.
    if (machine_port == noMachinePort)
        return;
    const QHostAddress localHost(QHostAddress::LocalHost);
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address == localHost)
                continue;
            // The send would fail anyway; skipping keeps Qt from warning every second.
            if (entry.broadcast().isNull())
                continue;
            const QByteArray payload = greetingText(address, uptimeMs(), machine_port).toUtf8();
            socket->writeDatagram(payload, entry.broadcast(), greetingPort);
        }
    }
}
