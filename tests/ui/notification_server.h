// A notification server of the test's own: owns org.freedesktop.Notifications on a private
// D-Bus daemon, records what it is asked to show and close, and invokes actions.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <vector>

namespace tarvelo::testing {

// What the server was asked to show.
struct Shown {
    quint32 id;
    QString summary;
    QString body;
    QStringList actions;
};

class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit NotificationServer(QDBusConnection bus) : _bus(std::move(bus)) {}

    std::vector<Shown> shown;
    QList<quint32> closed;

    void invoke(quint32 id, const QString& key)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << key;
        _bus.send(signal);
    }

public slots:
    quint32 Notify(const QString& /*app*/, quint32 /*replaces*/, const QString& /*icon*/, const QString& summary,
                   const QString& body, const QStringList& actions, const QVariantMap& /*hints*/, int /*timeout*/)
    {
        shown.push_back({++_next, summary, body, actions});
        return _next;
    }
    void CloseNotification(quint32 id) { closed << id; }
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

private:
    QDBusConnection _bus;
    quint32 _next = 0;
};

} // namespace tarvelo::testing
