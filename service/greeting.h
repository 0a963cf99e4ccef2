// The LAN announcement: once a second, one UDP datagram per IPv4 address of every
// interface (127.0.0.1 excepted) to that address's broadcast address; none while the
// machine API listens on no port.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QHostAddress;
class QTimer;
class QUdpSocket;

constexpr quint16 greetingPort = 45454;
constexpr int greetingIntervalMs = 1000;

// The datagram's text: "am {rlv26} from <address> on <port> by <uptime seconds>", the
// seconds in 'g' format with six significant digits.
QString greetingText(const QHostAddress& address, qint64 uptimeMs, int port);

class Greeting : public QObject {
    Q_OBJECT

public:
    Greeting();

    // Starts the uptime clock and the 1000 ms timer; always succeeds.
    bool start();

    // The announced uptime: milliseconds since start, wrapping after a day.
    qint64 uptimeMs() const;

private slots:
    void broadcastDatagram();

private:
    QUdpSocket* socket;
    QTimer* timer;
    // Monotonic, so changing the wall clock does not make the announced uptime jump.
    QElapsedTimer uptime;
};
