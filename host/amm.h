// Declared for the QML side's use; the host creates no instance and emits nothing.
#pragma once

#include <QObject>
#include <QString>

class Amm : public QObject {
    Q_OBJECT

signals:
    void client_message(const QString& from, const QString& input, const QString& output);
    void enable_auto_editor(bool b);
};
