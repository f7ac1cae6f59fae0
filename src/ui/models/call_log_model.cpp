/*
 * Keeps a copy of the call log's records and serves it to QML as a flat list, with times,
 * durations and outcomes worded for the screen. A change in the log or in the contact book leads
 * to _refresh(), which swaps the copy inside a model reset so that views read the rows again.
 * data() works out each value on request and stores none of them. The operations on the log are
 * started and not waited for, and the rows follow its changed signal.
 */
#include "ui/models/call_log_model.h"
#include "async/detach.h"

#include "data/contacts.h"

#include <QCoroTask>

#include <ctime>

namespace tarvelo {

namespace {

QString two(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

std::tm localParts(const LocalDateTime& time)
{
    // Integer division rounds toward zero, so a time before the epoch with a fraction needs one
    // second less to round down: -1'500'000 µs gives -1 - 1 = -2.
    const std::time_t seconds = std::time_t(time.microsecondsSinceEpoch() / 1'000'000 -
                                            (time.microsecondsSinceEpoch() % 1'000'000 < 0 ? 1 : 0));
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return parts;
}

// Days since a fixed origin for a civil date (proleptic Gregorian), so that the difference of
// two dates counts calendar days whatever the clock change in between.
qint64 dayNumber(int year, int month, int day)
{
    // Years are counted from March, which puts the leap day last: 28.02.2025 is day 364 of year
    // 2024 and 01.03.2025 is day 0 of year 2025. The results are 739615 and 739616, one day apart.
    year -= month <= 2;
    const qint64 era = (year >= 0 ? year : year - 399) / 400;
    const qint64 yoe = year - era * 400;
    const qint64 doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
}

} // namespace

QString formatCallDuration(std::chrono::microseconds duration)
{
    const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    // Fractions of a second are dropped. A negative duration also lands in this branch and is
    // shown as 0.
    if (seconds < 60)
        return QStringLiteral("%1 с").arg(qMax<qint64>(seconds, 0));
    if (seconds >= 3600)
        return QStringLiteral("%1 ч %2 мин").arg(seconds / 3600).arg(two(int(seconds % 3600 / 60)));
    return QStringLiteral("%1 мин %2 с").arg(seconds / 60).arg(two(int(seconds % 60)));
}

QString formatCallTime(const LocalDateTime& time, const LocalDateTime& now)
{
    const std::tm at = localParts(time);
    const std::tm today = localParts(now);
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets. A call at 23:59 read at 00:01
    // is one day back, so "Вчера" after two minutes. A date later than `now` gives a negative
    // number and falls through to the written date.
    const qint64 days = dayNumber(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday) -
                        dayNumber(at.tm_year + 1900, at.tm_mon + 1, at.tm_mday);
    const QString clock = two(at.tm_hour) + QLatin1Char(':') + two(at.tm_min);
    if (days == 0)
        return QStringLiteral("Сегодня ") + clock;
    if (days == 1)
        return QStringLiteral("Вчера ") + clock;
    QString date = two(at.tm_mday) + QLatin1Char('.') + two(at.tm_mon + 1);
    if (at.tm_year != today.tm_year)
        date += QLatin1Char('.') + QString::number(at.tm_year + 1900);
    return date + QStringLiteral(" в ") + clock;
}

QString callLogDescription(const CallLogEntry& entry)
{
    switch (entry.outcome) {
    case CallOutcome::answered: return formatCallDuration(entry.duration);
    case CallOutcome::missed: return QStringLiteral("Пропущенный");
    case CallOutcome::declined: return entry.incoming ? QStringLiteral("Вы отклонили") : QStringLiteral("Отклонён");
    case CallOutcome::cancelled: return QStringLiteral("Не дождались ответа");
    case CallOutcome::noAnswer: return QStringLiteral("Не ответил");
    case CallOutcome::busy: return QStringLiteral("Занято");
    case CallOutcome::unreachable: return QStringLiteral("Недоступен");
    case CallOutcome::failed: return QStringLiteral("Связь не установилась");
    }
    return {};
}

CallLogModel::CallLogModel(QObject* parent) : QAbstractListModel(parent) {}

void CallLogModel::setLog(CallLog* log)
{
    if (log == _log)
        return;
    QObject::disconnect(_logWatch);
    _log = log;
    if (log)
        _logWatch = connect(log, &CallLog::changed, this, &CallLogModel::_refresh);
    _refresh();
    emit sourcesChanged();
}

void CallLogModel::setContacts(ContactBook* contacts)
{
    if (contacts == _contacts)
        return;
    QObject::disconnect(_bookWatch);
    _contacts = contacts;
    if (contacts)
        _bookWatch = connect(contacts, &ContactBook::changed, this, &CallLogModel::_refresh);
    // The records stay the same, but CanCallBackRole depends on the book, so the views have to ask
    // for the rows again.
    _refresh();
    emit sourcesChanged();
}

void CallLogModel::_refresh()
{
    // The old count is taken before the swap, and countChanged waits until the reset is over, so
    // that its listeners find the model consistent.
    const int before = count();
    beginResetModel();
    _entries = _log ? _log->entries() : QList<CallLogEntry>();
    endResetModel();
    if (count() != before)
        emit countChanged();
}

int CallLogModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant CallLogModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= count())
        return {};
    const CallLogEntry& entry = _entries[index.row()];
    switch (role) {
    case TitleRole:
        if (!entry.peerName.isEmpty())
            return entry.peerName;
        if (!entry.peerAddress.isEmpty()) {
            // An address that yields no fingerprint is shown as it is; the exception must not
            // travel out through the view that asked for the row.
            try {
                return Contact::fingerprintOf(entry.peerAddress);
            } catch (const std::exception&) {
                return entry.peerAddress;
            }
        }
        return QStringLiteral("Неизвестный номер");
    case SubtitleRole: return formatCallTime(entry.startedAt) + QStringLiteral("  ·  ") + callLogDescription(entry);
    case IconRole:
        // The two "missed" kinds go by the outcome alone. The remaining outcomes, such as declined
        // or busy, show just the direction of the call.
        switch (entry.outcome) {
        case CallOutcome::missed: return QStringLiteral("missed");
        case CallOutcome::cancelled:
        case CallOutcome::noAnswer: return QStringLiteral("missedOutgoing");
        default: return entry.incoming ? QStringLiteral("incoming") : QStringLiteral("outgoing");
        }
    case MissedRole: return entry.outcome == CallOutcome::missed;
    case CanCallBackRole:
        return _contacts && !entry.peerAddress.isEmpty() && _contacts->byAddress(entry.peerAddress).has_value();
    case VideoRole: return entry.video;
    case PeerAddressRole: return entry.peerAddress;
    }
    return {};
}

QHash<int, QByteArray> CallLogModel::roleNames() const
{
    return {{TitleRole, "title"},         {SubtitleRole, "subtitle"},       {IconRole, "iconKind"},
            {MissedRole, "missed"},       {CanCallBackRole, "canCallBack"}, {VideoRole, "video"},
            {PeerAddressRole, "peerAddress"}};
}

void CallLogModel::open()
{
    if (!_log)
        return;
    // Not waited for; a storage failure leaves the marks for the next opening.
    detach([](QPointer<CallLog> log) -> QCoro::Task<> {
        // The log comes in as a parameter because the lambda object is gone when the statement
        // ends, while the coroutine keeps its parameters across co_await. It is tested again
        // afterwards, since the log may be destroyed during the reload.
        co_await log->reload();
        if (log)
            co_await log->markMissedSeen();
    }(_log));
}

void CallLogModel::reload()
{
    if (!_log)
        return;
    // Not waited for; the log notifies when it has read the file.
    detach(_log->reload());
}

void CallLogModel::clear()
{
    if (!_log)
        return;
    // Not waited for; the log notifies as soon as it is empty in memory.
    detach(_log->clear());
}

} // namespace tarvelo
