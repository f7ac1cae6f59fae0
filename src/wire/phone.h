#pragma once

#include <QString>

#include <optional>

namespace tarvelo {

// The one form in which numbers go to the server: "+" and 8 to 15 digits; a "+7" number has
// exactly 11 digits with a second digit of 3 to 9. nullopt when the input is rejected.
std::optional<QString> normalizePhone(const QString& input);

// "+7 913 123-45-67" for a normalised Russian number; any other text unchanged.
QString prettyPhone(const QString& phone);

} // namespace tarvelo
