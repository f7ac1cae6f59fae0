// What the screens show of the signaling connection: its state, the measured round trip and
// which contacts are online. The composition root binds it to the signaling client; tests set
// the values directly.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace tarvelo {

class ConnectionStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY changed)
    // "offline", "connecting" or "online", for QML.
    Q_PROPERTY(QString stateName READ stateName NOTIFY changed)
    // Whole milliseconds of the last round trip; -1 while there is none.
    Q_PROPERTY(int latencyMs READ latencyMs NOTIFY changed)
    Q_PROPERTY(bool serverKnowsPhone READ serverKnowsPhone NOTIFY changed)
    Q_PROPERTY(int pings READ pings NOTIFY changed)

public:
    enum class State { offline, connecting, online };
    Q_ENUM(State)

    explicit ConnectionStatus(QObject* parent = nullptr) : QObject(parent) {}

    State state() const { return _state; }
    QString stateName() const
    {
        return _state == State::online ? QStringLiteral("online")
               : _state == State::connecting ? QStringLiteral("connecting")
                                             : QStringLiteral("offline");
    }
    int latencyMs() const { return _latencyMs; }
    bool serverKnowsPhone() const { return _serverKnowsPhone; }
    const QSet<QString>& onlineContacts() const { return _online; }
    Q_INVOKABLE bool isOnline(const QString& address) const { return _online.contains(address); }
    // How many measurements were asked for (the label's pings).
    int pings() const { return _pings; }

    // Setters the binding (or a test) uses.
    void setState(State state);
    // A round trip in microseconds, or a negative value for none; shown truncated to whole ms.
    void setLatencyMicros(qint64 micros);
    void setServerKnowsPhone(bool known);
    void setOnlineContacts(QSet<QString> online);

    // What the buttons and the latency label ask of the connection.
    std::function<void()> reconnect;
    std::function<void()> measure;

    Q_INVOKABLE void reconnectNow()
    {
        if (reconnect)
            reconnect();
    }
    Q_INVOKABLE void measureLatency()
    {
        ++_pings;
        if (measure)
            measure();
        emit changed();
    }

signals:
    void changed();
    // Contacts went online or offline (broadcast).
    void presenceChanged();

private:
    State _state = State::offline;
    int _latencyMs = -1;
    bool _serverKnowsPhone = false;
    int _pings = 0;
    QSet<QString> _online;
};

} // namespace tarvelo
