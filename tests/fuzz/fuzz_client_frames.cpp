// Frames from the signaling server as the client reads them.
#include "core/errors.h"
#include "data/signaling_frames.h"

using namespace tarvelo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto frame = readFrame(text);
    if (!frame)
        return 0;
    (void)frameType(*frame);
    (void)frameStrings(*frame, "online");
    (void)frameString(*frame, "key");
    (void)readIceServers(frame->value("iceServers", Json()));
    (void)readEnvelopeFrame(*frame);
    try {
        (void)readLookupResult(*frame);
    } catch (const FormatError&) {
    }
    return 0;
}
