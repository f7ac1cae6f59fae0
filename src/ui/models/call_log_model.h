// The call history as the call log screen shows it: wording of times, durations and outcomes,
// and the list model over the call log.
#pragma once

#include "core/time.h"
#include "data/call_log.h"

#include "data/contacts.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <chrono>

namespace tarvelo {


// "42 с", "3 мин 07 с", "1 ч 05 мин".
QString formatCallDuration(std::chrono::microseconds duration);
// "Сегодня 09:05", "Вчера 09:05", "03.03 в 18:40", "03.03.2025 в 18:40"; days are counted
// between local calendar dates, against `now`.
QString formatCallTime(const LocalDateTime& time, const LocalDateTime& now = LocalDateTime::now());
// What the record's subtitle says after the time: the duration, "Пропущенный", "Вы отклонили", …
QString callLogDescription(const CallLogEntry& entry);

// CallLog.entries, newest first, one row per record.
class CallLogModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tarvelo::CallLog* log READ log WRITE setLog NOTIFY sourcesChanged)
    Q_PROPERTY(tarvelo::ContactBook* contacts READ contacts WRITE setContacts NOTIFY sourcesChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        TitleRole = Qt::UserRole + 1,
        SubtitleRole,
        IconRole,        // "missed", "missedOutgoing", "incoming", "outgoing"
        MissedRole,
        CanCallBackRole, // the peer is in the contact book
        VideoRole,
        PeerAddressRole,
    };

    explicit CallLogModel(QObject* parent = nullptr);

    CallLog* log() const { return _log; }
    void setLog(CallLog* log);
    ContactBook* contacts() const { return _contacts; }
    void setContacts(ContactBook* contacts);
    int count() const { return int(_entries.size()); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The screen was opened: picks up records written in the background, then marks every
    // missed call seen. Not waited for.
    Q_INVOKABLE void open();
    Q_INVOKABLE void clear();
    // Reads the file again (records written in the background). Not waited for.
    Q_INVOKABLE void reload();

signals:
    void sourcesChanged();
    void countChanged();

private:
    void _refresh();

    QPointer<CallLog> _log;
    QPointer<ContactBook> _contacts;
    QList<CallLogEntry> _entries;
    QMetaObject::Connection _logWatch, _bookWatch;
};

} // namespace tarvelo
