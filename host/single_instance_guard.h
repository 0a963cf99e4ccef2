// Only one instance of the program runs at a time.
#pragma once

#include <QSharedMemory>
#include <QString>

class SingleInstanceGuard {
public:
    explicit SingleInstanceGuard(const QString& key = QStringLiteral("quorvane-rlv26/mem"));

    // Claims the instance. False when another live instance holds it.
    bool claim();

private:
    QSharedMemory memory;
};
