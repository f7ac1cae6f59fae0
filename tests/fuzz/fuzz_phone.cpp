// Phone numbers as typed or read from the phone book and as the server reads them from a
// lookup: what normalises is in the one server form and normalises to itself again.
#include "wire/phone.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto normal = tarvelo::normalizePhone(input);
    if (!normal)
        return 0;
    if (!normal->startsWith(QLatin1Char('+')) || normal->size() < 9 || normal->size() > 16)
        std::abort();
    if (tarvelo::normalizePhone(*normal) != normal)
        std::abort();
    (void)tarvelo::prettyPhone(*normal);
    return 0;
}
