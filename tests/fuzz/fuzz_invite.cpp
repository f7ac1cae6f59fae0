// Invite links and transfer offers as pasted or scanned text.
#include "data/invite.h"
#include "data/transfer_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto invite = tarvelo::Invite::tryParse(text))
        (void)invite->toContact();
    if (const auto target = tarvelo::readTransferOffer(text))
        (void)target->fingerprint();
    return 0;
}
