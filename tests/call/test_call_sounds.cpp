/*
 * Drives CallSounds through its public calls, waiting on each start and stop coroutine, then
 * checks which asset is playing, whether it vibrates and how many frames went out. One test uses
 * the default assets; the others write their own file into a temporary directory and pass its path
 * for both sounds. A generated WAV serves whole for the looping test and cut short as one of the
 * unplayable inputs.
 */
#include "call/call_sounds.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using namespace tarvelo;

namespace {

// A 0.1 s mono 16-bit WAV at 8 kHz: short enough to see it loop within a moment.
QByteArray shortWav()
{
    const quint32 frames = 800;
    QByteArray data(int(frames * 2), '\0');
    QByteArray wav;
    // WAV fields are little-endian, so the conversion keeps the header right on any host byte
    // order.
    auto u32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); wav.append(b, 4); };
    auto u16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); wav.append(b, 2); };
    wav.append("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
    // the data header make 36, plus 1600 sample bytes gives 1636.
    u32(36 + quint32(data.size()));
    wav.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    wav.append("data");
    u32(quint32(data.size()));
    wav.append(data);
    return wav;
}

} // namespace

class TestCallSounds : public QObject {
    Q_OBJECT

private slots:
    void shippedSoundsPlayAndReplaceEachOther()
    {
        CallSounds sounds;
        QCoro::waitFor(sounds.startOutgoing());
        QCOMPARE(sounds.playing(), QStringLiteral(":/sounds/ringback.wav"));
        QVERIFY(!sounds.vibrating());
        QTRY_VERIFY(sounds.framesPlayed() > 0);

        QCoro::waitFor(sounds.startIncoming());
        QCOMPARE(sounds.playing(), QStringLiteral(":/sounds/ringtone.wav"));
        QVERIFY(sounds.vibrating());
        QTRY_VERIFY(sounds.framesPlayed() > 0);

        // The ringback replaces the ringtone, and ringing stops vibrating.
        QCoro::waitFor(sounds.startOutgoing());
        QCOMPARE(sounds.playing(), QStringLiteral(":/sounds/ringback.wav"));
        QVERIFY(!sounds.vibrating());

        QCoro::waitFor(sounds.stop());
        QCOMPARE(sounds.playing(), QString());
        // A second stop with nothing playing must be harmless and leave the state empty.
        QCoro::waitFor(sounds.stop());
        QCOMPARE(sounds.playing(), QString());
        QCOMPARE(sounds.framesPlayed(), quint64(0));
    }

    void loopsUntilStopped()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("short.wav"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(shortWav());
        // Closing flushes the buffered bytes, so the player sees the whole file.
        file.close();

        CallSounds sounds(CallSoundAssets{path, path});
        QCoro::waitFor(sounds.startIncoming());
        QCOMPARE(sounds.playing(), path);
        // Three times the sound's length: it went round.
        QTRY_VERIFY_WITH_TIMEOUT(sounds.framesPlayed() > 3 * 800, 10000);
        QCoro::waitFor(sounds.stop());
        QVERIFY(!sounds.vibrating());
    }

    void unplayableAssetsAreReportedAndSwallowed_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: the file does not exist
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("not a WAV file") << QByteArray("ID3 definitely not RIFF audio");
        // Keeps 36 of the 44 header bytes, so the data chunk header goes along with the samples.
        QTest::newRow("WAV without samples") << shortWav().left(44 - 8);
    }

    void unplayableAssetsAreReportedAndSwallowed()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sound.wav"));
        if (!content.isEmpty()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        CallSounds sounds(CallSoundAssets{path, path});
        // Must be registered before the start that logs it; the test also fails if no matching
        // message arrives.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^звук вызова не запустился: .+")));
        QCoro::waitFor(sounds.startOutgoing());
        QCOMPARE(sounds.playing(), QString());
        QCoro::waitFor(sounds.stop());
    }
};

QTEST_GUILESS_MAIN(TestCallSounds)
#include "test_call_sounds.moc"
