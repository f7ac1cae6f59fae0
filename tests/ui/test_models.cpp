// The call screens' wording and the list models of the home and call log screens, over real
// stores in a temporary directory.
#include "ui/models/call_log_model.h"
#include "ui/models/call_presenter.h"
#include "ui/models/connection_status.h"
#include "ui/models/contact_list_model.h"

#include "../await.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <ctime>

using namespace tarvelo;
using namespace std::chrono_literals;

namespace {

// A local wall-clock reading in the zone of the test (TZ is set per case).
LocalDateTime local(const char* iso) { return *LocalDateTime::fromIso(iso); }

// Both store-backed tests use this for their first contact; further contacts get literals of their
// own, because rows are looked up, changed and removed by address.
const QString someAddress = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");

// Switches the process to another time zone for the life of the object and restores the earlier
// one in the destructor. The environment is shared by the whole process, so two of these must nest
// rather than overlap.
class ZoneScope {
public:
    explicit ZoneScope(const QByteArray& zone) : _old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        // Changing the variable is not enough: the C library keeps the zone it has already read,
        // and conversions such as localtime_r need not look at TZ again without this call.
        tzset();
    }
    ~ZoneScope()
    {
        // A null array means TZ was not set at all. Putting back an empty value would differ from
        // unsetting it, since an empty TZ selects UTC instead of the system's zone.
        if (_old.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", _old);
        // Needed here too, or the C library would go on with the test's zone after the variable is
        // restored.
        tzset();
    }

private:
    QByteArray _old;
};

// Builds the smallest contact the tests need: one string serves as both addresses, and both
// timestamps come from a single clock reading, so they are equal. Phone, verification and pending
// key stay at their defaults for the caller to fill in.
Contact contactNamed(const QString& name, const QString& address)
{
    Contact contact;
    contact.address = address;
    contact.boxAddress = address;
    contact.name = name;
    contact.addedAt = contact.updatedAt = LocalDateTime::now();
    return contact;
}

} // namespace

// Each slot ending in _data fills a table, and QTest runs the slot of the same name once per row.
// Cases share no members, so each one builds the stores and models it needs.
class ModelsTest : public QObject {
    Q_OBJECT

private slots:
    // The wording depends on calendar dates, not on elapsed hours: the first row spans almost 24
    // hours and is still today, while the second spans two minutes and is already yesterday.
    void callTime_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("expected");
        QTest::newRow("today") << QByteArray("Europe/Moscow") << "2026-06-10T00:05:00" << "2026-06-10T23:59:00" << "Сегодня 00:05";
        QTest::newRow("yesterday just before midnight") << QByteArray("Europe/Moscow") << "2026-06-09T23:59:00"
                                                        << "2026-06-10T00:01:00" << "Вчера 23:59";
        QTest::newRow("yesterday across spring clock change") << QByteArray("Europe/Berlin") << "2026-03-28T09:05:00"
                                                              << "2026-03-29T08:00:00" << "Вчера 09:05";
        // The 25th lasts 25 hours here, so going back 24 hours from 23:30 lands on 00:30 of the
        // same day. Yesterday therefore has to come from the calendar date, not from subtracting a
        // fixed day length.
        QTest::newRow("yesterday across autumn clock change") << QByteArray("Europe/Berlin") << "2026-10-24T09:05:00"
                                                              << "2026-10-25T23:30:00" << "Вчера 09:05";
        QTest::newRow("two days") << QByteArray("Europe/Moscow") << "2026-06-08T12:00:00" << "2026-06-10T10:00:00"
                                  << "08.06 в 12:00";
        // Day and month match the next row's; only the year differs, which is what makes the year
        // appear there.
        QTest::newRow("same date this year") << QByteArray("Europe/Moscow") << "2026-03-03T18:40:00"
                                             << "2026-06-10T10:00:00" << "03.03 в 18:40";
        QTest::newRow("previous year") << QByteArray("Europe/Moscow") << "2025-03-03T18:40:00" << "2026-06-10T10:00:00"
                                       << "03.03.2025 в 18:40";
        // Being yesterday takes precedence over being in another year, so no date is shown
        // although the years differ.
        QTest::newRow("new year's eve seen on new year's day") << QByteArray("Europe/Moscow") << "2025-12-31T22:10:00"
                                                               << "2026-01-01T08:00:00" << "Вчера 22:10";
        // A time later than today, as after the clock was set back, gets the plain date form and
        // not a relative word.
        QTest::newRow("after today") << QByteArray("Europe/Moscow") << "2026-06-11T07:00:00" << "2026-06-10T10:00:00"
                                     << "11.06 в 07:00";
    }
    void callTime()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QString, time);
        QFETCH(QString, now);
        QFETCH(QString, expected);
        // Has to precede the conversions below, which work in the zone of the moment. If the
        // comparison fails and leaves the function early, the destructor still restores the zone.
        ZoneScope scope(zone);
        QCOMPARE(formatCallTime(local(time.toLatin1().constData()), local(now.toLatin1().constData())), expected);
    }

    // Durations are cut, not rounded: 59 999 ms stays at 59 seconds and does not become a minute.
    // The smaller unit is padded to two digits once a larger one stands before it.
    void callDuration_data()
    {
        QTest::addColumn<qint64>("millis");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zero") << qint64(0) << "0 с";
        QTest::newRow("42 s") << qint64(42'900) << "42 с";
        QTest::newRow("59.9 s") << qint64(59'999) << "59 с";
        QTest::newRow("1 min") << qint64(60'000) << "1 мин 00 с";
        QTest::newRow("3 min 7 s") << qint64(187'000) << "3 мин 07 с";
        // 3 905 s is 1 h 5 min 5 s; from one hour on the seconds are dropped.
        QTest::newRow("1 h 5 min") << qint64(3'905'000) << "1 ч 05 мин";
        // Hours keep counting past 24, with no unit for days.
        QTest::newRow("26 h") << qint64(26 * 3'600'000) << "26 ч 00 мин";
    }
    void callDuration()
    {
        QFETCH(qint64, millis);
        QFETCH(QString, expected);
        QCOMPARE(formatCallDuration(std::chrono::milliseconds(millis)), expected);
    }

    void statusLine_data()
    {
        QTest::addColumn<CallState>("state");
        QTest::addColumn<bool>("incoming");
        // An int rather than EndReason, so that a negative value can stand for the missing reason;
        // statusLine() turns it into an empty optional.
        QTest::addColumn<int>("reason"); // -1: none
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("dialing") << CallState::dialing << false << -1 << qint64(0) << "Соединяем…";
        QTest::newRow("ringing out") << CallState::ringing << false << -1 << qint64(0) << "Вызов…";
        QTest::newRow("ringing in") << CallState::ringing << true << -1 << qint64(0) << "Входящий звонок";
        QTest::newRow("connecting") << CallState::connecting << true << -1 << qint64(0)
                                    << "Устанавливаем защищённое соединение…";
        // 545 s is 9 × 60 + 5; minutes are padded to two digits as well.
        QTest::newRow("9:05") << CallState::connected << false << -1 << qint64(545) << "09:05";
        // The running timer has no hours: 4 503 s shows as 75 minutes, unlike formatCallDuration,
        // which switches to hours at 60 minutes.
        QTest::newRow("75:03") << CallState::connected << false << -1 << qint64(75 * 60 + 3) << "75:03";
        // The ten seconds already talked must not show: while the link is being restored the text
        // replaces the timer.
        QTest::newRow("reconnecting") << CallState::reconnecting << false << -1 << qint64(10)
                                      << "Связь пропала — восстанавливаем…";
        QTest::newRow("declined") << CallState::ended << true << int(EndReason::declined) << qint64(0) << "Звонок отклонён";
        QTest::newRow("no answer") << CallState::ended << false << int(EndReason::noAnswer) << qint64(0) << "Не ответил";
        // The same reason as the row above seen from the other side: the caller reads that nobody
        // answered, the callee that a call was missed.
        QTest::newRow("rang out unanswered") << CallState::ended << true << int(EndReason::noAnswer) << qint64(0)
                                             << "Пропущенный звонок";
        QTest::newRow("unreachable") << CallState::ended << false << int(EndReason::unreachable) << qint64(0)
                                     << "Абонент недоступен";
        QTest::newRow("busy") << CallState::ended << false << int(EndReason::busy) << qint64(0) << "Занято";
        QTest::newRow("failed") << CallState::ended << false << int(EndReason::failed) << qint64(0)
                                << "Не удалось соединиться";
        QTest::newRow("bad signature") << CallState::ended << true << int(EndReason::badSignature) << qint64(0)
                                       << "Соединение прервано: подпись не сошлась";
        QTest::newRow("hang up") << CallState::ended << false << int(EndReason::hangUp) << qint64(30) << "Звонок завершён";
        // An ended call without a reason falls back to the wording of an ordinary hang-up.
        QTest::newRow("no reason") << CallState::ended << false << -1 << qint64(0) << "Звонок завершён";
    }
    void statusLine()
    {
        QFETCH(CallState, state);
        QFETCH(bool, incoming);
        QFETCH(int, reason);
        QFETCH(qint64, seconds);
        QFETCH(QString, expected);
        const auto why = reason < 0 ? std::nullopt : std::optional(EndReason(reason));
        // The extra 400 ms checks that fractions of a second are dropped: 545.4 s must still read
        // 09:05. The last parameter is left at its default here; statusLineBeforeTheAnswer passes
        // it explicitly.
        QCOMPARE(callStatusLine(state, incoming, why, std::chrono::seconds(seconds) + 400ms), expected);
    }

    // How a call that nobody answered ended, on either side.
    void statusLineBeforeTheAnswer_data()
    {
        QTest::addColumn<bool>("incoming");
        QTest::addColumn<int>("reason");
        QTest::addColumn<QString>("expected");
        // Who hung up first matters only by side: before an answer, the same hangUp reason is a
        // missed call for the callee and a plain end for the caller.
        QTest::newRow("the caller gave up") << true << int(EndReason::hangUp) << "Пропущенный звонок";
        QTest::newRow("the caller hung up") << false << int(EndReason::hangUp) << "Звонок завершён";
        QTest::newRow("the callee declined") << false << int(EndReason::declined) << "Отклонено";
        QTest::newRow("declined here") << true << int(EndReason::declined) << "Звонок отклонён";
        QTest::newRow("answered elsewhere") << true << int(EndReason::answeredElsewhere)
                                            << "Отвечено на другом устройстве";
        // Shares its text with the row above: this device does not tell the user whether another
        // one accepted or refused.
        QTest::newRow("declined elsewhere") << true << int(EndReason::declinedElsewhere)
                                            << "Отвечено на другом устройстве";
    }
    void statusLineBeforeTheAnswer()
    {
        QFETCH(bool, incoming);
        QFETCH(int, reason);
        QFETCH(QString, expected);
        // The final false marks a call that was never answered, which is why the duration is zero
        // in every row.
        QCOMPARE(callStatusLine(CallState::ended, incoming, EndReason(reason), 0us, false), expected);
    }

    void logDescription_data()
    {
        QTest::addColumn<CallOutcome>("outcome");
        QTest::addColumn<bool>("incoming");
        QTest::addColumn<QString>("expected");
        QTest::newRow("answered") << CallOutcome::answered << true << "3 мин 07 с";
        QTest::newRow("missed") << CallOutcome::missed << true << "Пропущенный";
        // The direction decides who refused: for an incoming call it was the user, for an outgoing
        // one the other side.
        QTest::newRow("declined in") << CallOutcome::declined << true << "Вы отклонили";
        QTest::newRow("declined out") << CallOutcome::declined << false << "Отклонён";
        QTest::newRow("cancelled") << CallOutcome::cancelled << false << "Не дождались ответа";
        QTest::newRow("no answer") << CallOutcome::noAnswer << false << "Не ответил";
        QTest::newRow("busy") << CallOutcome::busy << false << "Занято";
        QTest::newRow("unreachable") << CallOutcome::unreachable << false << "Недоступен";
        QTest::newRow("failed") << CallOutcome::failed << true << "Связь не установилась";
    }
    void logDescription()
    {
        QFETCH(CallOutcome, outcome);
        QFETCH(bool, incoming);
        QFETCH(QString, expected);
        CallLogEntry entry;
        entry.outcome = outcome;
        entry.incoming = incoming;
        // Set for every outcome, although only the answered row expects it (187 s is 3 min 7 s).
        // The other rows thereby check that a duration is ignored when the call was not answered.
        entry.duration = 187s;
        QCOMPARE(callLogDescription(entry), expected);
    }

    // Titles, icons and the call-back button of the log's rows; opening marks missed calls seen.
    void callLogRows()
    {
        // Declared before the stores so that it is destroyed after them; the directory is deleted
        // only once they are gone.
        QTemporaryDir dir;
        auto log = await(CallLog::open(dir.path()));
        auto book = await(ContactBook::open(dir.path()));
        const QString friendAddress = someAddress;
        // Only this address enters the book. The second call's address is absent from it and the
        // third call has none, which gives the three cases for the call-back button.
        await(book->upsert(contactNamed(QStringLiteral("Вера"), friendAddress)));
        const auto add = [&](QString id, QString name, QString address, CallOutcome outcome, bool incoming, bool video) {
            CallLogEntry entry;
            entry.callId = id;
            entry.peerName = name;
            entry.peerAddress = address;
            entry.outcome = outcome;
            entry.incoming = incoming;
            entry.video = video;
            entry.startedAt = LocalDateTime::now();
            // Waiting for each record before adding the next fixes their order, so call "3"
            // becomes row 0 and call "1" row 2.
            await(log->record(entry));
        };
        const QString goneAddress = QStringLiteral("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8");
        add("1", "Вера", friendAddress, CallOutcome::missed, true, true);
        add("2", "", goneAddress, CallOutcome::cancelled, false, false);
        add("3", "", "", CallOutcome::declined, true, false);

        // Declared after the log and the book, whose raw pointers it receives, so it is destroyed
        // before them.
        CallLogModel model;
        model.setLog(log.get());
        model.setContacts(book.get());
        QCOMPARE(model.count(), 3);
        const auto at = [&](int row, CallLogModel::Role role) { return model.data(model.index(row), role); };
        // Newest first.
        QCOMPARE(at(0, CallLogModel::TitleRole).toString(), "Неизвестный номер");
        QCOMPARE(at(0, CallLogModel::IconRole).toString(), "incoming");
        // Only the ending is compared, because the part before the separator depends on the time
        // of the run.
        QVERIFY(at(0, CallLogModel::SubtitleRole).toString().endsWith(QStringLiteral("  ·  Вы отклонили")));
        QVERIFY(!at(0, CallLogModel::CanCallBackRole).toBool());
        // With no name stored, the title falls back to the address's fingerprint; the row above
        // had neither and gets a fixed text.
        QCOMPARE(at(1, CallLogModel::TitleRole).toString(), Contact::fingerprintOf(goneAddress));
        QCOMPARE(at(1, CallLogModel::IconRole).toString(), "missedOutgoing");
        QVERIFY(!at(1, CallLogModel::CanCallBackRole).toBool()); // no longer in the book
        QCOMPARE(at(2, CallLogModel::TitleRole).toString(), "Вера");
        QCOMPARE(at(2, CallLogModel::IconRole).toString(), "missed");
        QVERIFY(at(2, CallLogModel::MissedRole).toBool());
        QVERIFY(at(2, CallLogModel::CanCallBackRole).toBool());
        QVERIFY(at(2, CallLogModel::VideoRole).toBool());
        QVERIFY(at(2, CallLogModel::SubtitleRole).toString().startsWith(QStringLiteral("Сегодня ")));

        // Three calls went unanswered, but only the incoming missed one counts; cancelling one's
        // own call or declining one does not.
        QCOMPARE(log->unseenMissed(), 1);
        model.open();
        // Marking as seen may finish after open() returns, so the check retries while events are
        // processed.
        QTRY_COMPARE(log->unseenMissed(), 0);

        // Removing the contact takes the call-back button away at once.
        await(book->remove(friendAddress));
        // Checked without retrying: the model must have followed the book by the time the removal
        // completes. The row itself stays, since the log still holds the call.
        QVERIFY(!at(2, CallLogModel::CanCallBackRole).toBool());

        model.clear();
        QTRY_COMPARE(model.count(), 0);
    }

    // Status order, initials, phones and presence of the contact rows; the key-change summary.
    void contactRows()
    {
        QTemporaryDir dir;
        auto book = await(ContactBook::open(dir.path()));
        // Like the book, it is declared before the model that gets its address, and so outlives
        // it.
        ConnectionStatus connection;
        ContactListModel model;
        model.setContacts(book.get());
        model.setConnection(&connection);
        QCOMPARE(model.count(), 0);

        // Verified and with a pending key at once, to show which of the two decides the status.
        Contact both = contactNamed(QStringLiteral("антон"), someAddress);
        both.verifiedAt = LocalDateTime::now();
        both.verifiedVia = QStringLiteral("qr");
        both.pendingKey = PendingKeyChange{QStringLiteral("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8"),
                                           QStringLiteral("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8"),
                                           LocalDateTime::now()};
        await(book->upsert(both));
        Contact nameless = contactNamed(QString(), QStringLiteral("QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8"));
        nameless.phone = QStringLiteral("+79131234567");
        await(book->upsert(nameless));
        Contact verified = contactNamed(QStringLiteral("Вера"), QStringLiteral("YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8"));
        verified.verifiedAt = LocalDateTime::now();
        verified.verifiedVia = QStringLiteral("code");
        await(book->upsert(verified));

        // Rows do not follow the order of insertion: the nameless contact was added second and
        // comes first.
        QCOMPARE(model.count(), 3);
        const auto at = [&](int row, ContactListModel::Role role) { return model.data(model.index(row), role); };
        QCOMPARE(at(0, ContactListModel::NameRole).toString(), QString());
        // An empty name has no first letter, so a question mark stands in; the lower-case name
        // below yields a capital.
        QCOMPARE(at(0, ContactListModel::InitialRole).toString(), "?");
        QCOMPARE(at(0, ContactListModel::PhoneRole).toString(), "+7 913 123-45-67");
        QCOMPARE(at(0, ContactListModel::StatusRole).toString(), "unverified");
        QCOMPARE(at(1, ContactListModel::InitialRole).toString(), "А");
        QCOMPARE(at(1, ContactListModel::StatusRole).toString(), "keyChange"); // even though verified
        QCOMPARE(at(2, ContactListModel::StatusRole).toString(), "verified");
        QCOMPARE(model.keyChangeCount(), 1);
        QCOMPARE(model.firstKeyChangeName(), "антон");

        // Attached only after the rows are loaded, so that it counts nothing but the presence
        // change.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QVERIFY(!at(2, ContactListModel::OnlineRole).toBool());
        connection.setOnlineContacts({verified.address});
        // Exactly one signal, already delivered when setOnlineContacts returns, hence no retry.
        QCOMPARE(changed.size(), 1);
        QVERIFY(at(2, ContactListModel::OnlineRole).toBool());
        QVERIFY(!at(1, ContactListModel::OnlineRole).toBool());

        model.acceptPendingKey(both.address);
        QTRY_COMPARE(model.keyChangeCount(), 0);
        // The contact keeps its row, but accepting the key discards the verification set at the
        // start.
        QCOMPARE(at(1, ContactListModel::StatusRole).toString(), "unverified"); // new keys must be verified again
        model.remove(nameless.address);
        QTRY_COMPARE(model.count(), 2);
    }

    void latencyTruncatesToWholeMilliseconds()
    {
        ConnectionStatus status;
        // Before any measurement the latency is -1, which keeps "unknown" apart from a real 0 ms.
        QCOMPARE(status.latencyMs(), -1);
        status.setLatencyMicros(79'900);
        QCOMPARE(status.latencyMs(), 79);
        status.setLatencyMicros(-1);
        // The negative value has to be handled before the conversion: integer division of -1 by
        // 1000 gives 0, which would pass for a perfect connection.
        QCOMPARE(status.latencyMs(), -1);
    }
};

// Generates main(), which creates the application object and runs the slots. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(ModelsTest)
#include "test_models.moc"
