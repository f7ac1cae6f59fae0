#pragma once

#include <QCoroTask>

namespace tarvelo {

// Lets a call show over the lock screen. Phone platforms implement it natively; the desktop
// has no lock screen a call could appear on, so it does nothing there.
class LockScreen {
public:
    static QCoro::Task<void> allowOverLock();
};

} // namespace tarvelo
