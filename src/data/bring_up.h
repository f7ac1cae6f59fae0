#pragma once

#include "core/crypto/identity.h"
#include "data/profile.h"
#include "data/secure_storage.h"
#include "data/settings.h"

#include <memory>

namespace tarvelo {

struct BroughtUp {
    Identity identity;
    std::unique_ptr<AppSettings> settings;
};

// The start-up order every executable follows: the identity from secure storage first,
// then the settings. Throws what either step throws; nothing is written on failure.
QCoro::Task<BroughtUp> bringUp(const Profile& profile, SecureStorage& storage);

// The Russian text for a failed bring-up, for the terminal or a message box.
QString bringUpFailureText(const std::exception& error);

} // namespace tarvelo
