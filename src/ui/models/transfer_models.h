// The transfer screens' C++: both receiving screens of the new device, the send flow and the
// request dialog of the old device.
#pragma once

#include "data/signaling_client.h"
#include "data/transfer.h"

#include <QCoroTask>
#include <QObject>
#include <QQmlParserStatus>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

class QQuickWindow;

namespace tarvelo {

// The request dialog of the old device: raises DeviceRequestDialog over the window with a fresh
// code and the requesting device's fingerprint, and on consent sends the grant and tells the
// user how it went. Finishes when the dialog is closed and any grant is sent; errors of the
// grant reach the caller. The window must come from an engine whose Services are registered.
QCoro::Task<void> showDeviceRequest(QQuickWindow* window, IdentityTransfer& transfer, TransferRequest request);

// What the request dialog shows and the answer it gives.
class DeviceRequestDecision : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showDeviceRequest")
    Q_PROPERTY(QString code MEMBER code CONSTANT)
    Q_PROPERTY(QString fingerprint MEMBER fingerprint CONSTANT)

public:
    DeviceRequestDecision(QString code, QString fingerprint, QObject* parent = nullptr)
        : QObject(parent), code(std::move(code)), fingerprint(std::move(fingerprint))
    {
    }

    const QString code;
    const QString fingerprint;

    // The answer, once given; later answers are ignored.
    std::optional<bool> consent;

    Q_INVOKABLE void decide(bool consent)
    {
        if (this->consent)
            return;
        this->consent = consent;
        emit decided();
    }

signals:
    void decided();
};

// The old device's QR way after the scanner and the dialog: sends the package to the target.
class SendIdentityModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The scanned target the confirmation is about; empty until a scan gave one.
    Q_PROPERTY(QVariantMap target READ target WRITE setTarget NOTIFY targetChanged)

public:
    using QObject::QObject;

    const QVariantMap& target() const { return _target; }
    void setTarget(const QVariantMap& target)
    {
        _target = target;
        emit targetChanged();
    }

    // Sends to a scanned target ({address, boxAddress, token, ...}); `sent(online)` follows, or
    // nothing when sealing or sending failed or the target has no address.
    Q_INVOKABLE void send(const QVariantMap& target);
    QCoro::Task<void> sendTask(TransferTarget target);

signals:
    void sent(bool online);
    void targetChanged();

private:
    QVariantMap _target;
};

// The new device's phone way: number, waiting for the grant, code.
class ReceiveIdentityModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString step READ step NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool hasGrant READ hasGrant NOTIFY changed)

public:
    enum class Step { phone, waiting, code };

    explicit ReceiveIdentityModel(QObject* parent = nullptr);

    QString step() const;
    QString error() const { return _error.value_or(QString()); }
    bool busy() const { return _busy; }
    bool hasGrant() const { return _grant.has_value(); }

    void classBegin() override {}
    // The envelope subscription starts with the screen.
    void componentComplete() override { _listen(); }

    Q_INVOKABLE void requestConfirmation(const QString& phoneText);
    Q_INVOKABLE void back();
    Q_INVOKABLE void enter(const QString& code);

    QCoro::Task<void> requestTask(QString phoneText);
    QCoro::Task<void> enterTask(QString code);
    QCoro::Task<void> onEnvelope(IncomingEnvelope envelope);

signals:
    void changed();
    // The identity is stored; the screen shows the closing dialog.
    void adopted();

private:
    void _listen();

    Step _step = Step::phone;
    std::optional<QString> _error;
    bool _busy = false;
    std::optional<TransferGrant> _grant;
    QMetaObject::Connection _waiting;
};

// The new device's QR way: shows the offer, opens packages, adopts on consent.
class ReceiveByQrModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString offer READ offer NOTIFY changed)
    Q_PROPERTY(QString token READ token CONSTANT)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    explicit ReceiveByQrModel(QObject* parent = nullptr);

    QString offer() const;
    const QString& token() const { return _token; }
    QString error() const { return _error.value_or(QString()); }
    bool busy() const { return _busy; }

    void classBegin() override {}
    void componentComplete() override { _listen(); }

    Q_INVOKABLE void accept();
    Q_INVOKABLE void refuse();

    QCoro::Task<void> onEnvelope(IncomingEnvelope envelope);
    QCoro::Task<void> acceptTask();

signals:
    void changed();
    // A package opened: the screen asks whether to take the identity with that fingerprint.
    void arrived(const QString& fingerprint);
    void adopted();

private:
    void _listen();
    void _fail();

    const QString _token;
    std::optional<QString> _error;
    bool _busy = false;
    std::optional<IncomingIdentity> _incoming;
    QMetaObject::Connection _waiting;
};

} // namespace tarvelo
