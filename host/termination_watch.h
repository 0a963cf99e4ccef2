// SIGTERM, SIGINT and SIGHUP end the event loop as closing the window does, so the
// shut-down steps (back-ends ended, their record removed) run instead of being skipped.
#pragma once

#include <QObject>

#include <functional>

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

// The shut-down steps that end the back-ends and remove their record, taken once however the
// run ends while the program still runs its own code: by main after the event loop, or by
// a hook that exit() runs when a library ends the process (Qt does when the display's
// connection breaks, on whichever thread notices). Another thread may call exit() at the
// same time and end the process under the hook, so the hook ends the back-ends first of
// all. An abort ends them from its own handler (backend_process.h). One at a time.
class ShutDownSteps {
public:
    explicit ShutDownSteps(std::function<void()> steps);
    ~ShutDownSteps();  // the steps are no longer taken at exit
    ShutDownSteps(const ShutDownSteps&) = delete;
    ShutDownSteps& operator=(const ShutDownSteps&) = delete;

    // Takes the steps, unless they have been taken already.
    void take();

private:
    static void atExit();

    std::function<void()> steps;
};
