// Frames from the signaling server as the client reads them.
#include "format_errors.h"
#include "wire/client_frames.h"
#include "wire/server_frames.h"

using namespace tarvelo;
using fuzz::allowingFormatError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const auto frame = wire::readFrame(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!frame)
        return 0;
    (void)wire::typeOf(*frame);
    (void)wire::frameStrings(*frame, "online");
    (void)wire::frameString(*frame, "key");
    (void)wire::frameFlag(*frame, "online");
    (void)wire::readChallenge(*frame);
    (void)wire::readReady(*frame);
    (void)wire::readEnvelopeFrame(*frame);
    // The readers above run bare, so any exception from them is a fault. From here on a reader may
    // refuse with FormatError, and each has its own wrapper so that one refusal does not keep the
    // frame from the next reader.
    allowingFormatError([&] { (void)wire::readLookupResult(*frame); });
    allowingFormatError([&] { (void)wire::readVaultReply(*frame); });
    allowingFormatError([&] { (void)wire::readBoundPhone(*frame); });
    allowingFormatError([&] { (void)wire::readLinkUrl(*frame); });
    allowingFormatError([&] { (void)wire::readPushTestSent(*frame); });
    return 0;
}
