/*
 * Each setter stores the new text before emitting its signal, so QML bindings reread the new
 * value.
 */
#include "host/qx_meat.h"

QxMeat::QxMeat(QObject* parent) : QObject(parent) {}

QString QxMeat::getMeat()
{
    return meat;
}

void QxMeat::setMeat(const QString& m)
{
    meat = m;
    emit meatChanged();
}

QString QxMeat::getMode()
{
    return mode;
}

void QxMeat::setMode(const QString& m)
{
    mode = m;
    emit modeChanged();
}
