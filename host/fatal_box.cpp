/*
 * Shows start-up failures in a modal critical box with no parent window.
 */
#include "host/fatal_box.h"

#include <QMessageBox>
#include <QString>

void showFatal(const QString& text)
{
    QMessageBox::critical(nullptr, QStringLiteral("Fatal"), text, QMessageBox::Ok, QMessageBox::NoButton);
}
