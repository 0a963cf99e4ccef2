// The critical message box in which start-up failures are shown.
#pragma once

class QString;

// Shows the modal box "Fatal" with `text` and a single OK button; returns once it is closed.
void showFatal(const QString& text);
