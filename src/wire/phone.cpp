/*
 * Reduces typed phone numbers to a plus sign and digits, with extra rewriting for numbers led by 7
 * or 8, and formats +7 numbers for display.
 */
#include "wire/phone.h"

namespace tarvelo {

std::optional<QString> normalizePhone(const QString& input)
{
    QString digits;
    for (QChar c : input) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits.append(c);
    }
    if (digits.isEmpty())
        return std::nullopt;
    // A leading 8 becomes 7: 89123456789 gives 79123456789.
    if (digits.size() == 11 && digits[0] == QLatin1Char('8'))
        digits[0] = QLatin1Char('7');
    // Ten digits get the missing 7: 9123456789 gives 79123456789.
    if (digits.size() == 10 && QStringLiteral("3489").contains(digits[0]))
        digits.prepend(QLatin1Char('7'));
    // Drops the surplus second digit: 789123456789 gives 79123456789.
    if (digits.size() == 12 && digits[0] == QLatin1Char('7') && (digits[1] == QLatin1Char('8') || digits[1] == QLatin1Char('7')))
        digits.remove(1, 1);
    if (digits[0] == QLatin1Char('7') && (digits.size() != 11 || digits[1] < QLatin1Char('3') || digits[1] > QLatin1Char('9')))
        return std::nullopt;
    if (digits.size() < 8 || digits.size() > 15)
        return std::nullopt;
    return QLatin1Char('+') + digits;
}

QString prettyPhone(const QString& phone)
{
    // Twelve characters are +7 and ten more.
    if (!phone.startsWith(QLatin1String("+7")) || phone.size() != 12)
        return phone;
    const QString d = phone.mid(2);
    return QStringLiteral("+7 %1 %2-%3-%4").arg(d.mid(0, 3), d.mid(3, 3), d.mid(6, 2), d.mid(8, 2));
}

} // namespace tarvelo
