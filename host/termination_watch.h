// SIGTERM, SIGINT and SIGHUP end the event loop as closing the window does, so the
// shut-down steps (back-ends ended, their record removed) run instead of being skipped.
#pragma once

#include <QObject>

class QSocketNotifier;

class TerminationWatch : public QObject {
    Q_OBJECT
public:
    // Starts watching; needs the application object. Main thread only.
    TerminationWatch();

    // Whether a signal has arrived. The event loop may not run yet when one does (a
    // start-up box's own loop takes the quit), so main asks before it starts the loop.
    bool requested() const { return signalled; }

private:
    void onSignal();

    QSocketNotifier* notifier = nullptr;
    int fd = -1;
    bool signalled = false;
};
