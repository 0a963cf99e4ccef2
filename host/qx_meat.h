// "meat": two texts that the QML window reads and writes.
#pragma once

#include <QObject>
#include <QString>

class QxMeat : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString meat READ getMeat WRITE setMeat NOTIFY meatChanged)
    Q_PROPERTY(QString mode READ getMode WRITE setMode NOTIFY modeChanged)

public:
    explicit QxMeat(QObject* parent = nullptr);

signals:
    void meatChanged();
    void modeChanged();

public slots:
    QString getMeat();
    // Emits meatChanged on every call, also when the text is the same.
    void setMeat(const QString& m);
    QString getMode();
    // Emits modeChanged on every call, also when the text is the same.
    void setMode(const QString& m);

private:
    QString meat;
    QString mode;
};
