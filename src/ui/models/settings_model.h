// The settings screen's C++: saving the name and server, the phone card, unbinding, the push
// self-test and the version line.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tarvelo {

class SettingsModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString initialName READ initialName CONSTANT)
    Q_PROPERTY(QString initialOrigin READ initialOrigin CONSTANT)
    Q_PROPERTY(bool hasPhone READ hasPhone NOTIFY phoneChanged)
    Q_PROPERTY(QString phone READ phone NOTIFY phoneChanged)
    Q_PROPERTY(bool phoneStale READ phoneStale NOTIFY phoneChanged)
    Q_PROPERTY(QString phoneStatus READ phoneStatus NOTIFY phoneChanged)
    Q_PROPERTY(bool pushRunning READ pushRunning NOTIFY pushChanged)
    Q_PROPERTY(bool pushOk READ pushOk NOTIFY pushChanged)
    Q_PROPERTY(QString pushResult READ pushResult NOTIFY pushChanged)
    Q_PROPERTY(int probeWaitMs MEMBER _probeWaitMs NOTIFY pushChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionChanged)
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY versionChanged)

public:
    static constexpr int probeWait = 20000;

    using QObject::QObject;

    void classBegin() override {}
    void componentComplete() override;

    QString initialName() const;
    QString initialOrigin() const;
    bool hasPhone() const;
    QString phone() const;
    bool phoneStale() const;
    QString phoneStatus() const;
    bool pushRunning() const { return _pushRunning; }
    bool pushOk() const { return _pushOk; }
    QString pushResult() const { return _pushResult.value_or(QString()); }
    QString versionText() const;
    bool updateAvailable() const;

    // Stores both values, trimmed. False when the settings file could not be written.
    Q_INVOKABLE bool save(const QString& name, const QString& origin);
    // Unbinds the phone on the server, then here; a failure shows a notice.
    Q_INVOKABLE void unbindPhone();
    Q_INVOKABLE void testPush();

    QCoro::Task<void> unbindTask();
    QCoro::Task<void> testPushTask();

signals:
    void phoneChanged();
    void pushChanged();
    void versionChanged();

private:
    bool _pushRunning = false;
    bool _pushOk = false;
    std::optional<QString> _pushResult;
    int _probeWaitMs = probeWait;
};

} // namespace tarvelo
