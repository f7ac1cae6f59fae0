#pragma once

#include "core/errors.h"

#include <cstdlib>

namespace fuzz {

// Runs a reader; a FormatError is the answer for bad input, anything else escapes as a fault.
template <typename Read>
void allowingFormatError(Read read)
{
    try {
        read();
    } catch (const tarvelo::FormatError&) {
    }
}

// A property the reader promises; a broken one is a fault.
inline void require(bool holds)
{
    if (!holds)
        std::abort();
}

} // namespace fuzz
