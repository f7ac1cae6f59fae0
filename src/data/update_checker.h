#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace tarvelo {

namespace Updates {
Q_NAMESPACE
enum class UpdateVerdict { unknown, current, blocked };
Q_ENUM_NS(UpdateVerdict)
} // namespace Updates
using Updates::UpdateVerdict;

struct UpdateInfo {
    UpdateVerdict verdict = UpdateVerdict::unknown;
    QString installedVersion;
    std::optional<QString> latestVersion;
    std::optional<QString> downloadUrl;
    std::optional<QString> notes;
};

// Negative when a is older than b, zero when equal, positive when newer. Build metadata after
// "+" is ignored, and only the first three numbers count.
int compareVersions(const QString& a, const QString& b);

// "macos" on macOS, "linux" elsewhere: the platform the server's version document is asked for.
QString updatePlatform();

// Asks the server which version is the latest and whether this one may still be used.
class UpdateChecker : public QObject {
    Q_OBJECT
    Q_PROPERTY(tarvelo::Updates::UpdateVerdict verdict READ verdict NOTIFY changed)
    Q_PROPERTY(bool checkedOnce READ checkedOnce NOTIFY changed)
    Q_PROPERTY(QString installedVersion READ installedVersion CONSTANT)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY changed)
    Q_PROPERTY(QString downloadUrl READ downloadUrl NOTIFY changed)
    Q_PROPERTY(QString notes READ notes NOTIFY changed)

public:
    using Fetch = std::function<QCoro::Task<QString>(QUrl)>;

    struct Timing {
        std::chrono::milliseconds interval{10800 * 1000};
        std::chrono::milliseconds startWait{6000};
        std::chrono::milliseconds connectTimeout{10000};
        std::chrono::milliseconds responseTimeout{15000};
    };

    // installedVersion defaults to the application's version.
    UpdateChecker(QString origin, QString installedVersion = {}, Timing timing = defaultTiming(), Fetch fetch = {});

    static Timing defaultTiming() { return {}; }

    const std::optional<UpdateInfo>& info() const { return _info; }
    bool checkedOnce() const { return _checkedOnce; }
    QUrl versionUrl() const;

    QCoro::Task<void> start();
    QCoro::Task<UpdateInfo> check();
    // For QML and the foreground hook: start a check and do not wait for it.
    Q_INVOKABLE void checkNow();

    UpdateVerdict verdict() const { return _info ? _info->verdict : UpdateVerdict::unknown; }
    const QString& installedVersion() const { return _installedVersion; }
    QString latestVersion() const { return _info ? _info->latestVersion.value_or(QString()) : QString(); }
    QString downloadUrl() const { return _info ? _info->downloadUrl.value_or(QString()) : QString(); }
    QString notes() const { return _info ? _info->notes.value_or(QString()) : QString(); }

signals:
    void changed();
    void firstCheckFinished();

private:
    QCoro::Task<QString> _httpGet(QUrl url);
    void _publish(UpdateInfo info);

    QString _origin;
    QString _installedVersion;
    Timing _timing;
    Fetch _fetch;
    QTimer _timer;
    std::optional<UpdateInfo> _info;
    bool _checkedOnce = false;
};

} // namespace tarvelo
