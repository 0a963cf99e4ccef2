// "about": the build identity for the QML window, as constant properties.
#pragma once

#include <QObject>
#include <QString>

class QxAbout : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString date READ date CONSTANT)
    Q_PROPERTY(QString time READ time CONSTANT)

public:
    explicit QxAbout(QObject* parent = nullptr);

public slots:
    QString version();
    QString date();
    QString time();
};
