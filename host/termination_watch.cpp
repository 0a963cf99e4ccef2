#include "host/termination_watch.h"

#include "platform/termination_signals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSocketNotifier>

TerminationWatch::TerminationWatch() : fd(watch_termination_signals())
{
    if (fd < 0) {
        qWarning() << "termination signals not watched";
        return;
    }
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationWatch::onSignal);
}

void TerminationWatch::onSignal()
{
    const int number = take_termination_signal(fd);
    if (number == 0)
        return;
    qDebug() << "ending on signal: " << number;
    signalled = true;
    QCoreApplication::quit();
}
