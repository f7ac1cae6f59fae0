/*
 * Feeds the settings screen from the application's shared services. The getters read the services
 * on every call and cache nothing; componentComplete() relays the services' change signals so that
 * QML reads them again. Unbinding and the push self-test run as coroutines that may outlast the
 * screen, so they copy what they need before the first await. The self-test asks the server to
 * send a notification and then uses ProbeWait to see whether it arrives.
 */
#include "ui/settings_page.h"

#include "wire/phone.h"
#include "data/push.h"
#include "data/settings.h"
#include "data/signaling_client.h"
#include "data/update_checker.h"
#include "ui/notices.h"
#include "ui/ui_services.h"

#include "async/next_emission.h"
#include <QPointer>
#include <QTimer>

namespace tarvelo {

namespace {

// Waits for one probe with the nonce, or for the time to run out; finishes once.
class ProbeWait : public QObject {
    Q_OBJECT

public:
    // Without a push service nothing can arrive, so the wait simply ends by timeout. The timer
    // fires from the event loop, which lets the creator start waiting for finished() right after
    // construction.
    ProbeWait(PushService* push, QString nonce, int waitMs) : _nonce(std::move(nonce))
    {
        if (push)
            connect(push, &PushService::probes, this, [this](const QString& nonce) {
                // Probes with another nonce, such as one from an earlier test, leave the wait
                // running.
                if (nonce == _nonce)
                    _finish(true);
            });
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, [this] { _finish(false); });
        _timer.start(waitMs);
    }

    std::optional<bool> arrived;

signals:
    void finished();

private:
    // Both the probe and the timer end here and the first one wins. The answer is stored before
    // finished() is emitted because the waiting coroutine reads it on waking.
    void _finish(bool came)
    {
        if (arrived)
            return;
        arrived = came;
        _timer.stop();
        emit finished();
    }

    QString _nonce;
    QTimer _timer;
};

} // namespace

void SettingsModel::componentComplete()
{
    // Settings are required, while signaling and updates may be null and are then left
    // unconnected.
    const UiServices& services = UiServices::of(this);
    connect(services.settings, &AppSettings::changed, this, &SettingsModel::phoneChanged);
    if (services.signaling)
        connect(services.signaling, &SignalingClient::changed, this, &SettingsModel::phoneChanged);
    if (services.updates)
        connect(services.updates, &UpdateChecker::changed, this, &SettingsModel::versionChanged);
}

QString SettingsModel::initialName() const
{
    return UiServices::of(this).settings->displayName();
}

QString SettingsModel::initialOrigin() const
{
    return UiServices::of(this).settings->serverOrigin();
}

bool SettingsModel::hasPhone() const
{
    return UiServices::of(this).settings->phone().has_value();
}

QString SettingsModel::phone() const
{
    const auto& stored = UiServices::of(this).settings->phone();
    return stored ? prettyPhone(*stored) : QString();
}

// True only while online, with a number stored here that the server does not know. Without a
// connection the number is not called stale.
bool SettingsModel::phoneStale() const
{
    const UiServices& services = UiServices::of(this);
    return services.settings->phone() && services.signaling && services.signaling->state() == SignalingState::online
        && !services.signaling->serverKnowsPhone();
}

QString SettingsModel::phoneStatus() const
{
    if (!hasPhone())
        return {};
    // Comes before the channel texts: a stale binding shows the warning however it was once
    // confirmed.
    if (phoneStale())
        return QString::fromUtf8("Подтверждение больше не действует — привяжите заново");
    const QString via = UiServices::of(this).settings->phoneVia().value_or(QString());
    if (via == QLatin1String("telegram"))
        return QString::fromUtf8("Подтверждён через Telegram");
    if (via == QLatin1String("max"))
        return QString::fromUtf8("Подтверждён через MAX");
    if (via == QLatin1String("code"))
        return QString::fromUtf8("Подтверждён кодом из SMS");
    return QString::fromUtf8("Подтверждён");
}

// With version 1.2.0, build 45 and an available 1.3.0 the text is "Версия 1.2.0 (45) — доступна
// 1.3.0". An empty application version gives an empty text.
QString SettingsModel::versionText() const
{
    const UiServices& services = UiServices::of(this);
    if (services.appVersion.isEmpty())
        return {};
    QString text = QString::fromUtf8("Версия ") + services.appVersion + QString::fromUtf8(" (") + services.appBuild
        + QString::fromUtf8(")");
    // updateAvailable() is true only when services.updates is set, so the pointer needs no further
    // test.
    if (updateAvailable())
        text += QString::fromUtf8(" — доступна ") + services.updates->latestVersion();
    return text;
}

bool SettingsModel::updateAvailable() const
{
    const UiServices& services = UiServices::of(this);
    if (services.appVersion.isEmpty() || !services.updates)
        return false;
    const QString latest = services.updates->latestVersion();
    // An empty latest version counts as no update; otherwise a negative comparison means the
    // installed version is the older one.
    return !latest.isEmpty() && compareVersions(services.appVersion, latest) < 0;
}

bool SettingsModel::save(const QString& name, const QString& origin)
{
    try {
        UiServices::of(this).settings->update(name.trimmed(), origin.trimmed());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void SettingsModel::unbindPhone()
{
    unbindTask();
}

// The server is asked first and the local number is removed only after it agrees, so a failure
// leaves the number in place. Nothing after the await uses the model, which may be gone by then.
QCoro::Task<void> SettingsModel::unbindTask()
{
    const UiServices& services = UiServices::of(this);
    AppSettings* settings = services.settings;
    QPointer<Notices> notices = &Notices::of(this);
    try {
        co_await services.signaling->unbindPhone();
        settings->setPhone(std::nullopt);
    } catch (const std::exception&) {
        // The notice outlives the screen.
        if (notices)
            notices->show(QString::fromUtf8("Не получилось — попробуйте позже"));
    }
}

void SettingsModel::testPush()
{
    testPushTask();
}

QCoro::Task<void> SettingsModel::testPushTask()
{
    if (_pushRunning)
        co_return;
    QPointer<SettingsModel> self(this);
    const UiServices& services = UiServices::of(this);
    SignalingClient* signaling = services.signaling;
    PushService* push = services.push;
    // Copied because the model may be destroyed before the wait starts.
    const int waitMs = _probeWaitMs;
    _pushRunning = true;
    _pushResult.reset();
    emit pushChanged();
    bool ok = false;
    QString result;
    try {
        const PushTestResult sent = co_await signaling->testPush();
        // With no devices reached there is nothing to wait for, so the server's error, or a
        // general text, is the result.
        if (sent.devices == 0) {
            result = sent.error.value_or(QString::fromUtf8("сервер не смог отправить уведомление"));
        } else {
            // Lives in the coroutine's frame, so it survives the suspension and disconnects itself
            // when the block ends.
            ProbeWait wait(push, sent.nonce, waitMs);
            co_await nextEmission(&wait, &ProbeWait::finished);
            if (wait.arrived.value_or(false)) {
                result = QString::fromUtf8("Входящие работают: уведомление дошло за пару секунд.");
                ok = !sent.nonce.isEmpty();
            } else {
                result = QString::fromUtf8("Сервер отправил, но уведомление не дошло. Проверьте в настройках телефона, что "
                                        "приложению разрешены автозапуск и работа в фоне.");
            }
        }
    } catch (const SignalingError& error) {
        result = error.message;
    } catch (const std::exception&) {
        result = QString::fromUtf8("Не получилось проверить. Попробуйте ещё раз.");
    }
    // Success and both kinds of failure meet here, so the running flag is cleared on every path
    // where the model still exists.
    if (!self)
        co_return;
    // All three fields are set before the one signal, so QML never sees a new result with the old
    // state.
    _pushRunning = false;
    _pushOk = ok;
    _pushResult = result;
    emit pushChanged();
}

} // namespace tarvelo

#include "settings_page.moc"
