/*
 * Backs the settings screen with values read live from the stored settings, the signaling client
 * and the update checker. The model keeps no copy of them: once QML has built it, changes in those
 * services are passed on as signals that make the screen read again. Unbinding and the
 * notification test are coroutines started without waiting. The test asks the server for a
 * notification, then waits for either the matching probe or a timeout, and the outcome becomes a
 * text for the screen.
 */
#include "ui/models/settings_model.h"
#include "async/detach.h"

#include "wire/phone.h"
#include "data/push.h"
#include "data/settings.h"
#include "data/signaling_client.h"
#include "data/update_checker.h"
#include "ui/shell/notices.h"
#include "ui/models/screen_task.h"
#include "ui/shell/ui_root.h"

#include "async/next_emission.h"
#include <QPointer>
#include <QTimer>

namespace tarvelo {

namespace {

// Waits for one probe with the nonce, or for the time to run out; finishes once.
class ProbeWait : public QObject {
    Q_OBJECT

public:
    // Without a push service only the timer can end the wait, so the outcome is then false.
    ProbeWait(PushService* push, QString nonce, int waitMs) : _nonce(std::move(nonce))
    {
        if (push)
            connect(push, &PushService::probes, this, [this](const QString& nonce) {
                // A probe with another nonce, such as a late one from an earlier test, does not
                // end this wait.
                if (nonce == _nonce)
                    _finish(true);
            });
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, [this] { _finish(false); });
        _timer.start(waitMs);
    }

    // Empty while waiting, then true for the probe or false for the timeout.
    std::optional<bool> arrived;

signals:
    void finished();

private:
    void _finish(bool came)
    {
        // The first of probe and timeout decides; a later one changes nothing and emits nothing.
        if (arrived)
            return;
        arrived = came;
        _timer.stop();
        emit finished();
    }

    QString _nonce;
    QTimer _timer;
};

// A test notification sent through the server and waited for: whether it came, and the text
// for the screen.
struct PushProbe {
    bool arrived = false;
    QString text;
};

QCoro::Task<PushProbe> probePush(SignalingClient* signaling, PushService* push, int waitMs)
{
    // The server is asked first because the nonce to wait for comes with its answer.
    const PushTestResult sent = co_await signaling->testPush();
    // With zero devices no probe is expected, so the result comes at once instead of after the
    // timeout.
    if (sent.devices == 0)
        co_return PushProbe{false, sent.error.value_or(QString::fromUtf8("сервер не смог отправить уведомление"))};
    ProbeWait wait(push, sent.nonce, waitMs);
    co_await nextEmission(&wait, &ProbeWait::finished);
    if (wait.arrived.value_or(false))
        co_return PushProbe{!sent.nonce.isEmpty(), QString::fromUtf8("Входящие работают: уведомление дошло за пару секунд.")};
    co_return PushProbe{false, QString::fromUtf8("Сервер отправил, но уведомление не дошло. Проверьте в настройках телефона, что "
                                                 "приложению разрешены автозапуск и работа в фоне.")};
}

} // namespace

void SettingsModel::componentComplete()
{
    const UiRoot& root = UiRoot::of(this);
    const Client& services = root.client;
    connect(services.settings.get(), &AppSettings::changed, this, &SettingsModel::phoneChanged);
    if (services.signaling)
        connect(services.signaling.get(), &SignalingClient::changed, this, &SettingsModel::phoneChanged);
    if (services.updates)
        connect(services.updates.get(), &UpdateChecker::changed, this, &SettingsModel::versionChanged);
}

QString SettingsModel::initialName() const
{
    return UiRoot::of(this).client.settings->displayName();
}

QString SettingsModel::initialOrigin() const
{
    return UiRoot::of(this).client.settings->serverOrigin();
}

bool SettingsModel::hasPhone() const
{
    return UiRoot::of(this).client.settings->phone().has_value();
}

QString SettingsModel::phone() const
{
    const auto& stored = UiRoot::of(this).client.settings->phone();
    return stored ? prettyPhone(*stored) : QString();
}

bool SettingsModel::phoneStale() const
{
    const UiRoot& root = UiRoot::of(this);
    const Client& services = root.client;
    // While offline the answer is false, so a lost connection alone does not ask the user to bind
    // again.
    return services.settings->phone() && services.signaling.get() && services.signaling->state() == SignalingState::online
        && !services.signaling->serverKnowsPhone();
}

QString SettingsModel::phoneStatus() const
{
    if (!hasPhone())
        return {};
    // Tested before the channel, since a stale number may still have one stored.
    if (phoneStale())
        return QString::fromUtf8("Подтверждение больше не действует — привяжите заново");
    const QString via = UiRoot::of(this).client.settings->phoneVia().value_or(QString());
    if (via == QLatin1String("telegram"))
        return QString::fromUtf8("Подтверждён через Telegram");
    if (via == QLatin1String("max"))
        return QString::fromUtf8("Подтверждён через MAX");
    if (via == QLatin1String("code"))
        return QString::fromUtf8("Подтверждён кодом из SMS");
    return QString::fromUtf8("Подтверждён");
}

QString SettingsModel::versionText() const
{
    const UiRoot& root = UiRoot::of(this);
    const Client& services = root.client;
    if (root.appVersion.isEmpty())
        return {};
    QString text = QString::fromUtf8("Версия ") + root.appVersion + QString::fromUtf8(" (") + root.appBuild
        + QString::fromUtf8(")");
    // updateAvailable() is true only with an update checker present, so it can be read here. With
    // version 1.4, build 12 and latest 1.5 the line becomes "Версия 1.4 (12) — доступна 1.5".
    if (updateAvailable())
        text += QString::fromUtf8(" — доступна ") + services.updates->latestVersion();
    return text;
}

bool SettingsModel::updateAvailable() const
{
    const UiRoot& root = UiRoot::of(this);
    const Client& services = root.client;
    if (root.appVersion.isEmpty() || !services.updates.get())
        return false;
    const QString latest = services.updates->latestVersion();
    return !latest.isEmpty() && compareVersions(root.appVersion, latest) < 0;
}

bool SettingsModel::save(const QString& name, const QString& origin)
{
    try {
        UiRoot::of(this).client.settings->update(name.trimmed(), origin.trimmed());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void SettingsModel::unbindPhone()
{
    detach(unbindTask());
}

QCoro::Task<void> SettingsModel::unbindTask()
{
    const UiRoot& root = UiRoot::of(this);
    const Client& services = root.client;
    AppSettings* settings = services.settings.get();
    // Taken before the wait because the model may be gone afterwards; nothing after the wait uses
    // it.
    QPointer<Notices> notices = &Notices::of(this);
    try {
        co_await services.signaling->unbindPhone();
        // Reached only when the server call did not throw, so a failure leaves the number stored
        // here.
        settings->setPhone(std::nullopt);
    } catch (const std::exception&) {
        // The notice outlives the screen.
        if (notices)
            notices->show(QString::fromUtf8("Не получилось — попробуйте позже"));
    }
}

void SettingsModel::testPush()
{
    detach(testPushTask());
}

QCoro::Task<void> SettingsModel::testPushTask()
{
    if (_pushRunning)
        co_return;
    const Client& services = UiRoot::of(this).client;
    // Cleared before screenTask emits pushChanged, so the old result disappears as the busy mark
    // appears.
    _pushResult.reset();
    FailureText text = serverMessageOr(QString::fromUtf8("Не получилось проверить. Попробуйте ещё раз."));
    QCoro::Task<ScreenOutcome<PushProbe>> running =
        screenTask(this, _pushRunning, &SettingsModel::pushChanged,
                   probePush(services.signaling.get(), services.push.get(), _probeWaitMs), std::move(text));
    const ScreenOutcome<PushProbe> probe = co_await std::move(running);
    if (probe.modelGone)
        co_return;
    _pushOk = probe.value && probe.value->arrived;
    // With the model still there, screenTask has filled either value or error, so error can be
    // read when value is empty.
    _pushResult = probe.value ? probe.value->text : *probe.error;
    // screenTask clears the busy mark silently; this tells the screen of that and of the result
    // together.
    emit pushChanged();
}

} // namespace tarvelo

#include "settings_model.moc"
