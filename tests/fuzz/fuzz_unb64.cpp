// unb64: any text either decodes or throws FormatError; what decodes encodes back to the same
// bytes.
#include "core/codec.h"
#include "core/errors.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const tarvelo::Bytes bytes = tarvelo::unb64(text);
        if (tarvelo::unb64(tarvelo::b64(bytes)) != bytes)
            std::abort();
    } catch (const tarvelo::FormatError&) {
    }
    return 0;
}
