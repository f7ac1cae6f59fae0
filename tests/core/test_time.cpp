/*
 * Checks how LocalDateTime turns ISO text into an instant and back, under a process-wide time zone
 * that the tests set themselves. Qt runs init() before each test function and each data row, so
 * Moscow time is back in force after the New York test has switched the zone. Two tables feed
 * writes() and reads(): the first compares the local text produced, the second compares instants
 * through micros() or expects a refusal. The other tests use the same parser to check ordering,
 * arithmetic and the current time.
 */
#include "core/time.h"

#include <QTest>

#include <cstdlib>
#include <ctime>

using namespace tarvelo;

namespace {

void useZone(const char* zone)
{
    qputenv("TZ", zone);
    // The C library keeps the zone rules it has loaded, and localtime_r need not reread TZ, so
    // without this call the new value could go unnoticed.
    tzset();
}

// Ends the whole run on text that does not parse, so it is meant for valid text; refusals are
// tested on fromIso() directly.
std::int64_t micros(const char* text)
{
    const auto time = LocalDateTime::fromIso(text);
    if (!time)
        qFatal("not a time: %s", text);
    return time->microsecondsSinceEpoch();
}

} // namespace

class TimeTest : public QObject {
    Q_OBJECT

private slots:
    void init() { useZone("Europe/Moscow"); } // UTC+3 all year

    void writes_data()
    {
        QTest::addColumn<QString>("utc");
        QTest::addColumn<QString>("local");
        // The fraction gets three digits when it is a whole number of milliseconds and six
        // otherwise: 250000 µs gives .250, 123450 µs gives .123450.
        QTest::newRow("whole milliseconds") << "2024-05-01T12:00:00.250Z" << "2024-05-01T15:00:00.250";
        QTest::newRow("zero fraction") << "2024-05-01T12:00:00Z" << "2024-05-01T15:00:00.000";
        QTest::newRow("microseconds") << "2024-05-01T21:30:05.000001Z" << "2024-05-02T00:30:05.000001";
        QTest::newRow("sub-millisecond only") << "2024-05-01T12:00:00.123450Z" << "2024-05-01T15:00:00.123450";
        // The count is negative here, -10,800,000,001 µs, so splitting off the fraction by
        // rounding toward zero would give the wrong second.
        QTest::newRow("before the epoch") << "1969-12-31T20:59:59.999999Z" << "1969-12-31T23:59:59.999999";
    }

    void writes()
    {
        QFETCH(QString, utc);
        QFETCH(QString, local);
        const auto time = LocalDateTime::fromIso(utc.toStdString());
        QVERIFY(time);
        QCOMPARE(QString::fromStdString(time->toIso()), local);
        // What is written reads back to the same instant.
        QCOMPARE(LocalDateTime::fromIso(time->toIso()), time);
    }

    void reads_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("sameAs"); // empty: refused
        QTest::newRow("local, milliseconds") << "2024-05-01T15:00:00.250" << "2024-05-01T12:00:00.250Z";
        QTest::newRow("local, microseconds") << "2024-05-01T15:00:00.250001" << "2024-05-01T12:00:00.250001Z";
        // The offset is subtracted to reach UTC: 17:00 at +05:00 and 07:00 at -0500 are both
        // 12:00Z.
        QTest::newRow("offset with colon") << "2024-05-01T17:00:00.000+05:00" << "2024-05-01T12:00:00Z";
        QTest::newRow("offset without colon") << "2024-05-01T07:00:00-0500" << "2024-05-01T12:00:00Z";
        QTest::newRow("offset hours only") << "2024-05-01T14:00:00+02" << "2024-05-01T12:00:00Z";
        QTest::newRow("short fraction") << "2024-05-01T12:00:00.5Z" << "2024-05-01T12:00:00.500Z";
        // Digits after the sixth are cut, not rounded, which would give .123457.
        QTest::newRow("nanoseconds dropped") << "2024-05-01T12:00:00.123456789Z" << "2024-05-01T12:00:00.123456Z";
        QTest::newRow("space separator") << "2024-05-01 15:00:00" << "2024-05-01T12:00:00Z";
        QTest::newRow("no seconds") << "2024-05-01T15:00" << "2024-05-01T12:00:00Z";
        QTest::newRow("leap day") << "2024-02-29T00:00:00Z" << "2024-02-29T03:00:00";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("date only") << "2024-05-01" << "";
        QTest::newRow("month 13") << "2024-13-01T00:00:00" << "";
        // Impossible dates are refused, not carried over into 1 March as mktime would do.
        QTest::newRow("february 30") << "2024-02-30T00:00:00" << "";
        QTest::newRow("not a leap year") << "2023-02-29T00:00:00" << "";
        QTest::newRow("hour 24") << "2024-05-01T24:00:00" << "";
        QTest::newRow("second 60") << "2024-05-01T23:59:60" << "";
        QTest::newRow("two-digit year") << "24-05-01T00:00:00" << "";
        QTest::newRow("empty fraction") << "2024-05-01T00:00:00.Z" << "";
        QTest::newRow("text after zone") << "2024-05-01T00:00:00Zx" << "";
        QTest::newRow("one-digit offset") << "2024-05-01T00:00:00+5:00" << "";
        QTest::newRow("words") << "вчера" << "";
    }

    void reads()
    {
        QFETCH(QString, text);
        QFETCH(QString, sameAs);
        const auto time = LocalDateTime::fromIso(text.toStdString());
        // Returning here also keeps the empty text away from micros(), which would abort.
        if (sameAs.isEmpty()) {
            QVERIFY(!time);
            return;
        }
        QVERIFY(time);
        QCOMPARE(time->microsecondsSinceEpoch(), micros(sameAs.toLatin1().constData()));
    }

    // Local text is the wall-clock reading of the reading device, with its summer time.
    void localTextFollowsTheDeviceZone()
    {
        useZone("America/New_York");
        // New York is UTC-4 in July and UTC-5 in January, so the same noon gives 16:00Z or 17:00Z.
        QCOMPARE(micros("2024-07-01T12:00:00"), micros("2024-07-01T16:00:00Z"));
        QCOMPARE(micros("2024-01-01T12:00:00"), micros("2024-01-01T17:00:00Z"));
        QCOMPARE(QString::fromStdString(LocalDateTime::fromIso("2024-07-01T16:00:00Z")->toIso()),
                 QStringLiteral("2024-07-01T12:00:00.000"));
    }

    void comparesToTheMicrosecond()
    {
        const auto a = *LocalDateTime::fromIso("2024-05-01T12:00:00.000000Z");
        const auto b = *LocalDateTime::fromIso("2024-05-01T12:00:00.000001Z");
        QVERIFY(a < b);
        QVERIFY(a != b);
        QCOMPARE(b - a, std::chrono::microseconds(1));
        QCOMPARE(a + std::chrono::microseconds(1), b);
        QVERIFY(*LocalDateTime::fromIso("2024-05-01T15:00:00.000") == a);
    }

    void nowHasMicroseconds()
    {
        const LocalDateTime now = LocalDateTime::now();
        QVERIFY(now > *LocalDateTime::fromIso("2024-01-01T00:00:00Z"));
        QCOMPARE(LocalDateTime::fromIso(now.toIso()), now);
    }
};

QTEST_APPLESS_MAIN(TimeTest)
#include "test_time.moc"
