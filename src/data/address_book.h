#pragma once

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>

namespace tarvelo {

class SignalingClient;

enum class SyncOutcome { unsupported };

struct SyncReport {
    SyncOutcome outcome = SyncOutcome::unsupported;
    int scanned = 0;
    int matched = 0;
    int added = 0;
};

// Matching the device's address book against the server's phone directory. The desktop has no
// address book the application can read, so every run reports itself unsupported.
class AddressBookSync : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool supported READ supported CONSTANT)

public:
    explicit AddressBookSync(SignalingClient& signaling);

    bool supported() const { return false; }
    void startAutoSync();
    QCoro::Task<SyncReport> sync();

signals:
    void changed();

private:
    QCoro::Task<void> _maybeAutoSync();

    SignalingClient& _signaling;
    QMetaObject::Connection _watch;
};

} // namespace tarvelo
