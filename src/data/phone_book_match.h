#pragma once

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>

namespace tarvelo {

class SignalingClient;

enum class PhoneBookOutcome { unsupported };

struct PhoneBookReport {
    PhoneBookOutcome outcome = PhoneBookOutcome::unsupported;
    int scanned = 0;
    int matched = 0;
    int added = 0;
};

// Matching the numbers in the device's phone book against the server's phone directory. The
// desktop has no phone book the application can read, so every run reports itself unsupported.
class PhoneBookMatch : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool supported READ supported CONSTANT)

public:
    explicit PhoneBookMatch(SignalingClient& signaling);

    bool supported() const { return false; }
    void startAutoMatch();
    QCoro::Task<PhoneBookReport> match();

signals:
    void changed();

private:
    QCoro::Task<void> _maybeAutoMatch();

    SignalingClient& _signaling;
    QMetaObject::Connection _watch;
};

} // namespace tarvelo
