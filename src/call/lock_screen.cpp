#include "call/lock_screen.h"

namespace tarvelo {

QCoro::Task<void> LockScreen::allowOverLock()
{
    co_return; // nothing to do on the desktop
}

} // namespace tarvelo
