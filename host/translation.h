// The translation of the window's texts for the user's locale.
#pragma once

#include <QDir>

class QSettings;
class QTranslator;

// Loads "tk93." + locale (i18n/locale, default the system locale's name) from the
// "translations" folder of `installation` and installs it in the application, loaded or
// not. The caller owns the translator.
QTranslator* installTranslation(QSettings& settings, const QDir& installation);
