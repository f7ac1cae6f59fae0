// Opened transfer packages, grants and requests: the JSON objects that come out of a sealed
// transfer envelope.
#include "core/errors.h"
#include "data/transfer_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const tarvelo::Json object = tarvelo::Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object())
        return 0;
    const QString from = QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE");
    (void)tarvelo::packageCarriesToken(object, QStringLiteral("token"));
    (void)tarvelo::readTransferRequest(object, from);
    try {
        (void)tarvelo::readIdentityPackage(object, from);
    } catch (const tarvelo::FormatError&) {
    }
    return 0;
}
