/*
 * Turns a termination signal, read from a descriptor that the platform layer provides, into a quit
 * of the event loop, and keeps one set of shut-down steps that main or an exit hook may run. The
 * atomic pointer is the shared state: whoever swaps it from this object to null first runs the
 * steps, so they run at most once.
 */
#include "host/termination_watch.h"

#include "platform/backend_process.h"
#include "platform/termination_signals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSocketNotifier>

#include <atomic>
#include <cstdlib>
#include <utility>

namespace {

// Written by main, taken by whichever thread ends the run.
std::atomic<ShutDownSteps*> pendingSteps{nullptr};

}  // namespace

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
    // A result of 0 is treated as no signal taken, and the loop keeps running.
    const int number = take_termination_signal(fd);
    if (number == 0)
        return;
    qDebug() << "ending on signal: " << number;
    signalled = true;
    QCoreApplication::quit();
}

ShutDownSteps::ShutDownSteps(std::function<void()> shutDown) : steps(std::move(shutDown))
{
    // The static makes the exit hook register once per process; a later ShutDownSteps only
    // replaces the pointer the hook reads.
    static const bool registered = std::atexit(&ShutDownSteps::atExit) == 0;
    if (!registered)
        qWarning() << "back-ends not ended by exit: no exit hook";
    pendingSteps = this;
}

ShutDownSteps::~ShutDownSteps()
{
    ShutDownSteps* self = this;
    pendingSteps.compare_exchange_strong(self, nullptr);
}

void ShutDownSteps::take()
{
    ShutDownSteps* self = this;
    if (pendingSteps.compare_exchange_strong(self, nullptr))
        steps();
}

void ShutDownSteps::atExit()
{
    end_watched_backends();
    if (ShutDownSteps* pending = pendingSteps.exchange(nullptr))
        pending->steps();
}
