// The Material Icons font, built into the application.
#pragma once

#include <QString>

namespace tarvelo {

// Loads the font on first use (a QGuiApplication must exist) and returns its family, or an empty
// text when it cannot be loaded.
QString materialIconsFamily();

} // namespace tarvelo
